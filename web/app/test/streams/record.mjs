// Records what the core sends the page while the real pinned CLIs hold a chat against the tests'
// loopback model server, into the files beside this one, so that the page's reducers are tested
// on what the real programs say. Run it again when a pinned CLI or the core changes:
//   node web/app/test/streams/record.mjs BUILD_DIR
// (BUILD_DIR holds app/appcore, tests/model-server and tests/fakes/fake-grok/grok); a last
// argument claude, codex or grok records that one only.
import { spawn } from 'node:child_process';
import { createServer, request } from 'node:http';
import { mkdirSync, mkdtempSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, '../../../..');
const build = resolve(process.argv[2] ?? join(root, 'build/asan'));
const tools = join(root, '.tools/node_modules/.bin');
// The events a chat view reads; the rest (usage, titles) belong to other views.
const KEPT = new Set(['chat_event', 'chat_exit', 'session_state', 'session_tasks', 'queue_status']);

async function modelServer(turns) {
  const child = spawn(join(build, 'tests/model-server'), turns, { stdio: ['pipe', 'pipe', 'inherit'] });
  const url = await new Promise((ok, fail) => {
    child.once('error', fail);
    createInterface({ input: child.stdout }).once('line', (l) => ok(l.trim()));
  });
  return { url, stop: () => child.stdin.end() };
}

// appcore reads one JSON call a line and writes replies and events, one a line.
function core(env, scratch) {
  const child = spawn(join(build, 'app/appcore'), [], { env, stdio: ['pipe', 'pipe', 'inherit'] });
  const seen = [];
  const waiters = [];
  let next = 0;
  createInterface({ input: child.stdout }).on('line', (l) => {
    let v;
    try {
      v = JSON.parse(l);
    } catch {
      return;
    }
    seen.push(v);
    for (const w of waiters.splice(0)) if (!w(v)) waiters.push(w);
  });
  const wait = (what, pred, ms = 120_000) =>
    new Promise((ok, fail) => {
      const found = seen.find(pred);
      if (found) return ok(found);
      const timer = setTimeout(() => fail(new Error(`no ${what} within ${ms} ms`)), ms);
      waiters.push((v) => (pred(v) ? (clearTimeout(timer), ok(v), true) : false));
    });
  return {
    async call(cmd, args = {}) {
      const id = ++next;
      child.stdin.write(JSON.stringify({ id, cmd, args }) + '\n');
      const r = await wait(`answer to ${cmd}`, (v) => v.id === id);
      if ('error' in r) throw new Error(`${cmd}: ${JSON.stringify(r.error)}`);
      return r.ok;
    },
    // The next event after those already waited for that the predicate accepts.
    after: (from) => ({ event: (what, pred, ms) => wait(what, (v) => seen.indexOf(v) >= from && v.event !== undefined && pred(v), ms) }),
    mark: () => seen.length,
    edge: (kind, from = 0) => wait(`edge ${kind}`, (v) => seen.indexOf(v) >= from && v.event === 'session_state' && v.payload.edge.kind === kind),
    line: (type, from = 0) =>
      wait(`line ${type}`, (v) => seen.indexOf(v) >= from && v.event === 'chat_event' && v.payload.line.includes(`"type":"${type}"`)),
    save(name) {
      const text = seen
        .filter((v) => KEPT.has(v.event) && !(v.event === 'session_state' && v.payload.edge.kind === 'heartbeat'))
        .map((v) => JSON.stringify({ event: v.event, payload: v.payload }).replaceAll(scratch, '/tmp/rec'))
        .join('\n');
      writeFileSync(join(here, name), text + '\n');
    },
    // What came, all of it, when a recording stops short.
    dump: (name) => writeFileSync(join(tmpdir(), name), seen.map((v) => JSON.stringify(v)).join('\n') + '\n'),
    close: () => child.stdin.end(),
  };
}

function scratchHome(programs) {
  const scratch = mkdtempSync(join(tmpdir(), 'kestrune-rec-'));
  const bin = join(scratch, 'bin');
  for (const d of [bin, join(scratch, 'home'), join(scratch, 'P'), join(scratch, 'tmp')]) mkdirSync(d, { recursive: true });
  for (const [name, path] of Object.entries(programs)) symlinkSync(path, join(bin, name));
  return {
    scratch,
    project: join(scratch, 'P'),
    env: { HOME: join(scratch, 'home'), TMPDIR: join(scratch, 'tmp'), KESTRUNE_LOG: 'warn', PATH: `${bin}:/usr/bin:/bin` },
  };
}

const pause = (ms) => new Promise((r) => setTimeout(r, ms));

// Plays one chat through the core, then keeps what came as `name` (or, cut short, all of it in
// the temporary folder), and ends the core and what served it.
async function recording(name, c, scratch, stops, play) {
  try {
    await play();
    await pause(500);
    c.save(name);
  } catch (e) {
    c.dump(name.replace('.jsonl', '-record.failed.jsonl'));
    throw e;
  } finally {
    c.close();
    for (const stop of stops) stop();
    await pause(1000);
    rmSync(scratch, { recursive: true, force: true });
  }
}

// Claude: a turn that runs a tool after a permission ask, one interrupted, an interrupt that
// resumes, and a model switch.
async function claude() {
  const server = await modelServer(['use:Bash:{"command":"touch made-by-claude.txt","description":"Make a file"}:The file is made.', 'slow:20000:Too late.', 'Back again.', 'Now on haiku.']);
  const { scratch, project, env } = scratchHome({ claude: join(tools, 'claude') });
  const c = core({ ...env, ANTHROPIC_BASE_URL: server.url, ANTHROPIC_API_KEY: 'sk-ant-test-factice', CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1' }, scratch);
  await recording('claude.jsonl', c, scratch, [server.stop], async () => {
    const { term_id: termId } = await c.call('chat_spawn', { args: { cwd: project } });
    await c.call('chat_send_user_text', { termId, text: 'Make a file through the shell' });
    const ask = await c.edge('permission_asked');
    await c.call('chat_answer_permission', { termId, requestId: ask.payload.edge.request_id, decision: 'allow' });
    await c.line('result');
    let from = c.mark();
    await c.call('chat_send_user_text', { termId, text: 'Take your time' });
    await c.edge('turn_start', from);
    await pause(1500);
    await c.call('chat_interrupt', { termId });
    await c.line('result', from);
    from = c.mark();
    await c.call('chat_interrupt_and_resume', { termId });
    await c.edge('spawned', from);
    await c.call('chat_send_user_text', { termId, text: 'Are you there?' });
    await c.line('result', from);
    from = c.mark();
    await c.call('chat_switch_model', { termId, model: 'claude-haiku-4-5' });
    await c.edge('spawned', from);
    await c.call('chat_send_user_text', { termId, text: 'Which model now?' });
    await c.line('result', from);
  });
}

// Before the model server, a door that passes the first conversation request and refuses the
// next ones as a provider refuses a bad request: the turn after the first fails.
async function refusingAfterOne(target) {
  let passed = 0;
  const server = createServer((req, res) => {
    const conversation = req.method === 'POST' && req.url.includes('/responses');
    if (conversation && passed++ >= 1) {
      req.resume();
      res.writeHead(400, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ error: { message: 'The model gpt-test does not exist.', type: 'invalid_request_error', code: 'model_not_found' } }));
      return;
    }
    const to = new URL(req.url, target);
    const fwd = request(to, { method: req.method, headers: { ...req.headers, host: to.host } }, (up) => {
      res.writeHead(up.statusCode ?? 502, up.headers);
      up.pipe(res);
    });
    req.pipe(fwd);
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  return { url: `http://127.0.0.1:${server.address().port}`, stop: () => server.close() };
}

// Codex: a turn that completes, then one the provider refuses.
async function codex() {
  const model = await modelServer(['Bonjour de codex.']);
  const door = await refusingAfterOne(model.url);
  const { scratch, project, env } = scratchHome({ codex: join(tools, 'codex') });
  const codexHome = join(scratch, 'codex-home');
  mkdirSync(codexHome);
  writeFileSync(
    join(codexHome, 'config.toml'),
    `model = "gpt-test"\nmodel_provider = "stub"\n\n[model_providers.stub]\nname = "stub"\nbase_url = "${door.url}/v1"\nwire_api = "responses"\n` +
      'supports_websockets = false\nrequest_max_retries = 0\nstream_max_retries = 0\n',
  );
  const c = core({ ...env, CODEX_HOME: codexHome }, scratch);
  await recording('codex.jsonl', c, scratch, [door.stop, model.stop], async () => {
    const { term_id: termId } = await c.call('chat_spawn', { args: { cwd: project, model: 'gpt-test' } });
    await c.call('chat_send_user_text', { termId, text: 'hi' });
    await c.line('result');
    const from = c.mark();
    await c.call('chat_send_user_text', { termId, text: 'and now?' });
    await c.line('result', from);
  });
}

// Grok (its stand-in: no grok runs here): a turn, then a resume of it that the CLI cannot take
// up, which the engine restarts with the same message in a new conversation.
async function grok() {
  const { scratch, project, env } = scratchHome({ grok: join(build, 'tests/fakes/fake-grok/grok') });
  const c = core({ ...env, FAKE_GROK_MODE: 'silent-resume' }, scratch);
  await recording('grok.jsonl', c, scratch, [], async () => {
    const { term_id: termId } = await c.call('chat_spawn', { args: { cwd: project, model: 'grok-4' } });
    await c.call('chat_send_user_text', { termId, text: 'first' });
    await c.line('result');
    // The second turn resumes the first one's session: the stand-in says nothing to it.
    const from = c.mark();
    await c.call('chat_send_user_text', { termId, text: 'where were we?' });
    await c.line('result', from);
  });
}

const which = process.argv[3];
if (!which || which === 'claude') await claude();
if (!which || which === 'codex') await codex();
if (!which || which === 'grok') await grok();

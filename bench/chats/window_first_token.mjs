// A new chat's first turn with the real pinned claude against the tests' loopback model server:
// from "Open chat" to the answer's first token drawn, and from the turn's first event reaching
// the page to the frame that draws it; beside it, the same CLI run alone with stream-json (the
// app's own flags, the message on its input) from its start to its first token printed. The
// runs alternate, a new window each time (a chat's first turn in a new web process). The app runs
// in two homes: a fresh one, and one as `make run` leaves it, with the pinned DevTools MCP server
// installed (DEVTOOLS_DIR, by default ~/.kestrune/tools of the user running it), which every chat's
// claude then loads; the answers it keeps of that server's opening are those of the first, untimed
// run, as a returning user's.
// usage (from web/app, with the variables of its end-to-end tests set and a display):
//   node ../../bench/chats/window_first_token.mjs [runs]
import { spawn } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir, userInfo } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { createRequire } from 'node:module';
import { byRole, folder, invoke, modelServer, openWindow, removeFolder, text } from '../../web/app/e2e/window.mjs';

const { Key } = createRequire(new URL('../../web/app/package.json', import.meta.url))('selenium-webdriver');

const RUNS = Number(process.argv[2] ?? 4);
const ANSWER = 'Premier jeton, puis le reste de la réponse.';
const cli = process.env.CLAUDE_CLI_BIN;
const modelEnv = (url) => ({ ANTHROPIC_BASE_URL: url, ANTHROPIC_API_KEY: 'sk-ant-test-factice', CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1' });
const load = () => readFileSync('/proc/loadavg', 'utf8').trim().split(' ').slice(0, 3).join(' ');

// In the page: when the first "chat_event" came, when the answer's first words were in the
// document, and when the frame that shows them was rendered: a message posted while a frame's
// callbacks run is handled once that frame is rendered. Words put in the document by a frame's
// callback (the views move once a frame) are in that frame; words put there between frames, in
// the next.
const PROBE = `const b = (window.__first = { event: null, inDoc: null, drawn: null });
  const after = () => { const c = new MessageChannel(); window.__firstChannel = c; c.port1.onmessage = () => (b.drawn = performance.timeOrigin + performance.now()); c.port2.postMessage(0); };
  let inFrame = false;
  const frames = () => {
    inFrame = true;
    const c = new MessageChannel(); window.__firstFrames = c; c.port1.onmessage = () => (inFrame = false); c.port2.postMessage(0);
    if (b.drawn === null) requestAnimationFrame(frames);
  };
  requestAnimationFrame(frames);
  window.__KESTRUNE__.listen('chat_event', (e) => { if (b.event === null && e.payload.stream === 'stdout' && e.payload.line.includes('"text_delta"')) b.event = performance.timeOrigin + performance.now(); });
  const want = arguments[0];
  const mo = new MutationObserver(() => {
    const log = document.querySelector('[role="log"]');
    if (b.inDoc !== null || !log || !log.textContent.includes(want)) return;
    b.inDoc = performance.timeOrigin + performance.now();
    mo.disconnect();
    if (inFrame) after();
    else requestAnimationFrame(after);
  });
  mo.observe(document.body, { childList: true, subtree: true, characterData: true });`;

const devtools = process.env.DEVTOOLS_DIR ?? join(userInfo().homedir, '.kestrune', 'tools');
if (!existsSync(join(devtools, 'node_modules', '.bin', 'chrome-devtools-mcp'))) throw new Error(`no pinned DevTools server in ${devtools} (make deps-run)`);
const kept = join(mkdtempSync(join(tmpdir(), 'kestrune-answers-')), 'chrome-devtools.json');

// The home as `make run` leaves it: the pinned server where the app looks for it, and what a
// first chat kept of its answers.
function installDevtools(home) {
  const root = join(home, '.kestrune');
  mkdirSync(join(root, 'mcp-answers'), { recursive: true });
  symlinkSync(devtools, join(root, 'tools'));
  if (existsSync(kept)) copyFileSync(kept, join(root, 'mcp-answers', 'chrome-devtools.json'));
}

async function appRun({ withDevtools }) {
  const server = await modelServer(ANSWER);
  const w = await openWindow({ claude: cli, env: { ...modelEnv(server.url), KESTRUNE_NPM_REGISTRY: 'http://127.0.0.1:9' } });
  try {
    if (withDevtools) installDevtools(w.home);
    const d = w.driver;
    // A logo of its own: a project without one has its icon chosen by a one-shot claude, which
    // would start beside the chat's and compete with it for the machine, work the CLI alone never does.
    const project = folder(w.scratch, 'first');
    writeFileSync(join(project, 'logo.svg'), '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 1 1"><rect width="1" height="1"/></svg>');
    await invoke(d, 'add_project', { path: project });
    await d.navigate().refresh();
    await (await byRole(d, 'link', 'New chat')).click();
    const open = await byRole(d, 'button', 'Open chat');
    await d.executeScript(PROBE, ANSWER.split(' ')[0]);
    const t0 = Date.now();
    await open.click();
    await (await byRole(d, 'textbox', 'Message')).sendKeys('Dis bonjour', Key.ENTER);
    const sent = Date.now() - t0;
    await text(d, ANSWER, 90_000);
    const got = await d.executeAsyncScript(`const done = arguments[arguments.length - 1];
      (function poll() { if (window.__first.drawn !== null) return done(window.__first); setTimeout(poll, 5); })();`);
    if (withDevtools) {
      const config = readFileSync(join(w.home, '.kestrune', 'claude-mcp-config.json'), 'utf8');
      if (!config.includes('chrome-devtools')) throw new Error(`the chat was given no DevTools server: ${config}`);
      const answers = join(w.home, '.kestrune', 'mcp-answers', 'chrome-devtools.json');
      if (!existsSync(kept) && existsSync(answers)) copyFileSync(answers, kept);
    }
    return { sent, event: got.event === null ? null : got.event - t0, token: got.drawn - t0, eventToDrawn: got.event === null ? null : got.drawn - got.event, eventToDoc: got.event === null ? null : got.inDoc - got.event };
  } finally {
    await w.close();
    server.stop();
  }
}

// The CLI alone in a home of its own, as the app's window starts it.
async function cliRun() {
  const server = await modelServer(ANSWER);
  const scratch = mkdtempSync(join(tmpdir(), 'kestrune-cli-'));
  const home = join(scratch, 'home');
  const cwd = join(scratch, 'first');
  mkdirSync(home);
  mkdirSync(cwd);
  try {
    const t0 = Date.now();
    const child = spawn(cli, ['--print', '--output-format', 'stream-json', '--input-format', 'stream-json', '--verbose', '--include-partial-messages'], {
      cwd,
      env: { PATH: '/usr/bin:/bin', HOME: home, XDG_CONFIG_HOME: join(home, '.config'), XDG_CACHE_HOME: join(home, '.cache'), ...modelEnv(server.url) },
      stdio: ['pipe', 'pipe', 'ignore'],
    });
    child.stdin.write(JSON.stringify({ message: { content: 'Dis bonjour', role: 'user' }, type: 'user' }) + '\n');
    const ms = await new Promise((resolve, reject) => {
      child.once('error', reject);
      child.once('exit', () => resolve(null));
      createInterface({ input: child.stdout }).on('line', (l) => {
        if (l.includes('"text_delta"')) resolve(Date.now() - t0);
      });
    });
    // Its end, before its folder goes: it writes its session files as it ends.
    const ended = new Promise((r) => (child.exitCode !== null || child.signalCode !== null ? r() : child.once('exit', r)));
    child.kill('SIGTERM');
    await ended;
    return ms;
  } finally {
    server.stop();
    removeFolder(scratch);
  }
}

const median = (xs) => {
  const s = xs.filter((x) => x !== null).sort((a, b) => a - b);
  return s.length === 0 ? NaN : s[s.length >> 1];
};

const before = load();
const app = [];
const served = [];
const alone = [];
const line = (a) => `${a.token.toFixed(0)} ms to the first token drawn (message sent at ${a.sent} ms, its first token's event in the page at ${a.event?.toFixed(0)} ms, to its frame ${a.eventToDrawn?.toFixed(0)} ms)`;
// The first of each is not counted: it fills the page cache with the CLI and the window's files,
// and the DevTools home's first chat keeps its server's answers.
for (let i = 0; i <= RUNS; i++) {
  const c = await cliRun();
  const a = await appRun({ withDevtools: false });
  const s = await appRun({ withDevtools: true });
  if (i === 0) {
    console.log(`first chat of the DevTools home (its server started at once): ${line(s)}`);
    continue;
  }
  alone.push(c);
  app.push(a);
  served.push(s);
  console.log(`run ${i}: CLI alone ${c} ms; app, fresh home ${line(a)}; app, DevTools home ${line(s)}`);
}
const m = { cli: median(alone), app: median(app.map((a) => a.token)), served: median(served.map((a) => a.token)), drawn: median(app.map((a) => a.eventToDrawn)) };
console.log(`load ${before} → ${load()}`);
console.log(`first token: app ${m.app.toFixed(0)} ms against the CLI alone ${m.cli.toFixed(0)} ms (${(m.app / m.cli).toFixed(2)}×)`);
console.log(`first token with the DevTools server: ${m.served.toFixed(0)} ms against the same app in a fresh home ${m.app.toFixed(0)} ms (${(m.served / m.app).toFixed(2)}×)`);
console.log(`first event to its frame drawn: median ${m.drawn.toFixed(0)} ms, worst ${Math.max(...app.map((a) => a.eventToDrawn ?? 0)).toFixed(0)} ms`);

// A chat's later turns with the real pinned claude against the tests' loopback model server: from
// the Enter that sends a message to the answer's first token drawn, turn after turn in one chat,
// against the same CLI run alone with stream-json (the app's own flags), from the message written
// on its input to its first token printed, turn after turn. Where the app's time goes, from its
// log (KESTRUNE_LOG=kestrune::chat=trace) and the page: Enter to the message on claude's input,
// claude's own time to its first token's line, that line's read to its event (the tracker), the
// event to the page, to the document, to the frame drawn.
// usage (from web/app, with the variables of its end-to-end tests set and a display):
//   node ../../bench/chats/window_later_turn.mjs [turns] [rounds]
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { createRequire } from 'node:module';
import { byRole, folder, invoke, modelServer, openWindow, removeFolder, text } from '../../web/app/e2e/window.mjs';

const { Key } = createRequire(new URL('../../web/app/package.json', import.meta.url))('selenium-webdriver');

const TURNS = Number(process.argv[2] ?? 8);
const ROUNDS = Number(process.argv[3] ?? 2);
const answer = (i) => `Tour${i} : premier jeton, puis le reste de la réponse.`;
const cli = process.env.CLAUDE_CLI_BIN;
const modelEnv = (url) => ({ ANTHROPIC_BASE_URL: url, ANTHROPIC_API_KEY: 'sk-ant-test-factice', CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1' });
const load = () => readFileSync('/proc/loadavg', 'utf8').trim().split(' ').slice(0, 3).join(' ');
const answers = Array.from({ length: TURNS + 1 }, (_, i) => answer(i));
// A returning user's window finds the shaders its software GL compiled before (Mesa's cache, in
// the home): the first round fills one for all the windows, each in a fresh home.
const shaders = mkdtempSync(join(tmpdir(), 'kestrune-shaders-'));

// In the page, for the turn being timed: its Enter, its first token's event, the token in the
// document, and the frame that shows it rendered: a message posted while a frame's callbacks run
// is handled once that frame is rendered. A token put in the document by a frame's callback (the
// views move once a frame) is in that frame; one put there between frames, in the next. All in
// the system's clock (ms).
const PROBE = `if (!window.__later) {
    const b = (window.__later = { enter: null, event: null, inDoc: null, drawn: null, want: null });
    const after = () => { const c = new MessageChannel(); window.__laterChannel = c; c.port1.onmessage = () => (b.drawn = performance.timeOrigin + performance.now()); c.port2.postMessage(0); };
    // Frames are followed while a turn is timed, its Enter to its token drawn.
    let inFrame = false;
    const frames = () => {
      inFrame = true;
      b.frames.push(performance.timeOrigin + performance.now());
      const c = new MessageChannel(); window.__laterFrames = c; c.port1.onmessage = () => (inFrame = false); c.port2.postMessage(0);
      if (b.enter !== null && b.drawn === null) requestAnimationFrame(frames);
    };
    window.__KESTRUNE__.listen('chat_event', (e) => {
      if (b.enter !== null && b.event === null && e.payload.stream === 'stdout' && e.payload.line.includes('"text_delta"')) b.event = performance.timeOrigin + performance.now();
    });
    document.addEventListener('keydown', (e) => {
      if (e.key !== 'Enter' || b.want === null || b.enter !== null) return;
      b.enter = performance.timeOrigin + performance.now();
      requestAnimationFrame(frames);
      // The page's main thread, beside: a timer every 5 ms, whose longest gap says how long it was held.
      let last = performance.now();
      const beat = setInterval(() => {
        const now = performance.now();
        b.held = Math.max(b.held, now - last);
        last = now;
        if (b.drawn !== null) clearInterval(beat);
      }, 5);
    }, true);
    new MutationObserver(() => {
      if (b.want === null || b.enter === null || b.inDoc !== null) return;
      const log = document.querySelector('[role="log"]');
      if (!log || !log.textContent.includes(b.want)) return;
      b.inDoc = performance.timeOrigin + performance.now();
      b.scrolls = log.scrollHeight > log.clientHeight;
      if (inFrame) after();
      else requestAnimationFrame(after);
    }).observe(document.body, { childList: true, subtree: true, characterData: true });
  }
  Object.assign(window.__later, { enter: null, event: null, inDoc: null, drawn: null, want: arguments[0], frames: [], held: 0 });`;

// The app's log lines of the chat's claude: its input lines written, its output lines' events.
function appLog(home) {
  const dir = join(home, '.kestrune', 'logs');
  const rows = [];
  for (const f of readdirSync(dir).filter((n) => n.endsWith('.log'))) {
    for (const l of readFileSync(join(dir, f), 'utf8').split('\n')) {
      const m = /^(\S+Z) \S+ kestrune::chat: (deliver: line written|ligne émise)(.*)$/.exec(l);
      if (!m) continue;
      const at = Date.parse(m[1]) + Number(m[1].slice(23, 26) || 0) / 1000; // µs past the ms
      rows.push({ at, what: m[2], delta: m[3].includes('text_delta=true'), sinceRead: Number(/since_read_us=(\d+)/.exec(m[3])?.[1] ?? 0) / 1000 });
    }
  }
  return rows.sort((a, b) => a.at - b.at);
}

async function appRound() {
  const server = await modelServer(...answers);
  const w = await openWindow({ claude: cli, env: { ...modelEnv(server.url), KESTRUNE_NPM_REGISTRY: 'http://127.0.0.1:9', KESTRUNE_LOG: 'info,kestrune::chat=trace', MESA_SHADER_CACHE_DIR: shaders } });
  const turns = [];
  try {
    const d = w.driver;
    const project = folder(w.scratch, 'later');
    writeFileSync(join(project, 'logo.svg'), '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 1 1"><rect width="1" height="1"/></svg>');
    await invoke(d, 'add_project', { path: project });
    await d.navigate().refresh();
    await (await byRole(d, 'link', 'New chat')).click();
    await (await byRole(d, 'button', 'Open chat')).click();
    const box = await byRole(d, 'textbox', 'Message');
    await box.sendKeys('Dis bonjour', Key.ENTER);
    await text(d, answer(0), 90_000);
    // The new tab's title, asked by a one-shot claude once the session is known, is done with.
    await new Promise((r) => setTimeout(r, 3000));
    for (let i = 1; i <= TURNS; i++) {
      await d.executeScript(PROBE, `Tour${i}`);
      await box.sendKeys(`Message ${i}`, Key.ENTER);
      await text(d, answer(i), 60_000);
      const got = await d.executeAsyncScript(`const done = arguments[arguments.length - 1];
        (function poll() { if (window.__later.drawn !== null) return done(window.__later); setTimeout(poll, 5); })();`);
      // The longest wait between two frames from the token's event to its frame.
      const f = got.frames.filter((t) => t >= got.event - 20 && t <= got.drawn);
      got.gap = f.length > 1 ? Math.max(...f.slice(1).map((t, k) => t - f[k])) : null;
      delete got.frames;
      turns.push(got);
      await new Promise((r) => setTimeout(r, 300));
    }
    // Each turn's own lines of the log: the message written after its Enter, then the first token's event.
    const rows = appLog(w.home);
    for (const t of turns) {
      const written = rows.find((r) => r.what === 'deliver: line written' && r.at >= t.enter - 1);
      const token = written && rows.find((r) => r.what === 'ligne émise' && r.delta && r.at >= written.at);
      Object.assign(t, { written: written?.at ?? null, emitted: token?.at ?? null, readToEmit: token?.sinceRead ?? null });
    }
    return turns;
  } finally {
    await w.close();
    server.stop();
  }
}

// The CLI alone in a home of its own, as the app's window starts it, turn after turn.
async function cliRound() {
  const server = await modelServer(...answers);
  const scratch = mkdtempSync(join(tmpdir(), 'kestrune-cli-'));
  const home = join(scratch, 'home');
  const cwd = join(scratch, 'later');
  mkdirSync(home);
  mkdirSync(cwd);
  const child = spawn(cli, ['--print', '--output-format', 'stream-json', '--input-format', 'stream-json', '--verbose', '--include-partial-messages'], {
    cwd,
    env: { PATH: '/usr/bin:/bin', HOME: home, XDG_CONFIG_HOME: join(home, '.config'), XDG_CACHE_HOME: join(home, '.cache'), ...modelEnv(server.url) },
    stdio: ['pipe', 'pipe', 'ignore'],
  });
  let waiter = null;
  createInterface({ input: child.stdout }).on('line', (l) => waiter?.(l));
  const turn = (content, until) =>
    new Promise((resolve) => {
      const t0 = performance.now();
      let first = null;
      waiter = (l) => {
        if (first === null && l.includes('"text_delta"')) first = performance.now() - t0;
        if (until(l)) resolve(first);
      };
      child.stdin.write(JSON.stringify({ message: { content, role: 'user' }, type: 'user' }) + '\n');
    });
  const ended = (l) => l.includes('"type":"result"');
  const times = [];
  try {
    await turn('Dis bonjour', ended);
    await new Promise((r) => setTimeout(r, 300));
    for (let i = 1; i <= TURNS; i++) {
      times.push(await turn(`Message ${i}`, ended));
      await new Promise((r) => setTimeout(r, 300));
    }
    return times;
  } finally {
    const gone = new Promise((r) => (child.exitCode !== null || child.signalCode !== null ? r() : child.once('exit', r)));
    child.stdin.end();
    child.kill('SIGTERM');
    await gone;
    server.stop();
    removeFolder(scratch);
  }
}

const median = (xs) => {
  const s = xs.filter((x) => x !== null && !Number.isNaN(x)).sort((a, b) => a - b);
  return s.length === 0 ? NaN : s[s.length >> 1];
};
const ms = (x) => (x === null || Number.isNaN(x) ? '—' : x.toFixed(1));

const before = load();
const alone = [];
const app = [];
// The first round of each is not counted: it fills the page cache with the CLI and the window's
// files, and the shader cache.
for (let round = 0; round <= ROUNDS; round++) {
  const c = await cliRound();
  const a = await appRound();
  if (round === 0) continue;
  alone.push(...c);
  app.push(...a);
  console.log(`round ${round} (load ${load()}): CLI alone ${c.map((x) => x.toFixed(0)).join(' ')} ms`);
  for (const t of a)
    console.log(`  app: Enter → drawn ${ms(t.drawn - t.enter)} ms = Enter → claude's input ${ms(t.written - t.enter)}, claude to its token's event ${ms(t.emitted - t.written)} (of which read → event ${ms(t.readToEmit)}), event → page ${ms(t.event - t.emitted)}, page → document ${ms(t.inDoc - t.event)}, document → frame ${ms(t.drawn - t.inDoc)} (longest wait between frames ${ms(t.gap)}, the page's main thread held at most ${ms(t.held)}${t.scrolls ? ', the conversation scrolls' : ''})`);
}
const part = (f) => median(app.map(f));
const m = { cli: median(alone), app: part((t) => t.drawn - t.enter) };
removeFolder(shaders);
console.log(`load ${before} → ${load()}`);
console.log(`later turn, Enter to the first token drawn: app ${ms(m.app)} ms against the CLI alone ${ms(m.cli)} ms (${(m.app / m.cli).toFixed(2)}×), ${app.length} turns each`);
console.log(`medians: Enter → claude's input ${ms(part((t) => t.written - t.enter))} ms; claude to its token's event ${ms(part((t) => t.emitted - t.written))} ms (read → event ${ms(part((t) => t.readToEmit))}); event → page ${ms(part((t) => t.event - t.emitted))} ms; page → document ${ms(part((t) => t.inDoc - t.event))} ms; document → frame ${ms(part((t) => t.drawn - t.inDoc))} ms`);

// A turn of 100 000 events through the real window: the stand-in claude streams them through the
// core to the chat view, and the page notes its frames while they come in. Beside it, in the same
// window, a bare page appends the same rows to a plain list. Both are timed from the message sent
// (the first row) to the last row drawn. With `deltas`, the events are the text deltas of one long
// answer (a paragraph every 25), a click every 300 ms is timed to the frame after the page took it,
// and the bare page appends the same deltas as text to one element, clicked the same way.
// usage (from web/app, with the variables of its end-to-end tests set and a display):
//   node ../../bench/chats/window_long_turn.mjs [events] [rows|deltas]
// BENCH_NO_BARE=1 leaves the bare page out (runs side by side with another tree); BENCH_PROBE=1
// counts the batches the page takes; BENCH_TRACE=1 (with it) prints 0.6 s of the turn's middle:
// each batch, frame, first task after a frame ("drawn") and hold of the main thread over 10 ms,
// and for the whole turn the time from each frame to the first task after it (the page's drawing).
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { byRole, folder, invoke, openWindow, text } from '../../web/app/e2e/window.mjs';

// The page's own pinned WebDriver client.
const { Key } = createRequire(new URL('../../web/app/package.json', import.meta.url))('selenium-webdriver');

const COUNT = Number(process.argv[2] ?? 100_000);
const DELTAS = process.argv[3] === 'deltas';
const out = (v) => `out ${JSON.stringify(v)}`;
const body = (i) => `Message **${i}**: ${'lorem ipsum '.repeat(1 + (i % 7))}`;
const delta = (i) => (i % 25 === 24 ? `word **${i}**.\n\n` : `word ${i} `);
const delta_line = (i) => out({ type: 'stream_event', event: { type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: delta(i) } } });

// A click's answer is the end of the frame after the page took it (a message posted from it).
const CLICK_PROBE = `if (!window.__click) {
  const c = (window.__click = { answered: null });
  addEventListener('click', () => requestAnimationFrame(() => { const ch = new MessageChannel(); ch.port1.onmessage = () => (c.answered = performance.timeOrigin + performance.now()); ch.port2.postMessage(0); }), true);
}`;
const ANSWERED = `const done = arguments[arguments.length - 1];
  (function poll() { const c = window.__click; if (c.answered === null) return setTimeout(poll, 2); const at = c.answered; c.answered = null; done(at); })();`;
// Clicks `el` every 300 ms until `ended()`: each click's wait, from sent to answered.
async function clicks(d, el, ended) {
  const waits = [];
  while (!(await ended())) {
    await new Promise((r) => setTimeout(r, 300));
    const sent = Date.now();
    await el.click();
    waits.push((await d.executeAsyncScript(ANSWERED)) - sent);
  }
  return waits.sort((a, b) => a - b);
}
// Whether the turn's end is drawn once the answer is whole (a 20 000-delta answer once left it
// undrawn), and where the conversation stood: its end in view or not, the result row in the document.
const TURN_DONE = `const [wait, done] = arguments;
  const t0 = performance.now();
  (function poll() {
    const log = document.querySelector('[role="log"]');
    const shown = [...log.querySelectorAll('.row > .result')].some((el) => el.textContent.trim().startsWith('Turn done'));
    if (!shown && performance.now() - t0 < wait) return setTimeout(poll, 20);
    done({ shown, after: Math.round(performance.now() - t0), gap: Math.round(log.scrollHeight - log.scrollTop - log.clientHeight) });
  })();`;
const pct = (xs, q) => Math.round(xs[Math.min(xs.length - 1, Math.floor(xs.length * q))] ?? 0);

// Frames are counted by requestAnimationFrame; the longest gap is the longest the page froze.
// Frames over 50 ms are kept with when they ended (ms from the watch's start), to find what held them.
const WATCH = `window.__frames = { t0: performance.now(), last: performance.now(), worst: 0, held: 0, gaps: [], long: [] };
  // The page's main thread, beside: a timer every 5 ms, whose longest gap says how long it was held;
  // its gaps over 50 ms are kept, to tell the page's own work from the painting's.
  { const f = window.__frames; let last = performance.now(); f.beat = setInterval(() => { const now = performance.now(); if (now - last > f.held) f.held = now - last; f.busy = (f.busy ?? 0) + Math.max(0, now - last - 5); if (f.trace && now - last > 10) f.trace.push(['held', Math.round(now), Math.round(now - last)]); if (now - last > 50) (f.tasks ??= []).push([Math.round(now - f.t0), Math.round(now - last)]); last = now; }, 5); }
  (function tick(t) { const f = window.__frames; const gap = t - f.last; f.gaps.push(gap); if (f.trace) { f.trace.push(['frame', Math.round(t), Math.round(gap)]); const ch = new MessageChannel(); ch.port1.onmessage = () => f.trace.push(['drawn', Math.round(performance.now())]); ch.port2.postMessage(0); } if (gap > f.worst) f.worst = gap; if (gap > 50) f.long.push([Math.round(t - f.t0), Math.round(gap)]); f.last = t; f.raf = requestAnimationFrame(tick); })(performance.now());`;
const READ = `cancelAnimationFrame(window.__frames.raf); clearInterval(window.__frames.beat); window.__frames.stopped = true; const g = window.__frames.gaps.slice(1).sort((a, b) => a - b);
  return { trace: window.__frames.trace, busy: (window.__frames.busy ?? 0) / (performance.now() - window.__frames.t0), held: window.__frames.held, batches: window.__batches, tasks: window.__frames.tasks ?? [], firstRow: window.__frames.firstRow, long: window.__frames.long, worst: window.__frames.worst, p50: g[g.length >> 1] ?? 0, p99: g[Math.floor(g.length * 0.99)] ?? 0, frames: g.length };`;

// The same rows, appended by a bare page to a plain list (every row in the DOM, no store): as
// many as 8 ms allow in each task, then the page may draw.
const BARE = `const done = arguments[arguments.length - 1];
  const n = arguments[0];
  document.body.innerHTML = '<ul id="bare" style="height: 600px; overflow: auto"></ul>';
  const list = document.getElementById('bare');
  ${WATCH}
  const t0 = performance.now();
  let i = 0;
  const channel = new MessageChannel();
  const step = () => {
    const end = performance.now() + 8;
    do {
      const li = document.createElement('li');
      li.textContent = 'Message ' + i + ': ' + 'lorem ipsum '.repeat(1 + (i % 7));
      list.appendChild(li);
    } while (++i < n && performance.now() < end);
    list.scrollTop = list.scrollHeight;
    if (i < n) channel.port2.postMessage(0);
    else requestAnimationFrame(() => done(performance.now() - t0));
  };
  channel.port1.onmessage = step;
  step();`;

// The app is kept from asking the public registry for versions, as in the tests.
// The same deltas appended as text, in a paragraph of its own for each of the answer's (as its
// Markdown is drawn), as many as 8 ms allow in each task; started and left running, so that the
// driver can click meanwhile. (All in one element, each frame laid the whole text out again: at
// 100 000 deltas the bare page took minutes.)
const BARE_DELTAS = `const n = arguments[0];
  document.body.innerHTML = '<div id="bare" style="height: 600px; overflow: auto"></div>';
  const box = document.getElementById('bare');
  ${WATCH}
  const delta = ${delta.toString()};
  const t0 = performance.now();
  let i = 0;
  let p = box.appendChild(document.createElement('p'));
  const channel = new MessageChannel();
  const step = () => {
    const end = performance.now() + 8;
    do {
      const text = delta(i);
      p.appendChild(document.createTextNode(text));
      if (text.endsWith('\\n\\n')) p = box.appendChild(document.createElement('p'));
    } while (++i < n && performance.now() < end);
    box.scrollTop = box.scrollHeight;
    if (i < n) channel.port2.postMessage(0);
    else requestAnimationFrame(() => (window.__bareMs = performance.now() - t0));
  };
  channel.port1.onmessage = step;
  step();`;

const w = await openWindow({ env: { KESTRUNE_NPM_REGISTRY: 'http://127.0.0.1:9' } });
try {
  const d = w.driver;
  await d.manage().setTimeouts({ script: 1_800_000 });
  const steps = ['out {"type":"system","subtype":"init","session_id":"s-long","model":"claude-sonnet-4-5","tools":[]}', 'read'];
  if (DELTAS) {
    for (let i = 0; i < COUNT; i++) steps.push(delta_line(i));
    let whole = '';
    for (let i = 0; i < COUNT; i++) whole += delta(i);
    steps.push(out({ type: 'assistant', message: { id: 'm0', role: 'assistant', content: [{ type: 'text', text: whole }] } }));
  } else for (let i = 0; i < COUNT; i++) steps.push(out({ type: 'assistant', message: { id: `m${i}`, role: 'assistant', content: [{ type: 'text', text: body(i) }] } }));
  steps.push(out({ type: 'result', subtype: 'success', is_error: false, duration_ms: 1, result: 'ok' }));
  await invoke(d, 'add_project', { path: folder(w.scratch, 'long', steps) });
  await d.navigate().refresh();
  await (await byRole(d, 'link', 'New chat')).click();
  await (await byRole(d, 'button', 'Open chat')).click();
  const box = await byRole(d, 'textbox', 'Message');
  // The same window at rest, for what its frames are worth on this machine.
  await d.executeScript(WATCH);
  await new Promise((r) => setTimeout(r, 3000));
  const idle = await d.executeScript(READ);
  await d.executeScript(WATCH);
  if (process.env.BENCH_STYLE) await d.executeScript(`const s = document.createElement('style'); s.textContent = arguments[0]; document.head.appendChild(s);`, process.env.BENCH_STYLE);
  // When the reply's first row is in the document, against the frames that follow.
  await d.executeScript(`const f = window.__frames; const log = document.querySelector('[role="log"]');
    const mo = new MutationObserver(() => { if (log.querySelectorAll('.row').length > 1) { f.firstRow = Math.round(performance.now() - f.t0); mo.disconnect(); } });
    mo.observe(log, { childList: true, subtree: true });`);
  await d.executeScript(CLICK_PROBE);
  // With BENCH_PROBE, the batches the page takes: when each came and how many of the turn's events it held.
  if (process.env.BENCH_PROBE) await d.executeScript(`const b = (window.__batches = []); let open = null;
    window.__KESTRUNE__.listen('chat_event', () => { if (!open) { open = [Math.round(performance.now()), 0]; b.push(open); window.__frames.trace?.push(['batch', open[0], open]); queueMicrotask(() => (open = null)); } open[1]++; });`);
  if (process.env.BENCH_TRACE) await d.executeScript('window.__frames.trace = [];');
  const t0 = Date.now();
  await box.sendKeys('Go', Key.ENTER);
  let appClicks = [];
  if (DELTAS) {
    // The message box: a click there changes nothing else.
    // Until the whole message stands for the streamed one (the result row may be out of view).
    const whole = `return document.querySelector('[role="log"] [aria-busy="true"]') === null && document.querySelector('[role="log"] [role="article"][aria-busy="false"]') !== null`;
    appClicks = await clicks(d, box, async () => await d.executeScript(whole));
  }
  if (!DELTAS) await text(d, 'Turn done', 900_000);
  const appMs = Date.now() - t0;
  const app = await d.executeScript(READ);
  const turnDone = DELTAS ? await d.executeAsyncScript(TURN_DONE, 10_000) : null;
  const f = (x) => x.toFixed(1);
  const load = () => readFileSync('/proc/loadavg', 'utf8').trim();
  // The app's figures as soon as its turn is over: the bare page's run may be long.
  console.log(`${COUNT} events, load ${load()}`);
  console.log(`idle: frame gaps p50 ${f(idle.p50)} ms, p99 ${f(idle.p99)} ms, worst ${f(idle.worst)} ms over ${idle.frames} frames`);
  console.log(`app:  ${(appMs / 1000).toFixed(1)} s to the last row; frame gaps p50 ${f(app.p50)} ms, p99 ${f(app.p99)} ms, worst ${f(app.worst)} ms over ${app.frames} frames`);
  console.log(`app: the reply's first row in the document at ${app.firstRow} ms; main-thread holds over 50 ms (end, length): ${JSON.stringify(app.tasks)}`);
  console.log(`app: the page's main thread held at most ${f(app.held)} ms at a time, busy ${Math.round(app.busy * 100)}% of the turn`);
  if (app.batches?.length) {
    const b = app.batches;
    const sizes = b.map((x) => x[1]).sort((x, y) => x - y);
    const apart = b.slice(1).map((x, i) => x[0] - b[i][0]).sort((x, y) => x - y);
    console.log(`app batches: ${b.length}, events each p50 ${pct(sizes, 0.5)} (p90 ${pct(sizes, 0.9)}), apart p50 ${pct(apart, 0.5)} ms, p90 ${pct(apart, 0.9)} ms`);
  }
  if (app.trace) {
    // Each frame to the first task after it (the page's drawing), and the rest of its cycle.
    const drawing = [], cycle = [];
    for (let i = 0; i < app.trace.length; i++) {
      if (app.trace[i][0] !== 'frame') continue;
      const next = app.trace[i + 1];
      const after = app.trace.slice(i + 1).find((e) => e[0] === 'frame');
      if (next && after && next[1] <= after[1]) { drawing.push(next[1] - app.trace[i][1]); cycle.push(after[1] - app.trace[i][1]); }
    }
    drawing.sort((a, b) => a - b); cycle.sort((a, b) => a - b);
    console.log(`app drawing after a frame p50 ${pct(drawing, 0.5)} ms (p90 ${pct(drawing, 0.9)}), cycle p50 ${pct(cycle, 0.5)} ms over ${cycle.length}`);
    const from = app.trace.find((e) => e[0] === 'batch')?.[1] ?? 0;
    console.log('app trace (ms from the first batch):', app.trace.filter((e) => e[1] - from > 1000 && e[1] - from < 1600).map((e) => `${e[0]} ${e[1] - from}${e[0] === 'batch' ? ` n=${e[2][1]}` : e[2] !== undefined ? ` ${e[2]}` : ''}`).join(', '));
  }
  console.log(`app frames over 50 ms (ms from the message, length): ${JSON.stringify(app.long)}`);
  if (DELTAS) console.log(`app clicks: p50 ${pct(appClicks, 0.5)} ms, p99 ${pct(appClicks, 0.99)} ms over ${appClicks.length} (goal p50 200 ms)`);
  if (turnDone) console.log(`"Turn done" ${turnDone.shown ? 'drawn' : 'not drawn'} ${turnDone.after} ms after the whole answer; the log's end ${turnDone.gap} px below its view`);
  // BENCH_NO_BARE: the app alone, for runs side by side with other trees.
  if (!process.env.BENCH_NO_BARE) {
    let bareMs, bareClicks = [];
    if (DELTAS) {
      await d.executeScript(BARE_DELTAS, COUNT);
      await d.executeScript(CLICK_PROBE);
      const pane = await d.findElement({ css: '#bare' });
      bareClicks = await clicks(d, pane, async () => (await d.executeScript('return window.__bareMs ?? null')) !== null);
      bareMs = await d.executeScript('return window.__bareMs');
    } else bareMs = await d.executeAsyncScript(BARE, COUNT);
    const bare = await d.executeScript(READ);
    console.log(`bare: ${(bareMs / 1000).toFixed(1)} s to the last row; frame gaps p50 ${f(bare.p50)} ms, p99 ${f(bare.p99)} ms, worst ${f(bare.worst)} ms over ${bare.frames} frames; load ${load()}`);
    console.log(`frames over 50 ms (goal 0): app ${app.long.length}, bare ${bare.long.length}`);
    if (DELTAS) console.log(`clicks: app p50 ${pct(appClicks, 0.5)} ms, p99 ${pct(appClicks, 0.99)} ms over ${appClicks.length}; bare p50 ${pct(bareClicks, 0.5)} ms, p99 ${pct(bareClicks, 0.99)} ms over ${bareClicks.length} (goal p50 200 ms)`);
    console.log(`ratio app/bare: time ${(appMs / bareMs).toFixed(2)}×, worst frame ${(app.worst / bare.worst).toFixed(2)}×`);
  }
} finally {
  await w.close();
}

// The office of a project with 100 sessions saved as its tabs, shown from another view, against a
// bare copy of the same 100 cards (the office's own markup and styles, put in the document at once
// by the page with no framework) in the same window; the runs alternate. Each is timed from the
// click (or the copy's start) to the end of the second frame rendered after the 100 cards are in
// the document. A view switch, not the window's start: the office's start with 100 desks is
// `bench_app_window_start [runs] 100`.
// usage (from web/app, with the variables of its end-to-end tests set and a display):
//   node ../../bench/window/office_desks.mjs [runs]
import { readFileSync } from 'node:fs';
import { folder, invoke, openWindow } from '../../web/app/e2e/window.mjs';

const RUNS = Number(process.argv[2] ?? 8);
const DESKS = 100;
const load = () => readFileSync('/proc/loadavg', 'utf8').trim().split(' ').slice(0, 3).join(' ');

// Resolves with the ms from now to the second frame rendered once `count` matches are in.
const DRAWN = `const [selector, count, done] = arguments;
  const t0 = performance.now();
  let inDoc = 0;
  const painted = () => { inDoc = performance.now() - t0; requestAnimationFrame(() => requestAnimationFrame(() => { const c = new MessageChannel(); window.__ch = c; c.port1.onmessage = () => done([performance.now() - t0, inDoc]); c.port2.postMessage(0); })); };
  if (document.querySelectorAll(selector).length >= count) return painted();
  const mo = new MutationObserver(() => { if (document.querySelectorAll(selector).length >= count) { mo.disconnect(); painted(); } });
  mo.observe(document, { childList: true, subtree: true });
  window.__go?.();`;

const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];

// The app is kept from asking the public registry for versions, as in the tests.
const w = await openWindow({ env: { KESTRUNE_NPM_REGISTRY: 'http://127.0.0.1:9' } });
try {
  const d = w.driver;
  const root = folder(w.scratch, 'office');
  const listed = await invoke(d, 'add_project', { path: root });
  const projectId = (listed.projects ?? (await invoke(d, 'list_projects')).projects)[0].id;
  const sessions = [];
  for (let i = 0; i < DESKS; i++) {
    const id = `00000000-0000-4000-8000-${String(i).padStart(12, '0')}`;
    sessions.push({ session_id: id, label: `Task ${i}`, cwd: folder(root, `task-${i}`), skip_permissions: false, created_at_ms: 1,
      font_size: null, font_family: null, line_height: null, notes: null, model: null });
  }
  await invoke(d, 'save_sessions', { projectId, sessions });
  await d.navigate().refresh();
  await d.executeAsyncScript(DRAWN, 'ul.floor > li', DESKS);
  // The cards as the office drew them, for the bare copy.
  const floor = await d.executeScript(`return document.querySelector('ul.floor').outerHTML`);
  const app = [];
  const bare = [];
  // When the 100 cards were in the document, of each run.
  const appDoc = [];
  const bareDoc = [];
  for (let run = -1; run < RUNS; run++) {
    for (const side of run % 2 === 0 ? ['bare', 'app'] : ['app', 'bare']) {
      // From another view each time: the office is made anew.
      await d.executeScript(`location.hash = '#/conversations'`);
      await d.executeAsyncScript(`const done = arguments[0]; (function poll() { if (!document.querySelector('ul.floor')) return requestAnimationFrame(() => requestAnimationFrame(() => done())); setTimeout(poll, 10); })();`);
      await new Promise((r) => setTimeout(r, 300));
      let ms;
      if (side === 'app') {
        await d.executeScript(`window.__go = () => { location.hash = '#/'; };`);
        ms = await d.executeAsyncScript(DRAWN, 'ul.floor > li', DESKS);
      } else {
        await d.executeScript(`window.__go = () => { const box = document.createElement('div'); box.id = 'bare-copy';
          box.style.cssText = 'position: fixed; inset: 0; overflow: auto; background: var(--bg, #fff); padding: 16px 20px';
          box.innerHTML = arguments[0]; document.body.appendChild(box); };`, floor);
        ms = await d.executeAsyncScript(DRAWN, '#bare-copy ul.floor > li', DESKS);
        await d.executeScript(`document.getElementById('bare-copy').remove(); window.__go = null;`);
      }
      await d.executeScript(`window.__go = null;`);
      if (run >= 0) (side === 'app' ? app : bare).push(ms[0]), (side === 'app' ? appDoc : bareDoc).push(ms[1]);
    }
  }
  console.log(`${DESKS} desks, ${RUNS} runs each, load ${load()}`);
  console.log(`office shown from another view: median ${median(app).toFixed(0)} ms (${app.map((x) => x.toFixed(0)).join(' ')})`);
  console.log(`bare copy of the same cards: median ${median(bare).toFixed(0)} ms (${bare.map((x) => x.toFixed(0)).join(' ')})`);
  console.log(`the cards in the document after: office median ${median(appDoc).toFixed(0)} ms, bare copy ${median(bareDoc).toFixed(0)} ms`);
  console.log(`ratio: ${(median(app) / median(bare)).toFixed(2)}×`);
} finally {
  await w.close();
}

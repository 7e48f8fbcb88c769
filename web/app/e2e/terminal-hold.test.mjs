// A terminal pane out of sight holds its shell's output instead of drawing it, stores it with its
// history all the same, and shows it once it is shown again.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { byRole, folder, invoke, openWindow, screen, shot, until } from './window.mjs';

const BOUND = { timeout: 240000 };

async function typeInto(d, name, line) {
  const pane = await byRole(d, 'region', `Terminal: ${name}`);
  await (await pane.findElement(By.css('.xterm-screen'))).click();
  await d.actions().sendKeys(line, Key.ENTER).perform();
}

// The texts a pane's rows take from now on that differ from what they show now. A repaint of the
// same rows (its cursor drawn unfocused, say) draws none of the shell's output.
const watchRows = (d, name) =>
  d.executeScript(
    `const pane = [...document.querySelectorAll('section[aria-label]')].find((s) => s.getAttribute('aria-label') === arguments[0]);
     const rows = pane.querySelector('.xterm-rows');
     const text = () => [...rows.children].map((r) => r.textContent).join('\\n');
     const shown = text();
     window.__drawn = [];
     new MutationObserver(() => { if (text() !== shown) window.__drawn.push(text()); }).observe(rows, { childList: true, subtree: true, characterData: true });`,
    `Terminal: ${name}`,
  );

// Whether a pane's rows stopped changing for `quiet` ms within `bound` ms: a pane that just lost
// the focus still draws its cursor as unfocused after it is hidden, and on a busy machine still
// writes out what reached it before. A pane that draws its shell's output never stops.
const settleRows = (d, name, quiet = 500, bound = 20000) =>
  d.executeAsyncScript(
    `const [label, quiet, bound, done] = arguments;
     const pane = [...document.querySelectorAll('section[aria-label]')].find((s) => s.getAttribute('aria-label') === label);
     const start = performance.now();
     let last = start;
     const o = new MutationObserver(() => (last = performance.now()));
     o.observe(pane.querySelector('.xterm-rows'), { childList: true, subtree: true, characterData: true });
     const look = () => {
       const now = performance.now();
       if (now - last >= quiet || now - start >= bound) { o.disconnect(); done(now - last >= quiet); } else setTimeout(look, 50);
     };
     look();`,
    `Terminal: ${name}`,
    quiet,
    bound,
  );

test('a hidden terminal pane draws nothing of its output, stores it, and shows it when shown again', BOUND, async (t) => {
  const w = await openWindow({ env: { SHELL: '/bin/sh' } });
  t.after(() => w.close());
  const d = w.driver;
  const proj = folder(w.scratch, 'omicron');
  await invoke(d, 'add_project', { path: proj });
  await d.navigate().refresh();
  await (await byRole(d, 'link', 'Tabs')).click();
  await byRole(d, 'heading', 'Tabs of omicron');

  await (await byRole(d, 'button', 'New terminal')).click();
  await byRole(d, 'tab', /^Terminal 1/);
  await typeInto(d, 'Terminal 1', 'echo ready-$((1+1))');
  await until('the first echo', async () => /ready-2/.test((await screen(d, 'Terminal 1')) ?? ''));
  // A full screen first (each new line then scrolls it), then a line every 200 ms until the test
  // says stop, and the last one then: the shell prints for as long as the pane is watched.
  const stop = join(w.scratch, 'stop-ticking');
  await typeInto(d, 'Terminal 1', `seq 1 100; i=0; until [ -e ${stop} ]; do i=$((i+1)); echo tick-$i; sleep 0.2; done; echo done-$((6*7))`);
  await until('the first tick', async () => /tick-1/.test((await screen(d, 'Terminal 1')) ?? ''));

  // Another tab hides the first: its rows stay as they were while its shell prints on.
  await (await byRole(d, 'button', 'New terminal')).click();
  await byRole(d, 'tab', /^Terminal 2/);
  // The new tab is listed before it is shown: on a busy machine the first pane is still in sight.
  await until('the first pane out of sight', () =>
    d.executeScript(
      `const pane = [...document.querySelectorAll('section[aria-label]')].find((s) => s.getAttribute('aria-label') === arguments[0]);
       return !!pane && pane.getClientRects().length === 0;`,
      'Terminal: Terminal 1',
    ),
  );
  assert.ok(await settleRows(d, 'Terminal 1'), 'the hidden pane draws on');
  const before = await screen(d, 'Terminal 1');
  await watchRows(d, 'Terminal 1');
  await new Promise((r) => setTimeout(r, 2000));
  assert.deepEqual(await d.executeScript('return window.__drawn'), []);
  assert.equal(await screen(d, 'Terminal 1'), before);

  // Once the output stops, the stored history has all of it.
  writeFileSync(stop, '');
  const { active_project_id: projectId } = await invoke(d, 'list_projects');
  const [first] = await invoke(d, 'load_sessions', { projectId });
  const stored = await until('the stored history', async () => {
    const s = await invoke(d, 'load_terminal_scrollback', { projectId, sessionId: first.session_id });
    return s?.includes('done-42') ? s : null;
  });
  const last = Math.max(...[...stored.matchAll(/tick-(\d+)\r\n/g)].map((m) => Number(m[1])));
  assert.ok(last >= 10, `${last} ticks in 2 s and more`);
  for (let i = 1; i <= last; i++) assert.ok(stored.includes(`tick-${i}\r\n`), `tick-${i} stored`);

  await (await byRole(d, 'tab', /^Terminal 1/)).click();
  await until('the held output shown', async () => /done-42/.test((await screen(d, 'Terminal 1')) ?? ''));
  await shot(d, 'terminal-held-output-shown');
});

// A store that does not read at the start: the window opens all the same and says, until
// dismissed, which file it was, the parser's fault and where its bytes are kept. A store that
// cannot be written hides nothing that is open.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { byRole, folder, invoke, openChat, openWindow, shot, text, until } from './window.mjs';

const BOUND = { timeout: 240000 };
const told = (d) => d.executeScript(`return [...document.querySelectorAll('.notice > span:first-child')].map((s) => s.textContent.trim())`);

test('a corrupt projects.json opens the window on a banner naming the file, its fault and its kept copy', BOUND, async (t) => {
  const root = mkdtempSync(join(tmpdir(), 'kestrune-e2e-corrupt-'));
  const home = join(root, 'home');
  mkdirSync(join(home, '.kestrune'), { recursive: true, mode: 0o700 });
  const bad = '{"projects": [ {"id": ';
  writeFileSync(join(home, '.kestrune', 'projects.json'), bad, { mode: 0o600 });
  const w = await openWindow({ env: { HOME: home } });
  t.after(async () => {
    await w.close();
    rmSync(root, { recursive: true, force: true });
  });
  const d = w.driver;
  const words = await until('the banner of projects.json', async () =>
    (await told(d)).find((x) => x.startsWith('projects.json cannot be read (')),
  );
  // The fault is the parser's, and the copy named is where the very bytes are.
  const parts = /^projects\.json cannot be read \((.+)\); its bytes are kept in (\S+\/projects\.json\.unreadable-\d+);/.exec(words);
  assert.ok(parts, words);
  assert.ok(parts[1].length > 0, words);
  assert.equal(parts[2], join(home, '.kestrune', parts[2].split('/').pop()));
  assert.equal(readFileSync(parts[2], 'utf8'), bad);

  // Above a view in French, the app's own banner keeps its English buttons, as above the others.
  for (const view of ['Agents', 'Tabs']) {
    await (await byRole(d, 'link', view)).click();
    await byRole(d, 'button', `Dismiss: ${words}`);
  }
  const buttons = await d.executeScript(`return [...document.querySelectorAll('.notice button')].map((b) => b.textContent.trim())`);
  assert.ok(buttons.includes('Dismiss') && !buttons.includes('Fermer'), JSON.stringify(buttons));

  // Dismissed, it leaves.
  const dismiss = await d.findElement({ css: `button[aria-label^="Dismiss: projects.json cannot be read"]` });
  await dismiss.click();
  await until('the banner dismissed', async () => !(await told(d)).some((x) => x.startsWith('projects.json')));
});

test('an unreadable sessions.json set aside while a chat runs is said after every reload, and Tabs lists the chat', BOUND, async (t) => {
  const w = await openWindow();
  t.after(async () => {
    await w.close(t);
  });
  const d = w.driver;
  const out = (v) => `out ${JSON.stringify(v)}`;
  const proj = folder(w.scratch, 'eta', [out({ type: 'system', subtype: 'init', session_id: 's-kept', model: 'claude-sonnet-4-5', tools: [] }), 'read', 'hang']);
  const project = await invoke(d, 'add_project', { path: proj });
  await invoke(d, 'switch_project', { id: project.id });
  await d.navigate().refresh();
  await openChat(d, 'Alpha');
  const stored = join(w.home, '.kestrune', 'projects', project.id, 'sessions.json');
  await until('the tab saved', async () => (await invoke(d, 'load_sessions', { projectId: project.id })).some((s) => s.session_id === 's-kept'));
  writeFileSync(stored, '[{"session_id": ', { mode: 0o600 });

  const banner = (x) => /^sessions\.json cannot be read \(.+\); its bytes are kept in \S+\/sessions\.json\.unreadable-\d+/.test(x);
  // Read after the reload by whichever reader comes first; said all the same, and after the next
  // reload, when the file is gone and no reader meets it again.
  for (const reload of ['the reload that sets it aside', 'the next reload']) {
    await d.navigate().refresh();
    await until(`the banner of sessions.json after ${reload}`, async () => (await told(d)).filter(banner).length === 1);
    await (await byRole(d, 'link', 'Tabs')).click();
    await byRole(d, 'tab', /.+/);
    assert.equal(await d.executeScript(`return document.body.textContent.includes('No tab is open in this project.')`), false, reload);
    assert.equal((await told(d)).filter(banner).length, 1, `said once, ${reload}`);
  }
  const [words] = (await told(d)).filter(banner);
  const kept = /kept in (\S+\/sessions\.json\.unreadable-\d+)/.exec(words)[1];
  assert.equal(readFileSync(kept, 'utf8'), '[{"session_id": ');
  await d.executeAsyncScript('const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done()));');
  await shot(d, 'tabs-after-set-aside');
});

// A disk of the test's own, mounted over the project's data folder and filled: no tab can be saved
// there. Skipped where the test may not mount one.
function fullDisk(dir) {
  mkdirSync(dir, { recursive: true });
  try {
    execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=64k,mode=0700', 'tmpfs', dir], { stdio: 'ignore' });
  } catch {
    return null;
  }
  try {
    for (let i = 0; ; i++) writeFileSync(join(dir, `fill-${i}`), Buffer.alloc(4096, 'x'));
  } catch {
    // full
  }
  return () => execFileSync('umount', ['-l', dir], { stdio: 'ignore' });
}

test('a chat whose tab the full disk cannot save stays listed, said not to come back after a restart', BOUND, async (t) => {
  const w = await openWindow();
  let unmount = null;
  t.after(async () => {
    await w.close(t);
    unmount?.();
  });
  const d = w.driver;
  const out = (v) => `out ${JSON.stringify(v)}`;
  const proj = folder(w.scratch, 'zeta', [out({ type: 'system', subtype: 'init', session_id: 's-full', model: 'claude-sonnet-4-5', tools: [] }), 'read', 'hang']);
  const project = await invoke(d, 'add_project', { path: proj });
  await invoke(d, 'switch_project', { id: project.id });
  unmount = fullDisk(join(w.home, '.kestrune', 'projects', project.id));
  if (!unmount) {
    t.skip('no filesystem of the test\'s own can be mounted here');
    return;
  }
  await d.navigate().refresh();

  await openChat(d, 'Greet');
  // Told in words, not as the writer's system text.
  await until('the failed save told', async () =>
    (await told(d)).includes('The disk is full: the tabs of this project could not be saved. Free some space, and they are saved at the next change.'),
  );
  assert.equal((await told(d)).some((x) => /No space left on device|\.tmp-/.test(x)), false);

  await (await byRole(d, 'link', 'Tabs')).click();
  await byRole(d, 'tab', /^Greet/);
  await text(d, '“Greet” could not be saved: this tab will not come back after a restart.');
  assert.equal(await d.executeScript(`return document.body.textContent.includes('No tab is open in this project.')`), false);
  // The picture after the page drew what it now holds.
  await d.executeAsyncScript('const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done()));');
  await shot(d, 'tabs-not-kept');
});

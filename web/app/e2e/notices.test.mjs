// What the window tells a person, end to end: each failure said once however often it happens,
// gone once the command it was about answers, and never in the way of a chat's controls in a
// small window.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { byRole, folder, invoke, openWindow, shot, text, until } from './window.mjs';

const BOUND = { timeout: 240000 };
const out = (v) => `out ${JSON.stringify(v)}`;

// The notices shown, as their text.
const told = (d) => d.executeScript(`return [...document.querySelectorAll('.notice > span:first-child')].map((s) => s.textContent.trim())`);

test('failures are said once, stay out of the way of Send at 900×600, and leave once over', BOUND, async (t) => {
  const w = await openWindow();
  t.after(() => w.close());
  const d = w.driver;
  const proj = folder(w.scratch, 'iota', [out({ type: 'system', subtype: 'init', session_id: 'sess-iota', model: 'claude-sonnet-4-5', tools: [] }), 'read', 'hang']);
  await invoke(d, 'add_project', { path: proj });
  await d.navigate().refresh();
  await d.manage().window().setRect({ width: 900, height: 600 });

  // The same failure three times, and five others.
  await (await byRole(d, 'link', 'Projects')).click();
  const path = await byRole(d, 'textbox', 'or its path');
  for (const p of ['/nope/a', '/nope/a', '/nope/a', '/nope/b', '/nope/c', '/nope/d', '/nope/e', '/nope/f']) {
    await path.clear();
    await path.sendKeys(p);
    await (await byRole(d, 'button', 'Add')).click();
    await text(d, `cannot canonicalize ${p}`);
  }
  const words = await told(d);
  assert.equal(words.filter((x) => x.startsWith('cannot canonicalize /nope/a')).length, 1, JSON.stringify(words));
  assert.match(words.find((x) => x.startsWith('cannot canonicalize /nope/a')), /×3$/);
  assert.equal(words.length, 6, JSON.stringify(words));

  // A chat opened meanwhile keeps its message box and Send in the window.
  await (await byRole(d, 'link', 'New chat')).click();
  await (await byRole(d, 'button', 'Open chat')).click();
  const send = await byRole(d, 'button', 'Send');
  await byRole(d, 'textbox', 'Message');
  const inSight = await d.executeScript(
    `const r = arguments[0].getBoundingClientRect(); return r.bottom <= window.innerHeight && r.top >= 0 && r.height > 0;`,
    send,
  );
  await shot(d, 'notices-900x600');
  assert.ok(inSight, 'Send is within the window');

  // The command that failed answers: what it said leaves.
  await (await byRole(d, 'link', 'Projects')).click();
  const again = await byRole(d, 'textbox', 'or its path');
  await again.clear();
  await again.sendKeys(folder(w.scratch, 'kappa'));
  await (await byRole(d, 'button', 'Add')).click();
  let left = [];
  await until('the failures gone', async () => {
    left = await told(d);
    return !left.some((x) => x.startsWith('cannot canonicalize'));
  }).catch((e) => assert.fail(`${e.message}: ${JSON.stringify(left)}`));
  await shot(d, 'notices-gone');
});

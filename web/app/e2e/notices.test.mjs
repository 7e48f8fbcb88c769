// What the window tells a person, end to end: each failure said once however often it happens,
// gone once the command it was about answers, never in the way of a chat's controls in a small
// window, and, however long, inside the window and moving nothing under the pointer.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { Key } from 'selenium-webdriver';
import { byRole, folder, invoke, newChatRead, openChat, openWindow, reachAll, setSize, shot, text, until } from './window.mjs';

const BOUND = { timeout: 240000 };
const out = (v) => `out ${JSON.stringify(v)}`;

// The notices shown, as their text.
const told = (d) => d.executeScript(`return [...document.querySelectorAll('.notice > span:first-child')].map((s) => s.textContent.trim())`);

test('failures are said once, stay out of the way of Send at 900×600, and leave once over', BOUND, async (t) => {
  const w = await openWindow();
  t.after(() => w.close(t));
  const d = w.driver;
  const proj = folder(w.scratch, 'iota', [out({ type: 'system', subtype: 'init', session_id: 'sess-iota', model: 'claude-sonnet-4-5', tools: [] }), 'read', 'hang']);
  await invoke(d, 'add_project', { path: proj });
  await d.navigate().refresh();
  await setSize(d, { width: 900, height: 600 });

  // The same failure three times, and five others.
  await (await byRole(d, 'link', 'Projects')).click();
  const path = await byRole(d, 'textbox', 'Folder path');
  for (const p of ['/nope/a', '/nope/a', '/nope/a', '/nope/b', '/nope/c', '/nope/d', '/nope/e', '/nope/f']) {
    await path.clear();
    await path.sendKeys(p);
    await (await byRole(d, 'button', 'Add')).click();
    await text(d, `cannot canonicalize ${p}`);
  }
  // Folded to the newest, with how many more; unfolded, each of them.
  assert.equal((await told(d)).length, 1);
  await (await byRole(d, 'button', '5 more')).click();
  const words = await told(d);
  assert.equal(words.filter((x) => x.startsWith('cannot canonicalize /nope/a')).length, 1, JSON.stringify(words));
  assert.match(words.find((x) => x.startsWith('cannot canonicalize /nope/a')), /×3$/);
  assert.equal(words.length, 6, JSON.stringify(words));

  // A chat opened meanwhile keeps its message box and Send in the window: the projects' failures
  // are not its own.
  await (await byRole(d, 'link', 'New chat')).click();
  assert.deepEqual(await told(d), []);
  await newChatRead(d);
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
  const again = await byRole(d, 'textbox', 'Folder path');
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

// The conversation's height, and the window's, in pixels.
const room = (d) => d.executeScript(`const l = [...document.querySelectorAll('[role=log]')].find((e) => e.offsetParent !== null); return [l ? l.clientHeight : 0, window.innerHeight];`);

// Two failures of the chat's own: a model of another engine, twice for one of them.
async function switchRefused(d) {
  for (const model of ['gpt-test', 'gpt-test', 'grok-4']) {
    // Its name holds what it holds.
    const box = await byRole(d, 'textbox', /^Claude model/);
    // In a short view the controls scroll: the box is brought into their view first, as a person would.
    await d.executeScript(`arguments[0].scrollIntoView({ block: 'nearest' }); arguments[0].value = ''; arguments[0].dispatchEvent(new Event('input', { bubbles: true }));`, box);
    await box.sendKeys(model);
    const go = await byRole(d, 'button', 'Switch model');
    await d.executeScript(`arguments[0].scrollIntoView({ block: 'nearest' });`, go);
    await go.click();
    await text(d, `${model} runs on`);
  }
}

test('a notice belongs to its view, repeats as a count, and leaves the conversation room to read', BOUND, async (t) => {
  const w = await openWindow();
  t.after(() => w.close(t));
  const d = w.driver;
  const said = (i) => out({ type: 'assistant', message: { id: `m${i}`, role: 'assistant', content: [{ type: 'text', text: `Ligne ${i} de la conversation, pour la lire.` }] } });
  const steps = [out({ type: 'system', subtype: 'init', session_id: 'sess-room', model: 'claude-sonnet-4-5', tools: [] }), 'read'];
  for (let i = 1; i <= 30; i++) steps.push(said(i));
  steps.push(out({ type: 'result', subtype: 'success', is_error: false, duration_ms: 1, result: 'ok' }), 'hang');
  await invoke(d, 'add_project', { path: folder(w.scratch, 'room', steps) });
  await d.navigate().refresh();
  await setSize(d, { width: 900, height: 600 });

  // A failure of the projects view stays there.
  await (await byRole(d, 'link', 'Projects')).click();
  const path = await byRole(d, 'textbox', 'Folder path');
  await path.sendKeys('/nope/room');
  await (await byRole(d, 'button', 'Add')).click();
  await text(d, 'cannot canonicalize /nope/room');

  await openChat(d, 'Salle');
  assert.deepEqual(await told(d), [], 'a notice of the projects view above the chat');
  await (await byRole(d, 'textbox', 'Message')).sendKeys('Va', Key.ENTER);
  await text(d, 'Ligne 30 de la conversation');
  await switchRefused(d);
  // Two notices, one said twice: folded to one line, the newest, and the count of the others.
  const folded = await told(d);
  assert.equal(folded.length, 1, JSON.stringify(folded));
  assert.match(folded[0], /grok-4 runs on/);
  const [high, windowHigh] = await room(d);
  await shot(d, 'notices-chat-900x600');
  // Seven lines and more, where two notices left it 76 px.
  assert.ok(high >= 150, `the conversation is ${high} px high in a window of ${windowHigh}`);
  await (await byRole(d, 'button', '1 more')).click();
  const all = await told(d);
  assert.equal(all.length, 2, JSON.stringify(all));
  assert.match(all.find((x) => x.includes('gpt-test')) ?? '', /×2$/);
  await shot(d, 'notices-chat-unfolded');
  await (await byRole(d, 'button', 'Fewer')).click();

  // Back in the projects view, its own notice alone.
  await (await byRole(d, 'link', 'Projects')).click();
  const there = await told(d);
  assert.deepEqual(there.map((x) => x.startsWith('cannot canonicalize /nope/room')), [true], JSON.stringify(there));

  // The chat beside a terminal at 1000×700, with notices of its own there.
  await setSize(d, { width: 1000, height: 700 });
  await (await byRole(d, 'link', 'Tabs')).click();
  await (await byRole(d, 'button', 'New terminal')).click();
  await byRole(d, 'tab', /^Terminal 1/);
  const beside = await d.findElement({ xpath: "//label[starts-with(normalize-space(.), 'Beside')]/select" });
  await (await beside.findElement({ xpath: ".//option[normalize-space(.)='Salle']" })).click();
  await byRole(d, 'heading', 'Salle');
  await switchRefused(d);
  const [paneHigh, tallWindow] = await room(d);
  await shot(d, 'notices-chat-beside-terminal-1000x700');
  assert.ok(paneHigh >= 150, `the conversation beside the terminal is ${paneHigh} px high in a window of ${tallWindow}`);
});

// Where an element is, to the pixel.
const box = (d, el) => d.executeScript('const r = arguments[0].getBoundingClientRect(); return [Math.round(r.left), Math.round(r.top), Math.round(r.right), Math.round(r.bottom)];', el);

test('a long notice and a long notification fit the window, keep their buttons whole and move nothing', BOUND, async (t) => {
  const w = await openWindow();
  t.after(() => w.close(t));
  const d = w.driver;
  const long = `/nope/${'a-folder-name-that-goes-on-'.repeat(24)}end`;
  const toldHere = async () => (await told(d)).find((x) => x.includes('a-folder-name-that-goes-on-'));

  for (const [width, height] of [[1280, 800], [900, 600]]) {
    if (width !== 1280) await setSize(d, { width, height });
    const where = `${width}×${height}`;
    await (await byRole(d, 'link', 'Projects')).click();
    const path = await byRole(d, 'textbox', 'Folder path');
    const before = await box(d, path);

    // A failure as long as a skipped schedule's: said on one line inside the window, the field
    // the person was typing in where it was.
    await path.clear();
    await path.sendKeys(`${long}-${width}`);
    await (await byRole(d, 'button', 'Add')).click();
    await until('the notice', toldHere);
    assert.deepEqual(await box(d, path), before, `${where}: the field moved under the notice`);
    const notices = await d.findElement({ css: '.notices' });
    const [, , right] = await box(d, notices);
    const inner = await d.executeScript('return window.innerWidth');
    assert.ok(right <= inner, `${where}: the notices end at ${right} px in a window of ${inner}`);
    const all = await byRole(d, 'button', width === 1280 ? 'Show in full' : '1 more');
    await reachAll(d, { all, dismiss: await byRole(d, 'button', /^Dismiss: /) }, `${where}, a notice`);

    // A notification with a long title and body comes: beside it, nothing moves either.
    await invoke(d, 'notify_user', { title: `Planification sautée ${'(machine injoignable) '.repeat(8)}${width}`, body: 'x '.repeat(400), kind: 'warn' });
    const allNotifications = await byRole(d, 'link', 'All notifications');
    assert.deepEqual(await box(d, path), before, `${where}: the field moved under the notification`);
    const whole = await d.executeScript('return arguments[0].scrollWidth <= arguments[0].clientWidth + 1 && arguments[0].textContent.trim()', allNotifications);
    assert.equal(whole, 'All notifications', `${where}: the link is cut`);
    await shot(d, `notices-long-${width}x${height}`);
    await reachAll(d, { allNotifications, dismiss: await byRole(d, 'button', /^Dismiss notification: /), all: await byRole(d, 'button', width === 1280 ? 'Show in full' : '1 more') }, `${where}, a notice and a notification`);

    // Unfolded, the notice is read whole: wrapped inside the window, its buttons in reach.
    await (await byRole(d, 'button', width === 1280 ? 'Show in full' : '1 more')).click();
    const words = await d.findElement({ xpath: "//div[contains(@class,'notice')]//span[contains(@class,'words')][contains(., 'a-folder-name-that-goes-on-')]" });
    const [left, top, end, bottom] = await box(d, words);
    assert.ok(left >= 0 && end <= inner && bottom - top > 40, `${where}: the unfolded words lie at ${[left, top, end, bottom]}`);
    await shot(d, `notices-long-unfolded-${width}x${height}`);
    await reachAll(d, { fewer: await byRole(d, 'button', 'Fewer'), dismiss: await byRole(d, 'button', /^Dismiss: /) }, `${where}, unfolded`);
    await (await byRole(d, 'button', 'Fewer')).click();
    await (await byRole(d, 'button', /^Dismiss notification: /)).click();
  }
});

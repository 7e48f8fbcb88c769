// A plan that waits for the owner, read in the inbox: a real claude of the app, against the tests'
// model server, asks to update the daemon of a throwaway machine (tests/support/vps_lab.sh); the
// owner closes the Agents mode while the app probes the machine, so the request is filed and waits
// for his click. Its row lists every step whole in the page's own font, and each answer with what
// it does, at both window sizes.
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { Key } from 'selenium-webdriver';
import { labWindow, noLab } from './lab.mjs';
import { byRole, folder, invoke, openChat, reach, setSize, shot as take, until } from './window.mjs';

const cli = process.env.CLAUDE_CLI_BIN;
const why = noLab ?? (!cli || !existsSync(cli) ? 'the pinned claude is not installed' : null);

// The window paints after the page has changed: two frames and a moment, then the picture.
async function shot(d, name) {
  await d.executeAsyncScript('const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 300)));');
  await take(d, name);
}

// Whether `wanted`, where it first occurs in the text of `root` from the `from`-th character on,
// can be read whole where it is: its scroll box inside `root` (the nearest that scrolls), if any, is
// scrolled to it, and only that box; then every line of it lies inside the window and inside every box that clips it,
// and at each line's middle the page finds the text's own element. Also its font, and where the
// match ends, for the next one.
const READ = `
  const [root, wanted, from] = arguments;
  const nodes = [];
  let all = '';
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) { nodes.push([n, all.length]); all += n.textContent; }
  const at = all.indexOf(wanted, from);
  if (at < 0) return { ok: false, said: 'not in the row', end: from };
  const place = (i) => { let k = 0; while (k + 1 < nodes.length && nodes[k + 1][1] <= i) k++; return [nodes[k][0], i - nodes[k][1]]; };
  const range = document.createRange();
  range.setStart(...place(at));
  range.setEnd(...place(at + wanted.length - 1));
  range.setEnd(range.endContainer, range.endOffset + 1);
  const el = range.startContainer.parentElement;
  const clips = (e) => { const s = getComputedStyle(e); return s.overflowX !== 'visible' || s.overflowY !== 'visible'; };
  const scrolls = (e) => { const s = getComputedStyle(e); return /auto|scroll/.test(s.overflowY) && e.scrollHeight > e.clientHeight; };
  let box = el;
  while (box && box !== root && !scrolls(box)) box = box.parentElement;
  const page = document.scrollingElement.scrollTop;
  if (box !== root) {
    const b = box.getBoundingClientRect(), r = range.getBoundingClientRect();
    box.scrollTop += r.top - b.top - (b.height - r.height) / 2;
  }
  const shown = { left: 0, top: 0, right: innerWidth, bottom: innerHeight };
  for (let e = el; e && e !== document.documentElement; e = e.parentElement) {
    if (!clips(e)) continue;
    const c = e.getBoundingClientRect();
    shown.left = Math.max(shown.left, c.left + e.clientLeft);
    shown.top = Math.max(shown.top, c.top + e.clientTop);
    shown.right = Math.min(shown.right, c.left + e.clientLeft + e.clientWidth);
    shown.bottom = Math.min(shown.bottom, c.top + e.clientTop + e.clientHeight);
  }
  const missed = [];
  const lines = [...range.getClientRects()].filter((r) => r.width > 0 && r.height > 0);
  if (lines.length === 0) missed.push('no box');
  for (const r of lines) {
    const where = Math.round(r.left) + ',' + Math.round(r.top) + ' ' + Math.round(r.width) + '×' + Math.round(r.height);
    if (r.left < shown.left - 0.5 || r.top < shown.top - 0.5 || r.right > shown.right + 0.5 || r.bottom > shown.bottom + 0.5)
      missed.push(where + ' outside ' + Math.round(shown.left) + ',' + Math.round(shown.top) + '–' + Math.round(shown.right) + ',' + Math.round(shown.bottom));
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    if (!hit || !(hit === el || el.contains(hit))) missed.push(where + ' under ' + (hit ? hit.tagName.toLowerCase() + '.' + hit.className : 'nothing'));
  }
  return {
    ok: missed.length === 0,
    said: missed.join('; '),
    font: getComputedStyle(el).fontFamily,
    moved: document.scrollingElement.scrollTop !== page,
    end: at + wanted.length,
  };`;

test("a plan waiting for the owner lists in the inbox every step whole, and each answer with what it does", { timeout: 480000, skip: why ?? false }, async (t) => {
  const dir = mkdtempSync(join(tmpdir(), 'kestrune-lab-'));
  // The probe let go first, so that the window's end waits on no held machine.
  t.after(() => rmSync(join(dir, 'hold'), { force: true }));
  const { w, d } = await labWindow(t, dir, cli, 'use:mcp__kestrune__agents_update:{"machine":"kt-vps"}:La demande attend le propriétaire.', { hold: true });
  await invoke(d, 'add_project', { path: folder(w.scratch, 'flotte') });
  await d.navigate().refresh();

  // The owner lets the session's call through; while the app probes the machine for its plan, he
  // closes the Agents mode: the request is filed, and nothing is carried out in his name.
  writeFileSync(join(dir, 'hold'), '');
  await openChat(d, 'Flotte');
  await (await byRole(d, 'textbox', 'Message')).sendKeys('Mets à jour KT', Key.ENTER);
  await (await byRole(d, 'link', 'Boîte de réception : 1 en attente', 90000)).click();
  await (await byRole(d, 'button', /^Autoriser : mcp__kestrune__agents_update/, 60000)).click();
  await until('the probe of the machine under way', () => existsSync(join(dir, 'held')), 90000);
  await invoke(d, 'agents_switch_set', { on: false });
  rmSync(join(dir, 'hold'));
  const filed = await until('the request waiting in the book', async () => {
    const [r] = await invoke(d, 'agents_claude_requests');
    return r?.state === 'waiting' ? r : null;
  }, 90000);
  await invoke(d, 'agents_switch_set', { on: true });
  const labels = filed.step_labels;
  assert.ok(labels.length >= 15, `a plan of ${labels.length} steps`);
  assert.match(filed.summary, new RegExp(`, ${labels.length} étapes\\)$`));

  await d.navigate().refresh();
  await (await byRole(d, 'link', 'Boîte de réception : 1 en attente', 60000)).click();
  const row = await d.wait(async () => (await d.findElements({ css: `article[aria-label$=${JSON.stringify(filed.summary)}]` }))[0] ?? false, 30000);
  const answers = [
    ['Accepter', `Lancé tout de suite : ${filed.summary}`],
    ['Refuser', "Rien n'est lancé ; la demande finit refusée."],
  ];

  for (const [width, height] of [[1280, 800], [900, 600]]) {
    await setSize(d, { width, height });
    const where = `${width}×${height}`;
    const pageFont = await d.executeScript('return getComputedStyle(document.body).fontFamily');
    const read = async (wanted, from = 0) => d.executeScript(READ, row, wanted, from);
    const missed = [];
    let from = 0;
    for (const label of labels) {
      const got = await read(label, from);
      from = got.end;
      if (!got.ok) missed.push(`"${label}": ${got.said}`);
      else if (got.font !== pageFont) missed.push(`"${label}" in ${got.font}, not the page's ${pageFont}`);
      assert.ok(!got.moved, `${where}: reading "${label}" scrolled the page`);
    }
    await shot(d, `inbox-plan-steps-${width}x${height}`);
    for (const [button, does] of answers) {
      const got = await reach(d, await byRole(d, 'button', `${button} : ${filed.summary}`));
      if (!got.ok) missed.push(`« ${button} »: ${got.said}`);
      const line = await read(does);
      if (!line.ok) missed.push(`what « ${button} » does, "${does}": ${line.said}`);
    }
    const title = await read(filed.summary);
    if (!title.ok) missed.push(`the title: ${title.said}`);
    assert.deepEqual(missed, [], `${where}: not read whole where it stands`);
    await shot(d, `inbox-plan-${width}x${height}`);
  }

  // The answer is the one its button says: refused, nothing ran, and the inbox is empty.
  await (await byRole(d, 'button', `Refuser : ${filed.summary}`)).click();
  await byRole(d, 'link', 'Boîte de réception : 0 en attente', 30000);
  const [refused] = await invoke(d, 'agents_claude_requests');
  assert.equal(refused.state, 'refused', JSON.stringify(refused));
});

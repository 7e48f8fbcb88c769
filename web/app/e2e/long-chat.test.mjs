// A chat of 10 000 messages in the real window: the conversation draws only the rows in view,
// and the page's memory is read once every message is in.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';
import { Key } from 'selenium-webdriver';
import { byRole, folder, invoke, newChatRead, openWindow, shot, text } from './window.mjs';

// The race detector's build plays fewer: its core is many times slower, and the page is the same.
const COUNT = Number(process.env.KESTRUNE_E2E_LONG_CHAT ?? 10_000);
const out = (v) => `out ${JSON.stringify(v)}`;

// The resident memory of the web processes under this test's driver, in MB.
function pageMemoryMb(rootPid) {
  const tree = execFileSync('ps', ['-e', '-o', 'pid=,ppid=,comm=']).toString().trim().split('\n').map((l) => l.trim().split(/\s+/));
  const under = new Set([String(rootPid)]);
  for (let grew = true; grew; ) {
    grew = false;
    for (const [pid, ppid] of tree) if (under.has(ppid) && !under.has(pid)) (under.add(pid), (grew = true));
  }
  let kb = 0;
  for (const [pid, , comm] of tree) {
    if (!under.has(pid) || !/WebKitWebProces/.test(comm)) continue;
    const rss = /VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
    if (rss) kb += Number(rss[1]);
  }
  return kb / 1024;
}

// Every read of a drawn row's height, the rows read, and the reads made before the update that
// drew them was over: the rows' count then differs from the one the update leaves (read in a
// microtask after it).
const EARLY_READS = `const reads = (window.__rowReads = { all: 0, rows: 0, early: 0 });
  const seen = new WeakSet();
  const height = Object.getOwnPropertyDescriptor(HTMLElement.prototype, 'offsetHeight');
  const rowsNow = () => document.querySelectorAll('[role=log] .row').length;
  let pending = null;
  Object.defineProperty(HTMLElement.prototype, 'offsetHeight', { configurable: true, get() {
    if (this.classList.contains('row') && this.closest('[role=log]')) {
      reads.all++;
      if (!seen.has(this)) (seen.add(this), reads.rows++);
      (pending ??= []).push(rowsNow());
      if (pending.length === 1) queueMicrotask(() => { const now = rowsNow(); reads.early += pending.filter((n) => n !== now).length; pending = null; });
    }
    return height.get.call(this);
  } });`;

test(`a chat of ${COUNT} messages draws only what is on screen`, async (t) => {
  const steps = ['out {"type":"system","subtype":"init","session_id":"s-long","model":"claude-sonnet-4-5","tools":[]}', 'read'];
  for (let i = 0; i < COUNT; i++)
    steps.push(out({ type: 'assistant', message: { id: `m${i}`, role: 'assistant', content: [{ type: 'text', text: `Message **${i}**: ${'lorem ipsum '.repeat(1 + (i % 7))}` }] } }));
  steps.push(out({ type: 'result', subtype: 'success', is_error: false, duration_ms: 1, result: 'ok' }));
  const w = await openWindow();
  t.after(() => w.close());
  const d = w.driver;
  await invoke(d, 'add_project', { path: folder(w.scratch, 'long', steps) });
  await d.navigate().refresh();
  await (await byRole(d, 'link', 'New chat')).click();
  await newChatRead(d);
  await (await byRole(d, 'button', 'Open chat')).click();
  const box = await byRole(d, 'textbox', 'Message');
  const before = pageMemoryMb(w.driverPid);
  await d.executeScript(EARLY_READS);
  await box.sendKeys('Go', Key.ENTER);
  await text(d, 'Turn done', 120000);
  // A row's height read while its update is still putting rows in, or read again beside its resize
  // report, lays the page out once more each time: a long turn's frames cost half again as much.
  // The resize reports of the last rows drawn come with the frame after them.
  const reads = await d.executeAsyncScript('const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(() => done(window.__rowReads))));');
  assert.ok(reads.all > 0, 'no row was measured');
  assert.equal(reads.early, 0, `${reads.early} of ${reads.all} row heights read before their update had put its rows in`);
  assert.ok(reads.all <= reads.rows * 1.5, `${reads.all} reads of ${reads.rows} rows' heights`);
  await text(d, `Message ${COUNT - 1}:`);
  const drawn = await d.executeScript(`return document.querySelectorAll('[role=log] [data-key]').length`);
  assert.ok(drawn < 100, `${drawn} rows drawn of ${COUNT + 3}`);
  // Scrolled to the middle, the rows there are drawn, still only a screenful.
  await d.executeScript(`const l = document.querySelector('[role=log]'); l.scrollTop = l.scrollHeight / 2; l.dispatchEvent(new Event('scroll'));`);
  await new Promise((r) => setTimeout(r, 300));
  const middle = await d.executeScript(`return [...document.querySelectorAll('[role=log] [data-key]')].map((e) => e.textContent).join(' ')`);
  const shown = [...middle.matchAll(/Message (\d+):/g)].map((m) => Number(m[1]));
  assert.ok(shown.some((n) => n > COUNT / 4 && n < (3 * COUNT) / 4), `rows in the middle: ${shown.join(' ')}`);
  assert.ok((await d.executeScript(`return document.querySelectorAll('[role=log] [data-key]').length`)) < 100);
  await shot(d, 'chat-long');
  const after = pageMemoryMb(w.driverPid);
  console.log(`page memory: ${before.toFixed(0)} MB resident with the chat open, ${after.toFixed(0)} MB after ${COUNT} messages`);
});

// What a chat shows is what the core holds: a chat that an interrupt resumed goes on, a stopped
// turn is shown as stopped, a Codex turn that completed is done, and a reloaded page finds its
// live chats again.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { byRole, folder, invoke, newChatRead, openWindow, shot, text } from './window.mjs';

const out = (v) => `out ${JSON.stringify(v)}`;
const init = (session) => out({ type: 'system', subtype: 'init', session_id: session, model: 'claude-sonnet-4-5', tools: [] });
const delta = (t) => out({ type: 'stream_event', event: { type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: t } } });
const said = (t) => out({ type: 'assistant', message: { id: `m-${t.length}`, role: 'assistant', content: [{ type: 'text', text: t }] } });

const pause = (ms) => new Promise((r) => setTimeout(r, ms));
const pageText = (d) => d.executeScript('return document.body.innerText');
const alerts = (d) => d.executeScript(`return [...document.querySelectorAll('[role=alert]')].map((e) => e.textContent.trim()).filter(Boolean)`);

// Claude Code's transcript of the conversation, where the core reads a conversation back.
function transcript(home, cwd, session, lines) {
  const dir = join(home, '.claude', 'projects', cwd.replace(/[^a-zA-Z0-9]/g, '-'));
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, `${session}.jsonl`), lines.map((l) => JSON.stringify({ sessionId: session, cwd, ...l })).join('\n') + '\n');
}

// From now on, the page notes whether it ever says the chat ended, even for a moment.
const watchEnded = (d) =>
  d.executeScript(`window.__ended = false;
    window.__endedWatch?.disconnect();
    window.__endedWatch = new MutationObserver(() => { if (document.body.textContent.includes('This session has ended')) window.__ended = true; });
    window.__endedWatch.observe(document.body, { subtree: true, childList: true, characterData: true });`);

// The chat is live: its composer is there, and nothing said it ended since the watch began, now
// and a moment later (the core's word on the old child may come after the new one started).
async function stillRunning(d, what) {
  for (const wait of [0, 1500]) {
    await pause(wait);
    const shown = await pageText(d);
    assert.ok(!shown.includes('This session has ended'), `${what}: the chat is shown as ended:\n${shown}`);
    assert.equal(await d.executeScript('return window.__ended ?? false'), false, `${what}: the chat was shown as ended for a while`);
    await byRole(d, 'textbox', 'Message');
  }
}

async function newChat(d, { engine = 'Claude', label, model = null, codexModel = null }) {
  await (await byRole(d, 'link', 'New chat')).click();
  await byRole(d, 'heading', 'New chat');
  if (engine !== 'Claude') {
    const radio = await d.findElement(By.css(`input[name=engine][value=${engine.toLowerCase()}]`));
    await radio.click();
  }
  if (model) await (await byRole(d, 'textbox', `${engine} model`)).sendKeys(model);
  if (codexModel) {
    // The app-server's list fills the select once it answers.
    await d.wait(async () => (await d.findElements(By.css(`option[value=${JSON.stringify(codexModel)}]`))).length > 0, 30000);
    await d.executeScript(
      `const s = document.querySelector('form select'); s.value = arguments[0]; s.dispatchEvent(new Event('change', { bubbles: true }));`,
      codexModel,
    );
  }
  // What the form says of the engine comes in above the button, which it moves: it is read
  // first, as a person reads it, so that the click lands on Open chat.
  if (engine === 'Claude') await newChatRead(d);
  if (engine === 'Codex') await text(d, 'Codex is installed but signed in to no account.');
  await (await byRole(d, 'textbox', 'Tab name')).sendKeys(label);
  await (await byRole(d, 'button', 'Open chat')).click();
  await byRole(d, 'heading', label);
}

test('a Claude chat resumed by an interrupt goes on, and a reloaded page shows it again', async (t) => {
  const w = await openWindow();
  t.after(() => w.close(t));
  const d = w.driver;
  const proj = folder(w.scratch, 'resumable', [
    'if-resume out ' + JSON.stringify({ type: 'assistant', message: { id: 'm-back', role: 'assistant', content: [{ type: 'text', text: 'Back after the resume.' }] } }),
    init('s-resume'),
    'read',
    delta('Working'),
    'hang',
  ]);
  await invoke(d, 'add_project', { path: proj });
  await d.navigate().refresh();
  await newChat(d, { label: 'Resumable' });
  const box = await byRole(d, 'textbox', 'Message');
  assert.equal(await d.executeScript(`return document.activeElement?.getAttribute('aria-label')`), 'Message', 'the cursor is in the message box');
  await box.sendKeys('Start', Key.ENTER);
  await text(d, 'Working');
  // The conversation as the CLI keeps it, which the resume goes on from.
  transcript(w.home, proj, 's-resume', [
    { type: 'user', uuid: 'u-1', message: { role: 'user', content: 'Start' } },
    { type: 'assistant', uuid: 'u-2', message: { role: 'assistant', content: [{ type: 'text', text: 'Working hard on it.' }] } },
  ]);
  await watchEnded(d);
  await (await byRole(d, 'button', 'Interrupt and resume')).click();
  await text(d, 'Back after the resume.');
  await stillRunning(d, 'after an interrupt and resume');
  assert.deepEqual(await alerts(d), []);
  await shot(d, 'chat-resumed');

  // The page starts again; the core still runs the chat and keeps its conversation.
  const live = await invoke(d, 'chat_session_snapshot');
  assert.ok(live.some((r) => r.session_id === 's-resume' && r.process_alive), 'the core runs the chat');
  await d.navigate().refresh();
  await byRole(d, 'heading', 'Resumable');
  await watchEnded(d);
  await text(d, 'Working hard on it.');
  const rows = await d.executeScript(`return document.querySelector('[role=log]').textContent`);
  assert.ok(rows.includes('Start'), `the person's message is back: ${rows}`);
  await stillRunning(d, 'after a reload');
  await shot(d, 'chat-reloaded');
});

test('a Grok turn is interrupted and the chat goes on', async (t) => {
  const w = await openWindow({ programs: { grok: process.env.FAKE_GROK_BIN } });
  t.after(() => w.close(t));
  const d = w.driver;
  const proj = folder(w.scratch, 'grokking');
  await invoke(d, 'add_project', { path: proj });
  await d.navigate().refresh();
  await newChat(d, { engine: 'Grok', model: 'grok-4', label: 'Grokky' });
  const box = await byRole(d, 'textbox', 'Message');
  await box.sendKeys('mode:hang think forever', Key.ENTER);
  const stop = await byRole(d, 'button', 'Interrupt');
  await d.wait(async () => stop.isEnabled(), 30000);
  await watchEnded(d);
  await stop.click();
  await d.wait(async () => !(await stop.isEnabled()), 30000);
  await text(d, 'Turn stopped.');
  assert.deepEqual(await alerts(d), [], 'the interrupt was refused');
  const shown = await pageText(d);
  assert.ok(!shown.includes('Turn failed'), `a stop is shown as a failure:\n${shown}`);
  await stillRunning(d, 'after a Grok interrupt');
  // And resuming after an interrupt keeps it open too.
  await (await byRole(d, 'button', 'Interrupt and resume')).click();
  await stillRunning(d, 'after a Grok interrupt and resume');
  await box.sendKeys('hello again', Key.ENTER);
  await text(d, 'reçu : hello again');
  await shot(d, 'chat-grok-stopped');

  // A turn that ends while the person looks elsewhere is said finished and not looked at, by
  // the core after a reload too; none reads as still working.
  const termId = (await invoke(d, 'chat_session_snapshot')).find((r) => r.provider === 'grok').term_id;
  await (await byRole(d, 'link', 'Office')).click();
  await byRole(d, 'link', 'Grokky: idle');
  await invoke(d, 'chat_send_user_text', { termId, text: 'while away' });
  await byRole(d, 'link', 'Grokky: finished, not looked at yet');
  await d.navigate().refresh();
  await byRole(d, 'link', 'Grokky: finished, not looked at yet');
  await shot(d, 'office-grok-unseen');
  await (await byRole(d, 'link', 'Grokky: finished, not looked at yet')).click();
  await text(d, 'reçu : while away');
  await d.wait(async () => !(await (await byRole(d, 'button', 'Interrupt')).isEnabled()), 10000);
  await (await byRole(d, 'link', 'Office')).click();
  await byRole(d, 'link', 'Grokky: idle');
});

test('a Codex turn interrupted is shown as stopped, and the chat goes on', async (t) => {
  const w = await openWindow({ programs: { codex: process.env.FAKE_CODEX_BIN }, env: { FAKE_CODEX_TURN: 'interruptible' } });
  t.after(() => w.close(t));
  const d = w.driver;
  const proj = folder(w.scratch, 'codexing');
  await invoke(d, 'add_project', { path: proj });
  await d.navigate().refresh();
  await newChat(d, { engine: 'Codex', codexModel: 'gpt-test', label: 'Codexy' });
  const box = await byRole(d, 'textbox', 'Message');
  await box.sendKeys('Salut', Key.ENTER);
  await text(d, 'bonjour');
  const stop = await byRole(d, 'button', 'Interrupt');
  await d.wait(async () => stop.isEnabled(), 30000);
  await watchEnded(d);
  await stop.click();
  await text(d, 'Turn stopped');
  assert.deepEqual(await alerts(d), [], 'the interrupt was refused');
  const shown = await pageText(d);
  assert.ok(!shown.includes('Turn failed'), `a stop is shown as a failure:\n${shown}`);
  await stillRunning(d, 'after a Codex interrupt');
  await shot(d, 'chat-codex-stopped');
});

test('a Codex turn that completes says done', async (t) => {
  const w = await openWindow({ programs: { codex: process.env.FAKE_CODEX_BIN } });
  t.after(() => w.close(t));
  const d = w.driver;
  const proj = folder(w.scratch, 'codexdone');
  await invoke(d, 'add_project', { path: proj });
  await d.navigate().refresh();
  await newChat(d, { engine: 'Codex', codexModel: 'gpt-test', label: 'Codex done' });
  await (await byRole(d, 'textbox', 'Message')).sendKeys('Salut', Key.ENTER);
  await text(d, 'Turn done');
  const shown = await pageText(d);
  assert.ok(!shown.includes('Turn failed'), `a completed turn is shown as failed:\n${shown}`);
  await shot(d, 'chat-codex-done');
});

test('a rewind asks first, keeps the history on screen and says what it cut', async (t) => {
  const w = await openWindow();
  t.after(() => w.close(t));
  const d = w.driver;
  const proj = folder(w.scratch, 'rewound');
  await invoke(d, 'add_project', { path: proj });
  transcript(w.home, proj, 's-rewind', [
    { type: 'user', uuid: 'u-1', message: { role: 'user', content: 'First question' } },
    { type: 'assistant', uuid: 'a-1', message: { role: 'assistant', content: [{ type: 'text', text: 'First answer.' }] } },
    { type: 'user', uuid: 'u-2', message: { role: 'user', content: 'Second question' } },
    { type: 'assistant', uuid: 'a-2', message: { role: 'assistant', content: [{ type: 'text', text: 'Second answer.' }] } },
  ]);
  await d.navigate().refresh();
  await (await byRole(d, 'link', 'Conversations')).click();
  await (await byRole(d, 'link', 'First question')).click();
  await text(d, 'Second answer.');
  await (await byRole(d, 'button', 'Rewind')).click();
  await byRole(d, 'group', 'Rewind this conversation?');
  // Nothing is cut until it is confirmed.
  await (await byRole(d, 'button', 'Cancel')).click();
  await text(d, 'Second answer.');
  await (await byRole(d, 'button', 'Rewind')).click();
  await (await byRole(d, 'button', 'Rewind now')).click();
  await text(d, 'The last turn was cut: 2 of 4 messages removed.');
  const rows = await d.executeScript(`return document.querySelector('[role=log]').textContent`);
  assert.ok(rows.includes('First answer.') && !rows.includes('Second answer.'), `the history after the rewind: ${rows}`);
  // The rows read again sit one under the other, none over another.
  await pause(300);
  const boxes = await d.executeScript(
    `return [...document.querySelectorAll('[role=log] [data-key]')].map((e) => { const r = e.getBoundingClientRect(); return [r.top, r.bottom]; }).sort((a, b) => a[0] - b[0])`,
  );
  for (let i = 1; i < boxes.length; i++) assert.ok(boxes[i][0] >= boxes[i - 1][1] - 1, `rows overlap: ${JSON.stringify(boxes)}`);
  await shot(d, 'conversation-rewound');
});

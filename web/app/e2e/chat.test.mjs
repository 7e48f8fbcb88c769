// A chat end to end: opened from the page with the stand-in claude, a message sent, the answer
// streamed in, two permission asks answered both ways, the turn interrupted, the conversation found
// again in the history and resumed; then the usage view.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { Key } from 'selenium-webdriver';
import { byRole, folder, gone, invoke, newChatRead, openWindow, shot, text } from './window.mjs';

const out = (v) => `out ${JSON.stringify(v)}`;
const init = (session) => out({ type: 'system', subtype: 'init', session_id: session, model: 'claude-sonnet-4-5', tools: [] });
const delta = (t) => out({ type: 'stream_event', event: { type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: t } } });
const ask = (id, tool, command) =>
  out({ type: 'control_request', request_id: id, request: { subtype: 'can_use_tool', tool_name: tool, input: { command }, tool_use_id: `tu-${id}` } });
const answer = out({
  type: 'assistant',
  message: { id: 'm1', role: 'assistant', content: [{ type: 'text', text: 'Bonjour **toi**.\n\n```ts\nconst x = 1;\n```\n\n<img src=x onerror="document.title=1">' },
    { type: 'tool_use', id: 'tu-r-1', name: 'Bash', input: { command: 'make test' } }], usage: { input_tokens: 40, output_tokens: 9 } },
});
const toolDone = out({ type: 'user', message: { role: 'user', content: [{ type: 'tool_result', tool_use_id: 'tu-r-1', content: 'all tests passed' }] } });
const done = out({ type: 'result', subtype: 'success', is_error: false, duration_ms: 1500, total_cost_usd: 0.0021, result: 'ok' });

// Claude Code's transcript of the conversation, where the history view looks for it.
function transcript(home, cwd, session, lines) {
  const dir = join(home, '.claude', 'projects', cwd.replace(/[^a-zA-Z0-9]/g, '-'));
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, `${session}.jsonl`), lines.map((l) => JSON.stringify({ sessionId: session, cwd, ...l })).join('\n') + '\n');
}

test('a person opens a chat, follows the answer, answers permission asks, interrupts and resumes it from the history', async (t) => {
  const w = await openWindow();
  t.after(() => w.close());
  const d = w.driver;

  const proj = folder(w.scratch, 'gamma', [
    'ignore-sigint',
    init('s-chat'),
    'read',
    delta('Bon'),
    delta('jour'),
    'sleep 300',
    answer,
    ask('r-1', 'Bash', 'make test'),
    'await r-1 allow',
    toolDone,
    ask('r-2', 'Bash', 'rm -rf build'),
    'await r-2 deny',
    done,
    'read',
    'interrupted',
    'hang',
  ]);
  await invoke(d, 'add_project', { path: proj });
  await d.navigate().refresh();

  await (await byRole(d, 'link', 'New chat')).click();
  await byRole(d, 'heading', 'New chat');
  await byRole(d, 'group', 'Engine');
  const name = await byRole(d, 'textbox', 'Tab name');
  await name.sendKeys('Greet');
  await newChatRead(d);
  await (await byRole(d, 'button', 'Open chat')).click();

  await byRole(d, 'heading', 'Greet');
  await text(d, 'Session started with claude-sonnet-4-5.');
  const box = await byRole(d, 'textbox', 'Message');
  await box.sendKeys('Dis bonjour', Key.ENTER);
  await text(d, 'Dis bonjour');
  // The whole message replaces what streamed; its raw HTML stays text.
  await text(d, 'Bonjour toi.');
  const bold = await d.executeScript(`return [...document.querySelectorAll('[role=log] strong')].map((e) => e.textContent)`);
  assert.ok(bold.includes('toi'), `bold text rendered: ${JSON.stringify(bold)}`);
  assert.equal(await d.executeScript(`return document.querySelectorAll('[role=log] img').length`), 0);
  const shown = await d.executeScript(`return document.querySelector('[role=log]').textContent`);
  assert.ok(shown.includes('<img src=x onerror="document.title=1">'), 'raw HTML of the model is shown as text');

  await byRole(d, 'group', 'Permission asked: Bash');
  await text(d, 'waiting for your permission: Bash');
  await shot(d, 'chat-permission');
  await (await byRole(d, 'button', 'Allow')).click();
  await text(d, 'all tests passed', 30000);
  // The answered ask leaves with its buttons: the cursor goes back to the message box.
  assert.equal(await d.executeScript(`return document.activeElement?.getAttribute('aria-label')`), 'Message');
  await byRole(d, 'group', 'Permission asked: Bash');
  await text(d, 'rm -rf build');
  await (await byRole(d, 'button', 'Deny')).click();
  await text(d, 'Turn done');
  await gone(d, 'group', 'Permission asked: Bash');
  await shot(d, 'chat');

  // A second message keeps the turn open: it is interrupted, and the session goes on.
  await box.sendKeys('Encore', Key.ENTER);
  const stop = await byRole(d, 'button', 'Interrupt');
  await d.wait(async () => (await stop.isEnabled()), 10000);
  await stop.click();
  const notices = await d.executeScript(`return document.querySelector('[role=alert]')?.textContent ?? ''`);
  assert.equal(notices, '', `the interrupt was refused: ${notices}`);

  // The conversation, as its transcript keeps it, is found in the history and resumed.
  transcript(w.home, proj, 's-chat', [
    { type: 'user', uuid: 'u-1', message: { role: 'user', content: 'Dis bonjour' } },
    { type: 'assistant', uuid: 'u-2', message: { role: 'assistant', model: 'claude-sonnet-4-5', content: [{ type: 'text', text: 'Bonjour toi.' }] } },
  ]);
  await (await byRole(d, 'button', 'Kill')).click();
  // Killing is asked once more: nothing ends until it is confirmed.
  await byRole(d, 'group', 'Kill this session?');
  assert.ok(!(await d.executeScript('return document.body.innerText')).includes('This session has ended'));
  await (await byRole(d, 'button', 'Kill now')).click();
  await text(d, 'This session has ended');
  await (await byRole(d, 'link', 'Conversations')).click();
  await byRole(d, 'heading', 'Conversations');
  const resume = await byRole(d, 'button', 'Resume Greet');
  await shot(d, 'conversations');
  await (await byRole(d, 'link', 'Greet')).click();
  await byRole(d, 'heading', 'Greet');
  await text(d, 'Dis bonjour');
  await byRole(d, 'button', 'Fork from here');
  await shot(d, 'conversation');
  await (await byRole(d, 'button', 'Resume in a chat')).click();
  await byRole(d, 'toolbar', 'Chat controls');
  await text(d, 'Session started with claude-sonnet-4-5.');
  await text(d, 'Bonjour toi.');
  const spawned = await invoke(d, 'chat_session_snapshot');
  assert.ok(spawned.some((r) => r.session_id === 's-chat' && r.process_alive), 'the conversation runs again');
  void resume;

  await (await byRole(d, 'link', 'Usage')).click();
  await byRole(d, 'heading', 'Usage');
  await byRole(d, 'heading', 'Engine updates');
  await byRole(d, 'button', 'Check claude for an update');
  await shot(d, 'usage');

  await (await byRole(d, 'link', 'Office')).click();
  await byRole(d, 'link', /^Greet: /);
  await shot(d, 'office-chat');
});

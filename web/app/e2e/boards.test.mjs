// Report cards and the project's board with a chat opened after the page loaded: a bar widget
// drawn at its size, the card's and the board's buttons shown as the person's messages in that
// chat, the HTML dashboard shown in a frame that runs none of its scripts and edited in place,
// where the sessions write both boards; and a chat's sub-agents watched once, a finished one
// keeping its steps when its chat is shown again.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { By, Key, until as driverUntil } from 'selenium-webdriver';

const untilVisible = (el) => driverUntil.elementIsVisible(el);
import { byRole, folder, invoke, openChat, openWindow, shot, text, until } from './window.mjs';

const BOUND = { timeout: 300000 };
const SESSION = 's-board';

// The person's own message in a chat, as the conversation draws it.
const mine = (words) => By.xpath(`//*[@role='article' and @aria-label='You' and contains(., ${JSON.stringify(words)})]`);

// A project of its own, active, and a chat opened in it from the page with the stand-in
// answering each message; the chat's terminal id.
async function chatIn(w, name, tab) {
  const d = w.driver;
  const proj = folder(w.scratch, name, ['serve']);
  const project = await invoke(d, 'add_project', { path: proj });
  await invoke(d, 'switch_project', { id: project.id });
  await d.navigate().refresh();
  await openChat(d, tab);
  const term = await until('the chat address', async () => /#\/chat\/([^/?]+)/.exec(await d.getCurrentUrl())?.[1] ?? null);
  return { proj, project, term };
}

test("the board's and a card's buttons reach a chat opened since the page loaded, and the HTML board is shown sandboxed", BOUND, async (t) => {
  const w = await openWindow({ env: { FAKE_CLAUDE_SESSION: SESSION } });
  t.after(() => w.close());
  const d = w.driver;
  const data = join(w.home, '.kestrune');

  // The chat is opened here, after the page loaded. It has said nothing yet: its conversation
  // has no id, and no tab.
  const { project, term } = await chatIn(w, 'eta', 'Board chat');

  mkdirSync(join(data, 'reports'), { recursive: true });
  writeFileSync(join(data, 'reports', `${term}.json`), JSON.stringify({
    headline: 'Coverage up', status: 'working', metrics: [], blockers: [], next: [],
    actions: [{ label: 'Run the benchmark', prompt: 'make bench' }],
    widgets: [{ type: 'bar', label: 'Coverage', unit: '%', bars: [{ label: 'core', value: 80 }, { label: 'page', value: 40 }] }, { type: 'gauge', label: 'Charge' }],
    reported_ms: Date.now(), project_id: project.id, session_id: SESSION,
  }));
  const board = join(data, 'projects', project.id);
  mkdirSync(board, { recursive: true });
  writeFileSync(join(board, 'dashboard.json'), JSON.stringify({ title: 'Release 3.0', widgets: [{ type: 'actions', label: 'Do', buttons: [{ label: 'Ship it', prompt: 'ship the release' }] }] }));
  writeFileSync(join(board, 'dashboard.html'), '<h1>Board of the agents</h1><script>parent.document.title = "pwned"; document.title = "pwned";</script>');

  await (await byRole(d, 'link', 'Workspace')).click();
  await byRole(d, 'heading', 'Coverage up');
  // The card names its chat, not its terminal's id.
  await d.wait(async () => (await d.findElements(By.css('article[aria-label="Report of Board chat"]'))).length === 1, 30000);
  // The bar widget is drawn whole, its two bars in it, not as a strip.
  const bar = await byRole(d, 'group', 'Coverage');
  const size = await bar.getRect();
  assert.ok(size.height > 40, `the bar widget is ${size.height} px high`);
  const fills = await Promise.all((await bar.findElements(By.css('li > span:nth-child(2)'))).map(async (e) => (await e.getRect()).width));
  assert.equal(fills.length, 2);
  assert.ok(fills[0] > 20 && Math.abs(fills[1] - fills[0] / 2) <= 2, `bars drawn ${fills.join(' and ')} px wide`);
  await text(d, '80%');
  // A widget of a type the page does not draw says so in words, in the card's French.
  const gauge = await byRole(d, 'group', 'Charge');
  assert.match(await gauge.getText(), /^Charge\s+Type de widget inconnu : « gauge » — rien à afficher\.$/);

  // The board's button types into the one chat of the project, opened since the page loaded,
  // once its prompt has been shown.
  await byRole(d, 'heading', 'Release 3.0');
  await (await byRole(d, 'button', 'Ship it')).click();
  assert.match(await (await byRole(d, 'group', 'The prompt to send')).getText(), /This goes to Board chat as your message:\s+ship the release/);
  await (await byRole(d, 'button', 'Send this prompt')).click();
  await text(d, 'Sent to Board chat.');
  await (await byRole(d, 'button', 'Run the benchmark')).click();
  assert.match(await (await byRole(d, 'group', 'The prompt to send')).getText(), /make bench/);
  await (await byRole(d, 'button', 'Send this prompt')).click();

  // The HTML board: shown, its script never run.
  const frame = await d.findElement(By.css('iframe[title="HTML dashboard"]'));
  assert.equal(await frame.getAttribute('sandbox'), '');
  assert.match(await frame.getAttribute('srcdoc'), /Board of the agents/);
  await d.switchTo().frame(frame);
  assert.equal(await (await d.findElement(By.css('h1'))).getText(), 'Board of the agents');
  await d.switchTo().defaultContent();
  assert.notEqual(await d.getTitle(), 'pwned');
  await text(d, `The sessions write the board at ${join(board, 'dashboard.json')} and the HTML page at ${join(board, 'dashboard.html')}.`);
  await shot(d, 'boards-overview');

  await (await byRole(d, 'button', 'Edit the HTML dashboard')).click();
  const source = await byRole(d, 'textbox', 'HTML of the dashboard');
  await source.clear();
  await source.sendKeys('<p>Edited by the owner</p>');
  await (await byRole(d, 'button', 'Save the HTML dashboard')).click();
  await until('the page written', () => readFileSync(join(board, 'dashboard.html'), 'utf8') === '<p>Edited by the owner</p>');
  assert.equal(await invoke(d, 'read_session_dashboard', { projectId: project.id, sessionId: 'any' }), '<p>Edited by the owner</p>');
  await until('the edited page shown', async () => /Edited by the owner/.test(await d.findElement(By.css('iframe[title="HTML dashboard"]')).getAttribute('srcdoc')));

  // Both prompts are the person's messages in the chat, each answered by the session.
  await d.executeScript('location.hash = arguments[0]', `#/chat/${term}`);
  await until('the chat to report its session', async () =>
    (await invoke(d, 'chat_session_snapshot')).some((r) => r.term_id === term && r.session_id === SESSION));
  await d.findElement(mine('ship the release'));
  await until('both prompts shown as the person’s', async () => (await d.findElements(mine('make bench'))).length === 1);
  await text(d, 'reçu : ship the release');
  await text(d, 'reçu : make bench');
  await shot(d, 'boards-chat');
});

// A board's button shows its prompt before it goes, and a prompt the Claude terminal would run as
// its own command is refused by the core, with words the page shows.
test("a board's button types text for the model into a Claude terminal, never one of its commands", BOUND, async (t) => {
  const w = await openWindow({ env: { SHELL: '/bin/sh' } });
  t.after(() => w.close(t));
  const d = w.driver;
  const proj = folder(w.scratch, 'theta');
  const project = await invoke(d, 'add_project', { path: proj });
  await invoke(d, 'switch_project', { id: project.id });
  await d.navigate().refresh();
  await (await byRole(d, 'link', 'Tabs')).click();
  await (await byRole(d, 'button', 'New Claude terminal')).click();
  await byRole(d, 'tab', /^Claude terminal 1/);
  const board = join(w.home, '.kestrune', 'projects', project.id);
  mkdirSync(board, { recursive: true });
  writeFileSync(join(board, 'dashboard.json'), JSON.stringify({
    title: 'Ops', widgets: [{ type: 'actions', label: 'Do', buttons: [
      { label: 'Clean up', prompt: '!touch pwned' },
      { label: 'Review', prompt: 'Review the last commit' },
    ] }],
  }));
  await (await byRole(d, 'link', 'Workspace')).click();
  await byRole(d, 'heading', 'Ops');

  await (await byRole(d, 'button', 'Clean up')).click();
  const check = await byRole(d, 'group', 'The prompt to send');
  assert.match(await check.getText(), /This goes to Claude terminal 1 as your message:\s+!touch pwned/);
  await d.wait(untilVisible(check), 5000);
  await shot(d, 'boards-prompt-check');
  await (await byRole(d, 'button', 'Send this prompt')).click();
  await text(d, 'which the Claude terminal runs as a shell command: it was not sent.');
  const said = await d.executeScript(`return [...document.querySelectorAll('[role=status]')].map((e) => e.textContent.trim())`);
  assert.ok(said.includes('The prompt starts with "!", which the Claude terminal runs as a shell command: it was not sent.'), said.join(' | '));
  await shot(d, 'boards-prompt-refused');

  await (await byRole(d, 'button', 'Review')).click();
  await (await byRole(d, 'button', 'Send this prompt')).click();
  await text(d, 'Sent to Claude terminal 1.');
  assert.ok(!existsSync(join(proj, 'pwned')));
});

test("a chat's sub-agents are watched once, and a finished one keeps its steps", BOUND, async (t) => {
  const w = await openWindow({ env: { FAKE_CLAUDE_SESSION: SESSION } });
  t.after(() => w.close());
  const d = w.driver;

  const { proj, term } = await chatIn(w, 'theta', 'Helpers');
  // A turn, so that the chat knows its session.
  await (await byRole(d, 'textbox', 'Message')).sendKeys('go', Key.ENTER);
  await text(d, 'reçu : go');

  // Claude Code's sub-agent files beside the session's transcript.
  const dir = join(w.home, '.claude', 'projects', proj.replace(/[^a-zA-Z0-9]/g, '-'), SESSION, 'subagents');
  mkdirSync(dir, { recursive: true });
  const meta = (finished) => writeFileSync(join(dir, 'agent-a1.meta.json'), JSON.stringify({ toolUseId: 'tu1', description: 'Find the bug', agentType: 'general', finished }));
  meta(false);
  writeFileSync(join(dir, 'agent-a1.jsonl'), JSON.stringify({ type: 'assistant', message: { content: [{ type: 'tool_use', id: 't1', name: 'Read', input: { file_path: '/src/parser.c' } }] } }) + '\n');
  await text(d, 'Find the bug');
  await text(d, 'general · 1 step');
  // More turns redraw the chat: the watch stays the one armed.
  for (const words of ['one', 'two', 'three']) {
    await (await byRole(d, 'textbox', 'Message')).sendKeys(words, Key.ENTER);
    await text(d, `reçu : ${words}`);
  }
  meta(true);
  await text(d, 'finished');

  // Shown again after another view: the finished sub-agent's step is still there.
  await (await byRole(d, 'link', 'Workspace')).click();
  await byRole(d, 'heading', 'Workspace');
  await d.executeScript('location.hash = arguments[0]', `#/chat/${term}`);
  await text(d, 'Find the bug');
  // A watch armed again reads the finished transcript once more: the same one step, not two.
  await new Promise((r) => setTimeout(r, 2500));
  await text(d, 'general · 1 step');
  assert.equal((await d.findElements(By.xpath("//*[contains(normalize-space(.), 'general · 0 steps')]"))).length, 0);
  await shot(d, 'subagents-finished');

  const logs = join(w.home, '.kestrune', 'logs');
  const armed = await until('the log of the watch', () => {
    const lines = logLines(logs).filter((l) => l.includes('suivi armé') && l.includes(`subagents-${term}`));
    return lines.length > 0 ? lines : null;
  });
  assert.equal(armed.length, 1, armed.join('\n'));
});

test('a sub-agent finished before its watch saw it shows the steps it took, after a reload too', BOUND, async (t) => {
  const w = await openWindow({ env: { FAKE_CLAUDE_SESSION: SESSION } });
  t.after(() => w.close());
  const d = w.driver;
  const { proj, term } = await chatIn(w, 'iota', 'Quick');
  await (await byRole(d, 'textbox', 'Message')).sendKeys('go', Key.ENTER);
  await text(d, 'reçu : go');

  // A fast sub-agent: its two steps written and its end told before the next look.
  const dir = join(w.home, '.claude', 'projects', proj.replace(/[^a-zA-Z0-9]/g, '-'), SESSION, 'subagents');
  mkdirSync(dir, { recursive: true });
  const line = (type, content) => JSON.stringify({ type, message: { content: [content] } });
  writeFileSync(join(dir, 'agent-q1.jsonl'), [
    line('assistant', { type: 'tool_use', id: 't1', name: 'Grep', input: { pattern: 'TODO' } }),
    line('user', { type: 'tool_result', tool_use_id: 't1' }),
  ].join('\n') + '\n');
  writeFileSync(join(dir, 'agent-q1.meta.json'), JSON.stringify({ toolUseId: 'tu1', description: 'Count the TODOs', agentType: 'explore', finished: true }));
  await text(d, 'Count the TODOs');
  await text(d, 'explore · 2 steps');

  // A reload watches anew, and reads the finished sub-agent from its transcript once.
  await d.navigate().refresh();
  await d.executeScript('location.hash = arguments[0]', `#/chat/${term}`);
  await text(d, 'Count the TODOs', 30000);
  await text(d, 'explore · 2 steps');
  assert.equal((await d.findElements(By.xpath("//*[contains(normalize-space(.), 'explore · 0 steps')]"))).length, 0);
  await shot(d, 'subagents-reloaded');
});

// Every line of the app's log files.
function logLines(dir) {
  let names = [];
  try {
    names = readdirSync(dir);
  } catch {
    return [];
  }
  return names.flatMap((n) => readFileSync(join(dir, n), 'utf8').split('\n'));
}

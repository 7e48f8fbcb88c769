// The look the settings ask for, the task count in the title bar, the board's buttons typing into
// a session, and a terminal moved to a window of its own and back.
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { byRole, folder, invoke, openWindow, screen, section, select, shot, text, until } from './window.mjs';

const BOUND = { timeout: 240000 };
const init = (session) => `out {"type":"system","subtype":"init","session_id":"${session}","model":"claude-sonnet-4-5","tools":[]}`;
const done = 'out {"type":"result","subtype":"success","is_error":false,"duration_ms":10,"total_cost_usd":0,"result":"ok"}';

async function choose(sel, words) {
  await (await sel.findElement(By.xpath(`./option[normalize-space(.)=${JSON.stringify(words)}]`))).click();
}

const look = (d) =>
  d.executeScript(`const root = document.documentElement;
    const button = document.querySelector('button');
    return { theme: root.dataset.theme, box: root.dataset.box, bg: getComputedStyle(document.body).backgroundColor,
      radius: button ? getComputedStyle(button).borderTopLeftRadius : null };`);

test('the settings change the look, the title bar counts the tasks, and the board types into a chat', BOUND, async (t) => {
  const scratch = mkdtempSync(join(tmpdir(), 'kestrune-e2e-look-'));
  t.after(() => rmSync(scratch, { recursive: true, force: true }));
  const stdin = join(scratch, 'stdin');
  const w = await openWindow({ env: { FAKE_CLAUDE_STDIN: stdin } });
  t.after(() => w.close());
  const d = w.driver;
  const data = join(w.home, '.kestrune');

  const proj = folder(w.scratch, 'zeta', [init('s-board'), 'read', done, 'read', done, 'hang']);
  const project = await invoke(d, 'add_project', { path: proj });
  await invoke(d, 'switch_project', { id: project.id });
  await invoke(d, 'chat_spawn', { args: { cwd: proj } });
  await until('the chat to report its session', async () => (await invoke(d, 'chat_session_snapshot')).some((r) => r.session_id === 's-board'));
  await invoke(d, 'save_sessions', { projectId: project.id, sessions: [{ session_id: 's-board', label: 'Planning', cwd: proj,
    skip_permissions: false, created_at_ms: Date.now(), font_size: null, font_family: null, line_height: null, notes: null, model: null }] });
  await d.navigate().refresh();

  // Theme and box style: chosen in the settings, applied at once and again at the next start.
  await (await byRole(d, 'link', 'Workspace')).click();
  await section(d, 'Settings');
  const before = await look(d);
  assert.equal(before.theme, 'system');
  assert.equal(before.radius, '6px');
  await choose(await select(d, 'Theme'), 'dark');
  await choose(await select(d, 'Box style'), 'square');
  await (await byRole(d, 'button', 'Save settings')).click();
  await text(d, 'Settings saved.');
  const config = JSON.parse(readFileSync(join(data, 'config.json'), 'utf8'));
  assert.deepEqual([config.theme_id, config.box_style], ['dark', 'square']);
  const after = await until('the dark, square look', async () => {
    const l = await look(d);
    return l.theme === 'dark' && l.radius === '0px' ? l : null;
  });
  assert.equal(after.bg, 'rgb(23, 25, 28)');
  await shot(d, 'settings-dark-square');
  await d.navigate().refresh();
  await until('the look kept at start', async () => (await look(d)).theme === 'dark');

  // The title bar counts the project's tasks, and follows an agent's change of the list.
  const tasks = join(data, 'projects', project.id, 'tasks.json');
  writeFileSync(tasks, JSON.stringify({ tasks: [
    { id: 'a', text: 'Parser', status: 'completed' }, { id: 'b', text: 'Docs', status: 'in_progress' }, { id: 'c', text: 'Release', status: 'pending' },
  ] }));
  await byRole(d, 'link', 'Tasks of this project: 2 open, 1 of 3 done');
  const doc = JSON.parse(readFileSync(tasks, 'utf8'));
  doc.tasks[1].status = 'completed';
  writeFileSync(tasks, JSON.stringify(doc));
  const count = await byRole(d, 'link', 'Tasks of this project: 1 open, 2 of 3 done');
  await count.click();
  await byRole(d, 'heading', 'Tasks');

  // The board's buttons: the project's running chat is offered, and a click types the prompt into it.
  writeFileSync(join(data, 'projects', project.id, 'dashboard.json'), JSON.stringify({ title: 'Sprint 4', widgets: [
    { type: 'stat', label: 'Open bugs', value: '3', tone: 'warn' },
    { type: 'actions', label: 'Actions', buttons: [{ label: 'Relancer les tests', prompt: 'Relance la suite de tests.' }] },
  ] }));
  await (await byRole(d, 'link', 'Overview')).click();
  await byRole(d, 'heading', 'Sprint 4');
  const target = await select(d, "Session for the board's buttons");
  assert.equal(await target.getAttribute('value'), 's-board');
  await (await byRole(d, 'button', 'Relancer les tests')).click();
  await text(d, 'Relance la suite de tests.');
  await (await byRole(d, 'button', 'Send this prompt')).click();
  await text(d, 'Sent to Planning.');
  await until('the prompt on the chat input', async () => readFileSync(stdin, 'utf8').includes('Relance la suite de tests.'));
  await shot(d, 'board-actions');

  // What is typed in the chat's tab and not sent yet is kept as the chat's draft.
  await (await byRole(d, 'link', 'Tabs')).click();
  await (await byRole(d, 'tab', /^Planning/)).click();
  await (await byRole(d, 'textbox', 'Message')).sendKeys('pas encore envoyé');
  await until('the chat draft kept', async () => (await invoke(d, 'file_draft_list')).some((x) => x.text === 'pas encore envoyé'));
});

async function typeInto(d, name, line) {
  const pane = await byRole(d, 'region', `Terminal: ${name}`);
  await (await pane.findElement(By.css('.xterm-screen'))).click();
  await d.actions().sendKeys(line, Key.ENTER).perform();
}

test('a terminal moves to a window of its own, is used there, and comes back', BOUND, async (t) => {
  const w = await openWindow({ env: { SHELL: '/bin/sh' } });
  t.after(() => w.close());
  const d = w.driver;
  const proj = folder(w.scratch, 'eta');
  await invoke(d, 'add_project', { path: proj });
  await d.navigate().refresh();
  await (await byRole(d, 'link', 'Tabs')).click();
  await (await byRole(d, 'button', 'New terminal')).click();
  await byRole(d, 'tab', /^Terminal 1/);
  await typeInto(d, 'Terminal 1', 'echo before-$((20+1))');
  await until('the first echo', async () => /before-21/.test((await screen(d, 'Terminal 1')) ?? ''));

  const main = await d.getWindowHandle();
  const secondWindow = () => until('the second window', async () => (await d.getAllWindowHandles()).find((h) => h !== main));
  await (await byRole(d, 'button', 'Open Terminal 1 in its own window')).click();
  await text(d, 'Terminal 1 is shown in its own window.');

  // The second window: the history first, then the live terminal, typed to there.
  await d.switchTo().window(await secondWindow());
  await until('the history in the second window', async () => /before-21/.test((await screen(d, 'Terminal 1')) ?? ''));
  assert.equal(await d.getTitle(), 'Terminal 1');
  await typeInto(d, 'Terminal 1', 'echo alone-$((30+3))');
  await until('the echo in the second window', async () => /alone-33/.test((await screen(d, 'Terminal 1')) ?? ''));
  await shot(d, 'secondary-window');

  // From the main window it is focused; the pane there says where the terminal is.
  await d.switchTo().window(main);
  await (await byRole(d, 'button', 'Focus the window of Terminal 1')).click();
  await byRole(d, 'button', 'Bring Terminal 1 back here');
  await shot(d, 'secondary-main-away');

  // Closed from its own window: the app says it is gone, and the pane is drawn here again.
  await d.switchTo().window(await secondWindow());
  // The click closes the window it is made in: the driver may find no window to answer from.
  await (await byRole(d, 'button', 'Back to the main window')).click().catch((e) => {
    if (e?.name !== 'NoSuchWindowError') throw e;
  });
  await d.switchTo().window(main);
  await byRole(d, 'button', 'Open Terminal 1 in its own window');
  assert.deepEqual(await d.getAllWindowHandles(), [main]);
  await until('the output typed there, here', async () => /alone-33/.test((await screen(d, 'Terminal 1')) ?? ''));
  await shot(d, 'secondary-back');

  // Opened again, and brought back from the main window.
  await (await byRole(d, 'button', 'Open Terminal 1 in its own window')).click();
  await secondWindow();
  await (await byRole(d, 'button', 'Bring Terminal 1 back here')).click();
  await byRole(d, 'button', 'Open Terminal 1 in its own window');
  await until('the second window gone', async () => (await d.getAllWindowHandles()).length === 1);
  await typeInto(d, 'Terminal 1', 'echo home-$((40+4))');
  await until('the echo back here', async () => /home-44/.test((await screen(d, 'Terminal 1')) ?? ''));
  assert.equal(await invoke(d, 'focus_secondary_window', { termId: 'nothing' }), 'gone');
});

// The window end to end: the real core behind the page, the stand-in claude for its chats.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { test } from 'node:test';
import { Key } from 'selenium-webdriver';
import { byRole, folder, gone, invoke, openWindow, shot, text, until } from './window.mjs';

const init = (session) => `out {"type":"system","subtype":"init","session_id":"${session}","model":"claude-sonnet-4-5","tools":[]}`;
const ask =
  'out {"type":"control_request","request_id":"r-1","request":{"subtype":"can_use_tool","tool_name":"Bash",' +
  '"input":{"command":"make test"},"tool_use_id":"tu-1"}}';

// Well inside ctest's limit, so that a hang still closes the window, its driver and its daemon.
const BOUND = { timeout: 180000 };

test('a person adds, renames, removes and opens projects, and sees the sessions of one at their desks', BOUND, async (t) => {
  const w = await openWindow();
  t.after(() => w.close());
  const d = w.driver;

  await byRole(d, 'heading', 'Office');
  await text(d, 'No project is open');
  await shot(d, 'office-no-project');

  await (await byRole(d, 'link', 'Choose or add a project')).click();
  await byRole(d, 'heading', 'Projects');
  const alpha = folder(w.scratch, 'alpha');
  const beta = folder(w.scratch, 'beta');
  const box = await byRole(d, 'textbox', 'Folder path');
  await box.sendKeys(alpha, Key.ENTER);
  await byRole(d, 'button', 'Open alpha');
  await box.sendKeys(beta);
  await (await byRole(d, 'button', 'Add')).click();
  await byRole(d, 'button', 'Open beta');

  // A refused command is shown in its own words, until dismissed.
  await box.sendKeys(join(w.scratch, 'nowhere'), Key.ENTER);
  const dismiss = await byRole(d, 'button', /^Dismiss: cannot canonicalize .*nowhere/);
  const said = (await dismiss.getAttribute('aria-label')).trim();
  await shot(d, 'projects');
  await dismiss.click();
  await gone(d, 'button', said);

  await (await byRole(d, 'button', 'Rename beta')).click();
  const name = await byRole(d, 'textbox', 'New name of beta');
  await name.clear();
  await name.sendKeys('Beta renamed', Key.ENTER);
  await (await byRole(d, 'button', 'Remove Beta renamed')).click();
  await (await byRole(d, 'button', 'Remove')).click();
  await gone(d, 'button', 'Open Beta renamed');
  const listed = await invoke(d, 'list_projects');
  assert.deepEqual(listed.projects.map((p) => p.name), ['alpha']);

  await (await byRole(d, 'button', 'Open alpha')).click();
  await (await byRole(d, 'link', 'Office')).click();
  await byRole(d, 'heading', 'alpha');
  await text(d, 'No session is open in this project yet.');
  await byRole(d, 'link', 'Open a chat');
  await shot(d, 'office-empty');

  // Two chats of the stand-in claude in the project, kept as its tabs, as the chat views do.
  const docs = folder(alpha, 'docs', [init('s-docs'), 'hang']);
  const fix = folder(alpha, 'fix', [init('s-fix'), ask, 'await r-1', 'hang']);
  const terms = [];
  for (const cwd of [docs, fix]) terms.push((await invoke(d, 'chat_spawn', { args: { cwd } })).term_id);
  await until('both sessions to report their id', async () => {
    const rows = await invoke(d, 'chat_session_snapshot');
    return terms.every((term) => rows.some((r) => r.term_id === term && r.session_id));
  });
  const tab = (session_id, label, cwd) => ({ session_id, label, cwd, skip_permissions: false, created_at_ms: Date.now(),
    font_size: null, font_family: null, line_height: null, notes: null, model: null });
  await invoke(d, 'save_sessions', { projectId: listed.projects[0].id,
    sessions: [tab('s-docs', 'Docs', docs), tab('s-fix', 'Fix the build', fix)] });
  await d.navigate().refresh();

  await byRole(d, 'link', 'Docs: idle');
  await byRole(d, 'link', 'Fix the build: waiting for your permission: Bash');
  await text(d, '1 waiting for you · 1 idle');
  await shot(d, 'office');

  // The tracker's events move the figure: the answer leaves the session idle.
  assert.equal(await invoke(d, 'chat_answer_permission', { termId: terms[1], requestId: 'r-1', decision: 'allow' }), null);
  await byRole(d, 'link', 'Fix the build: idle');
  await invoke(d, 'chat_kill', { termId: terms[0] });
  await byRole(d, 'link', /^Docs: ended/);
  await shot(d, 'office-after');

  // Every control is reached from the keyboard: the first Tab stops lead to the views.
  await d.executeScript('document.activeElement && document.activeElement.blur()');
  const names = [];
  for (let i = 0; i < 3; i++) {
    await d.actions().sendKeys(Key.TAB).perform();
    const focused = await d.switchTo().activeElement();
    names.push((await focused.getText()).trim());
  }
  assert.deepEqual(names, ['Office', 'Projects', 'New chat']);

  await (await byRole(d, 'link', 'Fix the build: idle')).click();
  await byRole(d, 'heading', 'Fix the build');
  await text(d, 'idle · claude · claude-sonnet-4-5');
  await byRole(d, 'textbox', 'Message');
  await shot(d, 'chat-from-office');
});

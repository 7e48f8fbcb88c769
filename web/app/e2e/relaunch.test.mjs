// The app quits while a chat waits for the person's permission; started again on the same home,
// as a person relaunches it, the chat's conversation says that the ask was dropped and that the
// turn ended there.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Key } from 'selenium-webdriver';
import { byRole, folder, invoke, openChat, openWindow, removeFolder, shot, text } from './window.mjs';

const SESSION = 's-relance';
const out = (v) => `out ${JSON.stringify(v)}`;
const use = { type: 'assistant', message: { id: 'm-1', role: 'assistant', content: [{ type: 'tool_use', id: 'tu-1', name: 'Bash', input: { command: 'make test' } }] } };

test('a permission left waiting when the app quits is said dropped after the relaunch', { timeout: 240000 }, async (t) => {
  let w = await openWindow();
  const scratch = w.scratch;
  let open = true;
  t.after(async () => {
    if (open) await w.close(t);
    removeFolder(scratch);
  });
  let d = w.driver;
  const proj = folder(scratch, 'relance', [
    'read',
    out({ type: 'system', subtype: 'init', session_id: SESSION, model: 'claude-sonnet-4-5', tools: [] }),
    out(use),
    out({ type: 'control_request', request_id: 'r-1', request: { subtype: 'can_use_tool', tool_name: 'Bash', input: { command: 'make test' }, tool_use_id: 'tu-1' } }),
    'hang',
  ]);
  await invoke(d, 'add_project', { path: proj });
  await d.navigate().refresh();
  await openChat(d, 'Attente');
  await (await byRole(d, 'textbox', 'Message')).sendKeys('Lance les tests', Key.ENTER);
  await byRole(d, 'button', 'Allow');
  // The conversation as the CLI keeps it: the tool asked for, no result.
  const dir = join(w.home, '.claude', 'projects', proj.replace(/[^a-zA-Z0-9]/g, '-'));
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, `${SESSION}.jsonl`), [
    { type: 'user', uuid: 'u-1', sessionId: SESSION, message: { role: 'user', content: 'Lance les tests' } },
    { ...use, uuid: 'u-2', sessionId: SESSION },
  ].map((l) => JSON.stringify(l)).join('\n') + '\n');
  await shot(d, 'relaunch-waiting');

  // The app quits with the ask unanswered, and starts again on the same home.
  await w.close(null, { keep: true });
  open = false;
  w = await openWindow({ again: scratch });
  open = true;
  d = w.driver;
  await (await byRole(d, 'link', 'Tabs')).click();
  await (await byRole(d, 'link', 'Open its conversation')).click();
  await text(d, 'Lance les tests');
  await text(d, 'Bash was still waiting (for your permission or its run) when the app closed: it was dropped, and the turn ended there.');
  // Its tool row says what became of it, not that it still runs.
  await text(d, '· dropped');
  assert.equal(await d.executeScript("return [...document.querySelectorAll('.tool summary')].some((s) => s.textContent.includes('running'))"), false);
  await shot(d, 'relaunch-dropped');
});

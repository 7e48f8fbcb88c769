// A chat nobody named gets the title a model writes for it, in its tab and its heading; a chat
// named by the person keeps that name.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { Key } from 'selenium-webdriver';
import { byRole, folder, invoke, newChatRead, openWindow, shot, text, until } from './window.mjs';

const BOUND = { timeout: 240000 };
const out = (v) => `out ${JSON.stringify(v)}`;

test('an unnamed chat is titled by a model, and the title reaches its tab', BOUND, async (t) => {
  // The one-shot title call answers a title; the chat plays its own steps, from its folder.
  const scratch = join(process.env.KESTRUNE_E2E_OUT ?? '/tmp', `titles-${process.pid}`);
  mkdirSync(scratch, { recursive: true });
  const oneShot = join(scratch, 'one-shot-scenario');
  writeFileSync(oneShot, 'out Parser fixes for the lexer\n');
  const w = await openWindow({ env: { FAKE_CLAUDE_SCENARIO: oneShot } });
  t.after(() => w.close());
  const d = w.driver;
  const session = '5b1e0c2a-7d3f-4e61-9a0b-2c4d6e8f0a1b';
  const proj = folder(w.scratch, 'mu', [
    out({ type: 'system', subtype: 'init', session_id: session, model: 'claude-sonnet-4-5', tools: [] }),
    'read',
    out({ type: 'assistant', message: { id: 'm1', role: 'assistant', content: [{ type: 'text', text: 'Done.' }] } }),
    out({ type: 'result', subtype: 'success', is_error: false, duration_ms: 10, total_cost_usd: 0, result: 'Done.' }),
    'hang',
  ]);
  await invoke(d, 'add_project', { path: proj });
  await d.navigate().refresh();

  await (await byRole(d, 'link', 'New chat')).click();
  await newChatRead(d);
  await (await byRole(d, 'button', 'Open chat')).click();
  const box = await byRole(d, 'textbox', 'Message');
  const { active_project_id: projectId } = await invoke(d, 'list_projects');
  const saved = await until('the chat’s tab', async () => (await invoke(d, 'load_sessions', { projectId })).find((s) => s.session_id === session));
  // No name was given: none is saved, so that the chat may be titled.
  assert.equal(saved.label, '');

  // Claude Code's transcript of the conversation, as it keeps it.
  const dir = join(w.home, '.claude', 'projects', proj.replace(/[^a-zA-Z0-9]/g, '-'));
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, `${session}.jsonl`), JSON.stringify({ type: 'user', message: { role: 'user', content: 'Fix the lexer so the parser tests pass' } }) + '\n');
  await box.sendKeys('Fix the lexer so the parser tests pass', Key.ENTER);
  await text(d, 'Done.');

  await byRole(d, 'heading', 'Parser fixes for the lexer');
  await (await byRole(d, 'link', 'Tabs')).click();
  await byRole(d, 'tab', /^Parser fixes for the lexer/);
  await shot(d, 'tabs-titled');
  // The title is the app's, not a name the person gave: the saved tab still has none.
  assert.equal((await invoke(d, 'load_sessions', { projectId })).find((s) => s.session_id === session).label, '');
});

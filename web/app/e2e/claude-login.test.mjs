// New chat with the real pinned CLI: the claude a chat runs and its login are the ones the app
// finds, and without a login the page opens a Claude terminal to log in.
import { existsSync } from 'node:fs';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { byRole, folder, invoke, openWindow, shot, text } from './window.mjs';

const cli = process.env.CLAUDE_CLI_BIN;
const skip = !cli || !existsSync(cli) ? 'the pinned claude is not installed' : false;

test('New chat names the claude and the login a chat will use', { skip }, async (t) => {
  const w = await openWindow({ claude: cli, env: { ANTHROPIC_API_KEY: 'sk-ant-test-factice', CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1' } });
  t.after(() => w.close());
  const d = w.driver;
  await invoke(d, 'add_project', { path: folder(w.scratch, 'alpha') });
  await d.navigate().refresh();
  await (await byRole(d, 'link', 'New chat')).click();
  const core = await invoke(d, 'claude_login_status');
  assert.deepEqual(core, { claude: `${w.scratch}/bin/claude`, logged_in: true, auth_method: 'api_key', detail: 'ANTHROPIC_API_KEY' });
  await text(d, `Claude: ${core.claude}`);
  // Said in words: an API key, where it comes from, and that it goes before any account chosen.
  await text(d, 'Runs on an API key from ANTHROPIC_API_KEY: Claude Code takes it before any account chosen below');
});

test('without a login, New chat offers a Claude terminal to log in', { skip }, async (t) => {
  const w = await openWindow({ claude: cli, env: { ANTHROPIC_API_KEY: '', CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1' } });
  t.after(() => w.close());
  const d = w.driver;
  const project = await invoke(d, 'add_project', { path: folder(w.scratch, 'beta') });
  await d.navigate().refresh();
  await (await byRole(d, 'link', 'New chat')).click();
  await text(d, 'Not logged in');
  assert.equal((await invoke(d, 'claude_login_status')).logged_in, false);
  await shot(d, 'claude-login');
  await (await byRole(d, 'button', 'Log in in a Claude terminal')).click();
  await d.wait(async () => (await d.getCurrentUrl()).endsWith('#/tabs'), 15000);
  // The core keeps the Claude terminal's tab: what the page opened is there.
  await d.wait(async () => (await invoke(d, 'load_sessions', { projectId: project.id })).length === 1, 15000);
});

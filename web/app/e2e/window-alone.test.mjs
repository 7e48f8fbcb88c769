// The window started by itself, as the README names it, with none of `make run`'s variables and no
// claude on PATH or in the usual places: it runs the pinned claude the checkout's commands installed.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { test } from 'node:test';
import { byRole, folder, invoke, openWindow, until } from './window.mjs';

const pinned = process.env.CLAUDE_CLI_BIN;

test('the window started alone finds the pinned claude', { timeout: 120000, skip: pinned && existsSync(pinned) ? false : 'the pinned claude is not installed' }, async (t) => {
  const w = await openWindow({ env: { PATH: '/usr/bin:/bin', KESTRUNE_CLAUDE_BIN: '', CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1' } });
  t.after(() => w.close(t));
  const d = w.driver;
  const project = await invoke(d, 'add_project', { path: folder(w.scratch, 'alone') });
  await invoke(d, 'switch_project', { id: project.id });
  await d.navigate().refresh();
  await (await byRole(d, 'link', 'New chat')).click();
  const login = await byRole(d, 'status', 'Claude login');
  const said = await until('the login check to name its claude', async () => {
    const words = await login.getText();
    return words.includes('claude') && !/checking|reading/i.test(words) ? words : null;
  });
  assert.ok(said.includes(pinned), said);
  assert.ok(!said.includes('No claude program found'), said);
});

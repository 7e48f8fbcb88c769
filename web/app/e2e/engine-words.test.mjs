// An engine that answers it has no login: New chat and Usage say what to do about it, beside its
// own words, and Usage asks no rate limits of an account that is not there.
import { test } from 'node:test';
import { By } from 'selenium-webdriver';
import { byRole, folder, invoke, openWindow, shot, text } from './window.mjs';

test('Codex signed in to no account: New chat and Usage say how to sign in', { timeout: 180000 }, async (t) => {
  // The stand-in codex's app-server reads no account.
  const w = await openWindow({ programs: { codex: process.env.FAKE_CODEX_BIN } });
  t.after(() => w.close());
  const d = w.driver;
  await invoke(d, 'add_project', { path: folder(w.scratch, 'words') });
  await d.navigate().refresh();

  await (await byRole(d, 'link', 'New chat')).click();
  await byRole(d, 'heading', 'New chat');
  await (await d.findElement(By.css('input[name=engine][value=codex]'))).click();
  await text(d, 'Codex is installed but signed in to no account. Sign in to Codex: run codex login in a terminal, then choose Codex again.');
  await shot(d, 'new-chat-codex-signed-out');

  await (await byRole(d, 'link', 'Usage')).click();
  await byRole(d, 'heading', 'Codex');
  await text(d, 'Codex is installed but signed in to no account. Sign in to Codex: run codex login in a terminal, then choose Codex again.');
});

// An engine that answers it has no login: New chat and Usage say what to do about it, beside its
// own words, and Usage asks no rate limits of an account that is not there. A Codex that does not
// start leaves the model picker saying so, with a way to ask again.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { By } from 'selenium-webdriver';
import { byRole, folder, invoke, openWindow, shot, text } from './window.mjs';

test('Codex signed in to no account: New chat and Usage say how to sign in', { timeout: 180000 }, async (t) => {
  // The stand-in codex's app-server reads no account.
  const w = await openWindow({ programs: { codex: process.env.FAKE_CODEX_BIN } });
  t.after(() => w.close(t));
  const d = w.driver;
  await invoke(d, 'add_project', { path: folder(w.scratch, 'words') });
  await d.navigate().refresh();

  await (await byRole(d, 'link', 'New chat')).click();
  await byRole(d, 'heading', 'New chat');
  // The engine choice stays under the pointer while Claude's login and the folder's trust come
  // in, and when another engine is chosen: a click aimed at Codex lands on Codex.
  const codex = await d.findElement(By.css('input[name=engine][value=codex]'));
  const place = async () => JSON.stringify(await d.executeScript('const r = arguments[0].getBoundingClientRect(); return [r.left, r.top]', codex));
  const shown = await place();
  await byRole(d, 'button', 'Log in in a Claude terminal');
  await byRole(d, 'region', 'Project trust');
  assert.equal(await place(), shown, 'the engine choice moved when Claude’s notes came in');
  await codex.click();
  await text(d, 'Codex is installed but signed in to no account. Sign in to Codex: run codex login in a terminal, then choose Codex again.');
  assert.equal(await place(), shown, 'the engine choice moved when Codex was chosen');
  await shot(d, 'new-chat-codex-signed-out');

  await (await byRole(d, 'link', 'Usage')).click();
  await byRole(d, 'heading', 'Codex');
  await text(d, 'Codex is installed but signed in to no account. Sign in to Codex: run codex login in a terminal, then choose Codex again.');
});

test('Codex that does not start: the model picker says the models could not be read and asks again', { timeout: 180000 }, async (t) => {
  // The stand-in codex's app-server ends before it answers the handshake.
  const dir = mkdtempSync(join(tmpdir(), 'kestrune-codex-script-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const script = join(dir, 'script');
  writeFileSync(script, 'exit 3\n');
  const w = await openWindow({ programs: { codex: process.env.FAKE_CODEX_BIN }, env: { FAKE_CODEX_SCRIPT: script } });
  t.after(() => w.close(t));
  const d = w.driver;
  await invoke(d, 'add_project', { path: folder(w.scratch, 'unstarted') });
  await d.navigate().refresh();

  await (await byRole(d, 'link', 'New chat')).click();
  await byRole(d, 'heading', 'New chat');
  await (await d.findElement(By.css('input[name=engine][value=codex]'))).click();
  const again = await byRole(d, 'button', 'Read the models again');
  await text(d, 'The models could not be read');
  // The core could not ask the account: the form says so, never that Codex is signed out.
  await text(d, 'Codex is installed, but its account could not be read: ');
  assert.equal((await d.findElements(By.xpath('//*[contains(., "signed in to no account")]'))).length, 0);
  await shot(d, 'new-chat-codex-models-not-read');
  // Asked again within the app-server's pause after a failed start: the pause is what is said.
  const alerts = () => d.executeScript(`return [...document.querySelectorAll('[role=alert]')].map((e) => e.textContent).join('\\n')`);
  const before = await alerts();
  await again.click();
  const after = await d.wait(async () => {
    const now = await alerts();
    return now !== before && now;
  }, 30000);
  assert.match(after, /app-server Codex : démarrage raté il y a \d+ s, nouvel essai dans \d+ s/);
  await byRole(d, 'button', 'Read the models again');
});

// The Claude account a person picks in New chat: the app has one choice for every chat, so the
// pick changes nothing until the chat is opened, and the page says what opening it changes.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { By } from 'selenium-webdriver';
import { byRole, folder, invoke, newChatRead, openWindow, removeFolder, shot, text, until } from './window.mjs';

const BOUND = { timeout: 240000 };

test('an account picked in New chat becomes the app’s only when the chat is opened', BOUND, async (t) => {
  const root = mkdtempSync(join(tmpdir(), 'kestrune-e2e-accounts-'));
  const agentsHome = join(root, 'agents');
  mkdirSync(agentsHome);
  writeFileSync(join(agentsHome, 'accounts.json'), JSON.stringify([
    { id: 'acc-work', label: 'Work', kind: 'max' },
    { id: 'acc-home', label: 'Home', kind: 'pro' },
  ]));
  writeFileSync(join(agentsHome, 'secrets.json'), JSON.stringify({ accounts: { 'acc-work': 'tok-w', 'acc-home': 'tok-h' } }), { mode: 0o600 });
  const w = await openWindow({ env: { KESTRUNE_AGENTS_HOME: agentsHome } });
  t.after(async () => {
    await w.close();
    removeFolder(root);
  });
  const d = w.driver;
  await invoke(d, 'add_project', { path: folder(w.scratch, 'lambda') });
  await d.navigate().refresh();
  await (await byRole(d, 'link', 'New chat')).click();
  await byRole(d, 'heading', 'New chat');

  const account = await d.findElement(By.xpath("//label[starts-with(normalize-space(.), 'Account')]/select"));
  // The app's login is offered once, in the chat module's words.
  const offered = await d.executeScript('return [...arguments[0].options].map((o) => o.textContent.trim())', account);
  assert.deepEqual(offered, ['The app’s login', 'Work', 'Home']);
  await (await account.findElement(By.xpath(".//option[normalize-space(.)='Work']"))).click();
  await text(d, 'The account is the app’s, not this chat’s');
  // The select's own menu closes before the window is drawn for the picture.
  await d.actions().sendKeys('\uE00C').perform();
  await new Promise((r) => setTimeout(r, 300));
  await shot(d, 'new-chat-account');
  // Picked, not yet applied: the app's choice, and with it the agents' link, is as it was.
  await new Promise((r) => setTimeout(r, 500));
  assert.equal((await invoke(d, 'accounts_rotation_get')).chosen, null);

  await newChatRead(d);
  await (await byRole(d, 'button', 'Open chat')).click();
  await until('the app’s choice', async () => (await invoke(d, 'accounts_rotation_get')).chosen === 'acc-work');
  await byRole(d, 'textbox', 'Message');
});

test('an account’s usage, as a session last reported it, reads in percent on the Usage view', BOUND, async (t) => {
  const root = mkdtempSync(join(tmpdir(), 'kestrune-e2e-accounts-'));
  const agentsHome = join(root, 'agents');
  mkdirSync(agentsHome);
  writeFileSync(join(agentsHome, 'accounts.json'), JSON.stringify([{ id: 'acc-work', label: 'Work', kind: 'max' }]));
  writeFileSync(join(agentsHome, 'secrets.json'), JSON.stringify({ accounts: { 'acc-work': 'tok-w' } }), { mode: 0o600 });
  const w = await openWindow({ env: { KESTRUNE_AGENTS_HOME: agentsHome } });
  t.after(async () => {
    await w.close();
    removeFolder(root);
  });
  const d = w.driver;
  // What the core keeps of the account: percent, 0 to 100.
  mkdirSync(join(w.home, '.kestrune'), { recursive: true });
  writeFileSync(join(w.home, '.kestrune', 'accounts-rotation.json'), JSON.stringify({
    usage: { 'acc-work': { five_hour_pct: 42, five_hour_resets_ms: null, week_pct: 7.4, week_resets_ms: null, seen_ms: Date.now() } },
  }));
  assert.equal((await invoke(d, 'accounts_rotation_get')).accounts.find((a) => a.id === 'acc-work').seen.five_hour_pct, 42);
  await (await byRole(d, 'link', 'Usage')).click();
  await text(d, 'five hours 42% · week 7%', 30000);
  assert.equal((await d.findElements(By.xpath("//*[contains(., 'NaN')]"))).length, 0);
  await shot(d, 'usage-account-seen');
});

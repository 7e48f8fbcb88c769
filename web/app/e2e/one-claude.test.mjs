// A chat killed, then its conversation resumed: the pane beside another tab shows the chat that
// runs it now, not the ended one, and what is typed there reaches the one claude that runs it; a
// resume while it runs is that chat.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { byRole, folder, invoke, openChat, openWindow, shot, text, until } from './window.mjs';

const BOUND = { timeout: 240000 };

// The stand-in's conversation, as its transcript keeps it, where the conversations are looked for.
function transcript(home, cwd, session, lines) {
  const dir = join(home, '.claude', 'projects', cwd.replace(/[^a-zA-Z0-9]/g, '-'));
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, `${session}.jsonl`), lines.map((l) => JSON.stringify({ sessionId: session, cwd, ...l })).join('\n') + '\n');
}

const paneText = (d, name) =>
  d.executeScript(
    `const pane = [...document.querySelectorAll('section[aria-label]')].find((s) => s.getAttribute('aria-label') === arguments[0] && s.offsetParent !== null);
     return pane ? pane.innerText : null;`,
    name,
  );

test('a chat killed and resumed is the one shown beside another tab, and the one that answers there', BOUND, async (t) => {
  const w = await openWindow();
  t.after(() => w.close(t));
  const d = w.driver;
  // "serve": every message is answered "reçu : " and the message, in the session resumed or "s-fake".
  const proj = folder(w.scratch, 'epsilon', ['serve']);
  await invoke(d, 'add_project', { path: proj });
  await d.navigate().refresh();

  await openChat(d, 'Greet');
  await (await byRole(d, 'textbox', 'Message')).sendKeys('Bonjour', Key.ENTER);
  await text(d, 'reçu : Bonjour');
  transcript(w.home, proj, 's-fake', [
    { type: 'user', uuid: 'u-1', message: { role: 'user', content: 'Bonjour' } },
    { type: 'assistant', uuid: 'u-2', parentUuid: 'u-1', message: { role: 'assistant', content: [{ type: 'text', text: 'reçu : Bonjour' }] } },
  ]);
  await (await byRole(d, 'button', 'Kill')).click();
  await (await byRole(d, 'button', 'Kill now')).click();
  await text(d, 'This session has ended');

  await (await byRole(d, 'link', 'Conversations')).click();
  await (await byRole(d, 'link', 'Greet')).click();
  await (await byRole(d, 'button', 'Resume in a chat')).click();
  await byRole(d, 'toolbar', 'Chat controls');
  await until('the conversation running again', async () =>
    (await invoke(d, 'chat_session_snapshot')).filter((r) => r.session_id === 's-fake' && r.process_alive).length === 1);

  // A terminal tab shown, the chat's tab beside it.
  await (await byRole(d, 'link', 'Tabs')).click();
  await byRole(d, 'heading', 'Tabs of epsilon');
  await (await byRole(d, 'button', 'New terminal')).click();
  await byRole(d, 'tab', /^Terminal 1/);
  const beside = await d.findElement(By.xpath("//label[starts-with(normalize-space(.), 'Beside')]/select"));
  await (await beside.findElement(By.xpath(".//option[normalize-space(.)='Greet']"))).click();
  const pane = await byRole(d, 'region', 'Chat: Greet');
  await until('the running chat beside', async () => /reçu : Bonjour/.test((await paneText(d, 'Chat: Greet')) ?? ''));
  assert.ok(!(await paneText(d, 'Chat: Greet')).includes('This session has ended'), 'the pane beside shows the ended chat');
  await shot(d, 'tabs-chat-beside');

  await (await pane.findElement(By.css('textarea[aria-label="Message"]'))).sendKeys('Encore', Key.ENTER);
  await until('the answer beside', async () => /reçu : Encore/.test((await paneText(d, 'Chat: Greet')) ?? ''));
  const live = (await invoke(d, 'chat_session_snapshot')).filter((r) => r.session_id === 's-fake' && r.process_alive);
  assert.equal(live.length, 1, 'one claude runs the conversation');

  // Resumed again while it runs: that chat, with its messages once, and still one claude.
  await (await byRole(d, 'link', 'Conversations')).click();
  await (await byRole(d, 'link', 'Greet')).click();
  await (await byRole(d, 'button', 'Resume in a chat')).click();
  await byRole(d, 'toolbar', 'Chat controls');
  await text(d, 'reçu : Encore');
  const log = await d.executeScript(`return document.querySelector('[role=log]').innerText`);
  assert.equal(log.split('reçu : Bonjour').length - 1, 1, `the chat's messages were read in again: ${log}`);
  const again = await invoke(d, 'chat_session_snapshot');
  assert.deepEqual(again.filter((r) => r.session_id === 's-fake' && r.process_alive).map((r) => r.term_id), live.map((r) => r.term_id));
  await shot(d, 'chat-resumed-while-live');
});

// What waits for the owner, counted wherever it waits: a chat of another project asking for a
// permission is counted in the bar and beside its project in the switch, and answered from the
// inbox without going back to it.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { Key } from 'selenium-webdriver';
import { byRole, folder, invoke, openWindow, shot, text, until } from './window.mjs';

const out = (v) => `out ${JSON.stringify(v)}`;

test("a permission ask of a chat in another project is counted in the bar and by its project", { timeout: 240000 }, async (t) => {
  const w = await openWindow();
  t.after(() => w.close());
  const d = w.driver;

  const here = folder(w.scratch, 'ici', ['hang']);
  const there = folder(w.scratch, 'ailleurs', [
    out({ type: 'system', subtype: 'init', session_id: 's-ailleurs', model: 'claude-sonnet-4-5', tools: [] }),
    'read',
    out({ type: 'control_request', request_id: 'r-1', request: { subtype: 'can_use_tool', tool_name: 'Bash', input: { command: 'make deploy' }, tool_use_id: 'tu-1' } }),
    'await r-1 allow',
    out({ type: 'result', subtype: 'success', is_error: false, result: 'ok' }),
    'hang',
  ]);
  const first = await invoke(d, 'add_project', { path: here });
  const second = await invoke(d, 'add_project', { path: there });
  await invoke(d, 'switch_project', { id: second.id });
  await d.navigate().refresh();

  await (await byRole(d, 'link', 'New chat')).click();
  await (await byRole(d, 'textbox', 'Tab name')).sendKeys('Déploiement');
  await (await byRole(d, 'button', 'Open chat')).click();
  await byRole(d, 'heading', 'Déploiement');
  await (await byRole(d, 'textbox', 'Message')).sendKeys('Déploie', Key.ENTER);
  await byRole(d, 'group', 'Permission asked: Bash');

  // The owner moves to the other project: the ask still waits, and is counted.
  await invoke(d, 'switch_project', { id: first.id });
  await (await byRole(d, 'link', 'Office')).click();
  await byRole(d, 'heading', 'ici');
  await byRole(d, 'link', 'Boîte de réception : 1 en attente');
  const options = await until('the count beside the project', async () => {
    const all = await d.executeScript(`return [...document.querySelectorAll('.switch option')].map((o) => o.textContent.trim())`);
    return all.includes('ailleurs · 1 en attente') ? all : null;
  });
  assert.deepEqual(options, ['ici', 'ailleurs · 1 en attente']);
  await shot(d, 'waiting-other-project');

  await (await byRole(d, 'link', 'Boîte de réception : 1 en attente')).click();
  await text(d, 'Permission de chat');
  await text(d, 'projet ailleurs');
  await text(d, 'Déploiement');
  await shot(d, 'inbox-chat-permission');
  await (await byRole(d, 'button', 'Autoriser : Bash · ailleurs')).click();
  await byRole(d, 'link', 'Boîte de réception : 0 en attente');
  await text(d, "Rien ne t'attend.");
  const left = await d.executeScript(`return [...document.querySelectorAll('.switch option')].map((o) => o.textContent.trim())`);
  assert.deepEqual(left, ['ici', 'ailleurs']);
});

// What waits for the owner, counted wherever it waits: a chat of another project asking for a
// permission is counted in the bar and beside its project in the switch, and answered from the
// inbox without going back to it.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { Key } from 'selenium-webdriver';
import { byRole, folder, invoke, openChat, openWindow, shot, text, until } from './window.mjs';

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

  await openChat(d, 'Déploiement');
  await (await byRole(d, 'textbox', 'Message')).sendKeys('Déploie', Key.ENTER);
  await byRole(d, 'group', 'Permission asked: Bash');

  // The owner moves to the other project and the page reloads: the ask still waits, counted by its
  // project, and named by its tab, as the core and the project's saved tabs have it.
  await until('the tab saved with its session', async () =>
    (await invoke(d, 'load_sessions', { projectId: second.id })).some((s) => s.session_id === 's-ailleurs' && s.label === 'Déploiement'));
  await invoke(d, 'switch_project', { id: first.id });
  await d.navigate().refresh();
  await (await byRole(d, 'link', 'Office')).click();
  await byRole(d, 'heading', 'ici');
  await byRole(d, 'link', 'Boîte de réception : 1 en attente');
  const options = await until('the count beside the project', async () => {
    const all = await d.executeScript(`return [...document.querySelectorAll('.switch option')].map((o) => o.textContent.trim())`);
    return all.includes('ailleurs · 1 waiting') ? all : null;
  });
  // The bar speaks English around the project's name, as its other words do.
  assert.deepEqual(options, ['ici', 'ailleurs · 1 waiting']);
  await shot(d, 'waiting-other-project');

  await (await byRole(d, 'link', 'Boîte de réception : 1 en attente')).click();
  await text(d, 'Permission de chat');
  await text(d, 'projet ailleurs');
  await text(d, 'Déploiement');
  await shot(d, 'inbox-chat-permission');
  await (await byRole(d, 'button', 'Autoriser : Bash · ailleurs')).click();
  await byRole(d, 'link', 'Boîte de réception : 0 en attente');
  await text(d, "Rien ne t'attend.");
  // What was allowed from here is listed as decided.
  const decided = await d.findElement({ css: 'ul[aria-label="Décidé"]' });
  assert.match(await decided.getText(), /Autorisée Bash · ailleurs/);
  const left = await d.executeScript(`return [...document.querySelectorAll('.switch option')].map((o) => o.textContent.trim())`);
  assert.deepEqual(left, ['ici', 'ailleurs']);
});

test("a machine removed from the registry takes its inbox error with it", { timeout: 240000 }, async (t) => {
  const w = await openWindow();
  t.after(() => w.close());
  const d = w.driver;
  const added = await invoke(d, 'agents_machine_add', { host: 'kt-nulle-part', label: 'Serveur' });
  await d.navigate().refresh();
  await (await byRole(d, 'link', /^Boîte de réception/)).click();
  const unread = async () => d.executeScript(`return [...document.querySelectorAll('p.warn')].map((p) => p.textContent).filter((x) => x.includes('kt-nulle-part')).length`);
  await until('the server said unreadable', async () => (await unread()) > 0, 60000);
  // Named as the owner named it, not by its host.
  await text(d, 'Serveur ne se lit pas');
  // Removed as the owner removes it, from the Machines view; the inbox shown again.
  await (await byRole(d, 'link', 'Machines')).click();
  await (await byRole(d, 'button', 'Retirer Serveur')).click();
  await (await byRole(d, 'button', 'Retirer maintenant')).click();
  await until('the server removed', async () => (await invoke(d, 'agents_machines_list')).machines.every((m) => m.id !== added.id));
  await (await byRole(d, 'link', /^Boîte de réception/)).click();
  await until('its error gone', async () => (await unread()) === 0, 30000);
  await shot(d, 'inbox-machine-removed');
});

// An owner whose agents live on a server: this machine runs no dudove, and the agents views say so
// as a state of the machine, with how to start one and the machines that do, never as an error.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { byRole, invoke, openWindow, shot, text } from './window.mjs';

const BOUND = { timeout: 240000 };

const body = (d) => d.executeScript('return document.body.innerText');
const times = (page, words) => page.split(words).length - 1;

test('this machine without a daemon is said as such in Agents, the inbox and Browser', BOUND, async (t) => {
  const w = await openWindow();
  t.after(() => w.close());
  const d = w.driver;
  await invoke(d, 'agents_machine_add', { host: 'kt-nulle-part', label: 'Serveur' });
  await d.navigate().refresh();

  const said = async (name) => {
    await text(d, 'Cette machine ne fait tourner aucun dudove', 30000);
    await text(d, 'kestrune-dudove serve');
    const page = await body(d);
    assert.ok(!page.includes('dudove.json introuvable'), `${name}: ${page}`);
    assert.ok(!page.includes('No such file or directory'), `${name}: ${page}`);
    assert.equal(times(page, 'Cette machine ne fait tourner aucun dudove'), 1, `${name} says it once: ${page}`);
  };

  await (await byRole(d, 'link', 'Agents')).click();
  await said('Agents');
  await shot(d, 'no-daemon-agents');
  // The other machines are offered: one click shows the server's agents instead.
  await (await byRole(d, 'button', 'Serveur')).click();
  await d.wait(async () => (await d.findElement({ css: 'select[aria-label="Machine"]' }).getAttribute('value')) !== 'local', 10000);
  // The server cannot be reached: its list and its stream fail alike, and the view says it once.
  await text(d, 'Serveur : agents illisibles', 30000);
  await text(d, 'Hors ligne');
  const server = await body(d);
  assert.equal(times(server, 'dudove.json du VPS illisible'), 1, server);
  await shot(d, 'no-daemon-server');

  await (await byRole(d, 'link', /^Boîte de réception/)).click();
  await said('Inbox');
  await text(d, 'Tes autres machines : Serveur');
  await shot(d, 'no-daemon-inbox');

  await (await byRole(d, 'link', 'Navigateur')).click();
  await said('Browser');
  await shot(d, 'no-daemon-browser');
});

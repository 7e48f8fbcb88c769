// An owner whose agents live on a server: this machine runs no dudove, and the agents views say so
// as a state of the machine, with how to start one and the machines that do, never as an error.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { byRole, invoke, openWindow, setSize, shot, text } from './window.mjs';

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

test('a daemon that stopped and left its file is said as stopped, with how to start it, after a reload too', BOUND, async (t) => {
  const w = await openWindow();
  t.after(() => w.close(t));
  const d = w.driver;
  // The file of a daemon whose process is gone.
  const pid = spawnSync('true').pid;
  mkdirSync(join(w.home, '.kestrune-agents'), { recursive: true });
  writeFileSync(join(w.home, '.kestrune-agents', 'dudove.json'), JSON.stringify({ port: 41999, token: 'a'.repeat(64), pid, version: '2.8.117' }));
  await d.navigate().refresh();

  // The picture once the page has drawn what it says.
  const drawn = (name) => d.executeAsyncScript('const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));').then(() => shot(d, name));
  for (const [width, height] of [[1280, 800], [900, 600]]) {
    const where = `${width}×${height}`;
    await (await byRole(d, 'link', 'Agents')).click();
    await text(d, `Le dudove de Cette machine s'est arrêté (il tournait sous le pid ${pid})`, 30000);
    await text(d, 'kestrune-dudove serve');
    const agents = await body(d);
    assert.ok(!agents.includes('agents illisibles') && !agents.includes('dudove arrêté (pid'), `${where}: ${agents}`);
    await drawn(`no-daemon-stopped-agents-${width}x${height}`);

    await (await byRole(d, 'link', 'Machines')).click();
    await text(d, `dudove s'est arrêté (pid ${pid}) : relance-le`, 30000);
    const machines = await body(d);
    assert.ok(!machines.includes('Ne répond pas') && !machines.includes('dudove arrêté (pid'), `${where}: ${machines}`);
    const said = await byRole(d, 'status', `dudove sur Cette machine : dudove s'est arrêté (pid ${pid}) : relance-le`);
    const [tone, error] = await d.executeScript(
      `const probe = document.body.appendChild(document.createElement('span'));
       probe.style.color = 'var(--error)';
       const error = getComputedStyle(probe).color;
       probe.remove();
       return [getComputedStyle(arguments[0]).color, error];`,
      said,
    );
    assert.notEqual(tone, error, `${where}: said in the error's colour`);
    await drawn(`no-daemon-stopped-machines-${width}x${height}`);
    if (width === 1280) {
      await d.navigate().refresh();
      await setSize(d, { width: 900, height: 600 });
    }
  }
});

// Nothing moves under the pointer: the bar as the project switch comes in, « Créer l'agent » as the
// agents are listed, « Envoyer » as the conversation grows, at the window's own size and a small one.
import assert from 'node:assert/strict';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { Key } from 'selenium-webdriver';
import { startDaemon } from './daemon.mjs';
import { byRole, folder, invoke, openWindow, reachAll, removeFolder, setSize, text, until } from './window.mjs';

const BOUND = { timeout: 300000 };
const top = (d, el) => d.executeScript('return Math.round(arguments[0].getBoundingClientRect().top)', el);
const barHeight = (d) => d.executeScript(`return Math.round(document.querySelector('header.bar').getBoundingClientRect().height)`);

test('the bar, « Créer l’agent » and « Envoyer » stay where they are as what is around them comes and grows', BOUND, async (t) => {
  const root = mkdtempSync(join(tmpdir(), 'kestrune-e2e-steady-'));
  const held = { daemon: await startDaemon(root), window: null };
  t.after(async () => {
    await held.window?.close(t);
    await held.daemon?.stop();
    removeFolder(root);
  });
  held.window = await openWindow({ env: { KESTRUNE_AGENTS_HOME: held.daemon.agentsHome } });
  const d = held.window.driver;

  const SIZES = [[1280, 800], [900, 600]];
  const before = {};
  await byRole(d, 'link', 'Agents');
  for (const [width, height] of SIZES) {
    await setSize(d, { width, height });
    before[width] = await barHeight(d);
  }
  // The project switch comes in with the first project.
  await invoke(d, 'add_project', { path: folder(held.window.scratch, 'stable') });
  await d.navigate().refresh();
  await until('the project switch shown', () => d.executeScript(`return !!document.querySelector('header.bar .switch select')`));
  for (const [width, height] of SIZES) {
    await setSize(d, { width, height });
    assert.equal(await barHeight(d), before[width], `${width}×${height}: the bar grew as the project switch came`);
  }
  await setSize(d, { width: 1280, height: 800 });

  // « Créer l'agent » where it was once the list holds agents.
  await (await byRole(d, 'link', 'Agents')).click();
  await text(d, 'aucun agent pour l');
  const create = await byRole(d, 'button', "Créer l'agent");
  const at = await top(d, create);
  for (const name of ['Un', 'Deux', 'Trois', 'Quatre', 'Cinq', 'Six', 'Sept']) {
    const made = await held.daemon.api('POST', '/agents', { name });
    assert.equal(made.status, 201, JSON.stringify(made.body));
  }
  await d.navigate().refresh();
  await byRole(d, 'link', 'Sept : au repos', 30000);
  assert.equal(await top(d, await byRole(d, 'button', "Créer l'agent")), at, '« Créer l’agent » moved as the list grew');

  // « Envoyer » where it was as the conversation fills, and in reach at both sizes.
  await (await byRole(d, 'link', 'Un : au repos')).click();
  await byRole(d, 'heading', 'Un');
  for (const [width, height] of [[1280, 800], [900, 600]]) {
    await setSize(d, { width, height });
    await text(d, "Aucun message pour l'instant.");
  }
  await setSize(d, { width: 1280, height: 800 });
  const send = await byRole(d, 'button', 'Envoyer');
  const sendAt = await top(d, send);
  const box = await byRole(d, 'textbox', 'Message à Un');
  for (const n of [1, 2, 3, 4, 5, 6]) {
    await box.sendKeys(`message ${n}`, Key.ENTER);
    await text(d, `reçu : message ${n}`, 60000);
  }
  assert.equal(await top(d, await byRole(d, 'button', 'Envoyer')), sendAt, '« Envoyer » moved as the conversation grew');
  for (const [width, height] of [[1280, 800], [900, 600]]) {
    await setSize(d, { width, height });
    await reachAll(d, { box: await byRole(d, 'textbox', 'Message à Un'), send: await byRole(d, 'button', 'Envoyer') }, `${width}×${height}`);
  }
});

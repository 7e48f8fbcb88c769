// The agents view end to end: the real daemon on loopback with the stand-in claude behind it, the
// window reaching it only through the app's guarded proxy and event relay.
import assert from 'node:assert/strict';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { Key } from 'selenium-webdriver';
import { startDaemon } from './daemon.mjs';
import { byRole, gone, invoke, openWindow, removeFolder, shot, text } from './window.mjs';

const BOUND = { timeout: 240000 };

test('the owner creates an agent on this machine, talks to it, pauses and deletes it', BOUND, async (t) => {
  const root = mkdtempSync(join(tmpdir(), 'kestrune-e2e-daemon-'));
  let daemon;
  let w;
  // The window first, then its daemon, then their folder.
  t.after(async () => {
    await w?.close();
    await daemon?.stop();
    removeFolder(root);
  });
  daemon = await startDaemon(root);
  // The app finds this machine's daemon through the agents home it is started with.
  w = await openWindow({ env: { KESTRUNE_AGENTS_HOME: daemon.agentsHome } });
  const dd = w.driver;

  await (await byRole(dd, 'link', 'Agents')).click();
  await byRole(dd, 'heading', 'Agents');
  await text(dd, 'Mode Agents coupé');
  await text(dd, "Cette machine : aucun agent pour l'instant.");
  await text(dd, 'En direct · dudove ');
  await shot(dd, 'agents-empty');

  await (await byRole(dd, 'textbox', 'Nom du nouvel agent')).sendKeys('Ada');
  await (await byRole(dd, 'textbox', 'Rôle du nouvel agent')).sendKeys('Relit les notes');
  await (await byRole(dd, 'button', "Créer l'agent")).click();
  const card = await byRole(dd, 'link', /^Ada : /);
  await shot(dd, 'agents');
  const listed = await invoke(dd, 'agents_api', { method: 'GET', path: '/agents' });
  assert.equal(listed.status, 200);
  assert.deepEqual(listed.body.map((a) => a.name), ['Ada']);

  await card.click();
  await byRole(dd, 'heading', 'Ada');
  const box = await byRole(dd, 'textbox', 'Message à Ada');
  await box.sendKeys('bonjour', Key.ENTER);
  // The answer comes through the relay as the daemon sends it.
  await text(dd, 'reçu : bonjour', 60000);
  await shot(dd, 'agent-talk');
  // Its times in French, on 24 hours.
  const talk = await dd.executeScript('return document.body.innerText');
  assert.doesNotMatch(talk, /\d{1,2}:\d{2}\s?[AP]M/, talk);

  // A record edited through the proxy, read back from the daemon.
  await (await byRole(dd, 'button', 'Réglages')).click();
  const model = await byRole(dd, 'textbox', 'Modèle');
  await model.clear();
  await model.sendKeys('claude-sonnet-4-5');
  await (await byRole(dd, 'button', 'Enregistrer la fiche')).click();
  await text(dd, 'Enregistré : fiche.');
  await shot(dd, 'agent-settings');
  const read = await invoke(dd, 'agents_api', { method: 'GET', path: `/agents/${listed.body[0].id}` });
  assert.equal(read.body.model, 'claude-sonnet-4-5');

  await (await byRole(dd, 'button', 'Tâches planifiées')).click();
  await (await byRole(dd, 'textbox', 'Titre de la tâche')).sendKeys('Revue');
  await (await byRole(dd, 'textbox', 'Consigne de la tâche')).sendKeys('Relis les notes du jour');
  await (await byRole(dd, 'button', 'Ajouter la tâche')).click();
  await byRole(dd, 'button', 'Mettre en pause Revue');
  await text(dd, 'chaque jour à 09 h 00');
  await shot(dd, 'agent-tasks');
  // Deleting the task asks first, and Annuler keeps it.
  const tasks = async () => (await invoke(dd, 'agents_api', { method: 'GET', path: `/agents/${listed.body[0].id}/tasks` })).body;
  await (await byRole(dd, 'button', 'Supprimer Revue')).click();
  await byRole(dd, 'group', 'Supprimer Revue ?');
  await shot(dd, 'agent-task-remove-asked');
  assert.equal((await tasks()).length, 1);
  await (await byRole(dd, 'button', 'Annuler')).click();
  await gone(dd, 'group', 'Supprimer Revue ?');
  assert.equal((await tasks()).length, 1);
  await (await byRole(dd, 'button', 'Supprimer Revue')).click();
  await (await byRole(dd, 'button', 'Supprimer maintenant')).click();
  await gone(dd, 'button', 'Mettre en pause Revue');
  assert.deepEqual(await tasks(), []);

  await (await byRole(dd, 'button', 'Mettre Ada en pause')).click();
  await byRole(dd, 'button', 'Reprendre Ada');
  await (await byRole(dd, 'button', 'Supprimer Ada')).click();
  await (await byRole(dd, 'button', 'Supprimer maintenant')).click();
  await text(dd, 'Supprimé : gardé dans');
  await gone(dd, 'button', 'Reprendre Ada');
  const after = await invoke(dd, 'agents_api', { method: 'GET', path: '/agents' });
  assert.deepEqual(after.body, []);
});

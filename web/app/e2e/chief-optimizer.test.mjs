// The Chief and optimizer views against the real daemon: what cannot be taken back asks first, and
// an applied change stays undoable for as long as the daemon keeps it, whichever view was left.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { By } from 'selenium-webdriver';
import { startDaemon } from './daemon.mjs';
import { byRole, gone, invoke, openWindow, removeFolder, shot, text, until } from './window.mjs';

const BOUND = { timeout: 240000 };

async function withDaemon(t) {
  const root = mkdtempSync(join(tmpdir(), 'kestrune-e2e-owner-'));
  const held = {};
  // The window first, then its daemon, then their folder.
  t.after(async () => {
    await held.w?.close();
    await held.daemon?.stop();
    removeFolder(root);
  });
  held.daemon = await startDaemon(root);
  held.w = await openWindow({ env: { KESTRUNE_AGENTS_HOME: held.daemon.agentsHome } });
  return held;
}

async function api(dd, method, path, body) {
  const out = await invoke(dd, 'agents_api', { method, path, body });
  assert.ok(out.status >= 200 && out.status < 300, `${method} ${path}: ${JSON.stringify(out)}`);
  return out.body;
}

// Each row of a table as its cells' texts.
const rowsOf = (dd, table) =>
  dd.executeScript(
    `return [...document.querySelectorAll('table[aria-label="' + arguments[0] + '"] tbody tr')].map((r) => [...r.cells].map((c) => c.textContent.trim()))`,
    table,
  );

test('the optimizer lists the week’s changes with their names and undoes one after the view was left', BOUND, async (t) => {
  const { w } = await withDaemon(t);
  const dd = w.driver;
  const ada = await api(dd, 'POST', '/agents', { name: 'Ada', role: 'Relit les notes' });
  const before = (await api(dd, 'GET', `/agents/${ada.id}`)).model;
  // A change applied earlier, as another window of the app would have.
  const applied = await api(dd, 'POST', '/optimizer/apply', { op: { kind: 'agent_model', agent: ada.id, model: 'claude-haiku-5-5' } });
  assert.ok(applied.undo);

  await (await byRole(dd, 'link', 'Optimiseur')).click();
  await byRole(dd, 'heading', 'Optimiseur');
  const change = 'Modèle de Ada : claude-haiku-5-5';
  await byRole(dd, 'button', `Annuler : ${change}`);

  // The audit reads as a table of the agents, not as the daemon's JSON.
  await (await byRole(dd, 'button', "Lire l'audit")).click();
  const rows = await until('the audit table', async () => {
    const got = await rowsOf(dd, 'Agents audités');
    return got.length > 0 ? got : null;
  });
  assert.equal(rows.length, 1);
  assert.deepEqual(rows[0], ['Ada', 'claude-haiku-5-5', 'actif', '0', '0 %', '0', '0', '0', '0', '0', '0', '0']);
  // The machine audited is named as the owner names it, not by its host name.
  await text(dd, 'Audit de Cette machine sur 7 jours');
  // The machine's own login is said in words, not by the daemon's key for it.
  assert.deepEqual((await rowsOf(dd, 'Quotas des comptes')).map((r) => r[0]), ['Connexion de la machine']);
  assert.equal((await dd.findElements(By.css('pre'))).length, 0);
  await shot(dd, 'optimizer');

  // Away and back: the undo is still offered, since the daemon still keeps it.
  await (await byRole(dd, 'link', 'Chief')).click();
  await byRole(dd, 'heading', 'Chef et équipes');
  await (await byRole(dd, 'link', 'Optimiseur')).click();
  await (await byRole(dd, 'button', `Annuler : ${change}`)).click();
  await text(dd, `Annulé : ${change}`);
  await gone(dd, 'button', `Annuler : ${change}`);
  // The audit on show is read again: it no longer says the model the undo took back.
  await until('the audit after the undo', async () => (await rowsOf(dd, 'Agents audités'))[0]?.[1] === before, 15000);
  assert.deepEqual((await rowsOf(dd, 'Changements appliqués')).map((r) => r.slice(1)), [[change, 'annulé']]);
  assert.equal((await api(dd, 'GET', `/agents/${ada.id}`)).model, before);
  const journal = await api(dd, 'GET', '/optimizer/applied');
  assert.deepEqual(journal.map((e) => [e.id, e.undone, e.undoable]), [[applied.id, true, false]]);

  // Undone elsewhere meanwhile: the daemon refuses, the view says so and shows it undone.
  const pause = await api(dd, 'POST', '/optimizer/apply', { op: { kind: 'agent_pause', agent: ada.id, paused: true } });
  await (await byRole(dd, 'button', 'Actualiser')).click();
  const stale = await byRole(dd, 'button', 'Annuler : Mettre Ada en pause');
  await api(dd, 'POST', '/optimizer/apply', { op: pause.undo, undo_of: pause.id });
  await stale.click();
  await text(dd, "annulation impossible : cette opération n'est plus annulable");
  await gone(dd, 'button', 'Annuler : Mettre Ada en pause');
  await text(dd, "annulation impossible : cette opération n'est plus annulable");
  assert.equal((await api(dd, 'GET', `/agents/${ada.id}`)).paused, false);
});

test('removing the Chief and demoting a lead each ask first, and Cancel leaves them', BOUND, async (t) => {
  const { w } = await withDaemon(t);
  const dd = w.driver;
  const ada = await api(dd, 'POST', '/agents', { name: 'Ada', role: 'Coordonne' });
  await api(dd, 'POST', '/chief/setup', { agent: ada.id });
  const lead = await api(dd, 'POST', '/teams', { domaine: 'Veille', name: 'Bea' });

  await (await byRole(dd, 'link', 'Chief')).click();
  await byRole(dd, 'heading', 'Chef et équipes');
  await text(dd, 'Le Chef ici est Ada.');

  // Asked, then cancelled: the daemon still has its Chief.
  await (await byRole(dd, 'button', 'Retirer le Chef')).click();
  await byRole(dd, 'group', 'Retirer le Chef');
  await text(dd, 'Retirer Ada du rôle de Chef ?');
  await shot(dd, 'chief-remove-asked');
  assert.equal((await api(dd, 'GET', '/chief')).agent, ada.id);
  await (await byRole(dd, 'button', 'Annuler')).click();
  await gone(dd, 'group', 'Retirer le Chef');
  assert.equal((await api(dd, 'GET', '/chief')).agent, ada.id);

  // The lead: asked first too, and only "Rétrograder maintenant" demotes.
  await (await byRole(dd, 'button', 'Rétrograder Bea')).click();
  await text(dd, 'Rétrograder Bea ? Son équipe est défaite');
  assert.deepEqual((await api(dd, 'GET', '/teams')).map((x) => x.lead), [lead.lead]);
  await (await byRole(dd, 'button', 'Rétrograder maintenant')).click();
  await text(dd, "Bea n'est plus chef d'équipe.");
  assert.deepEqual(await api(dd, 'GET', '/teams'), []);

  await (await byRole(dd, 'button', 'Retirer le Chef')).click();
  await (await byRole(dd, 'button', 'Retirer maintenant')).click();
  await text(dd, "Cette machine n'a plus de Chef.");
  assert.equal((await api(dd, 'GET', '/chief')).agent, null);
  await shot(dd, 'chief');
});

test('the open Chief view follows the cards the Chief posts, as the bar counts them', BOUND, async (t) => {
  const { w, daemon } = await withDaemon(t);
  const dd = w.driver;
  const ada = await api(dd, 'POST', '/agents', { name: 'Ada', role: 'Coordonne' });
  await api(dd, 'POST', '/chief/setup', { agent: ada.id });
  await (await byRole(dd, 'link', 'Chief')).click();
  await byRole(dd, 'heading', 'Chef et équipes');
  await text(dd, 'Aucune carte en attente.');

  // The Chief asks to create an agent: a card on its board, and no event says so.
  const posted = await daemon.api('POST', '/chief/outbox', { agent: ada.id, kind: 'agent_create', args: { nom: 'Nova', role: 'aide' } });
  assert.equal(posted.body?.attente_accord, true, JSON.stringify(posted.body));
  const [card] = await api(dd, 'GET', '/chief/actions');
  await byRole(dd, 'link', 'Boîte de réception : 1 en attente', 30000);
  const accept = await byRole(dd, "button", `Accepter la carte : ${card.resume}`, 30000);
  await shot(dd, 'chief-card');
  await accept.click();
  await text(dd, 'Aucune carte en attente.', 30000);
  await byRole(dd, 'link', 'Boîte de réception : 0 en attente', 30000);
  assert.deepEqual(await api(dd, 'GET', '/chief/actions'), []);
});

test('a Chief without a Telegram owner says so, and the owner designates his account from the view', BOUND, async (t) => {
  const root = mkdtempSync(join(tmpdir(), 'kestrune-e2e-owner-'));
  mkdirSync(join(root, 'agents'), { recursive: true });
  // The owner's account let in, none designated owner.
  writeFileSync(join(root, 'agents', 'settings.json'), JSON.stringify({ telegram: { allowed_users: [{ id: 4242, username: 'la_proprio' }], pending_users: [], blocked_users: [] } }));
  const held = {};
  t.after(async () => {
    await held.w?.close();
    await held.daemon?.stop();
    removeFolder(root);
  });
  held.daemon = await startDaemon(root);
  held.w = await openWindow({ env: { KESTRUNE_AGENTS_HOME: held.daemon.agentsHome } });
  const dd = held.w.driver;
  const ada = await api(dd, 'POST', '/agents', { name: 'Ada', role: 'Coordonne' });
  await api(dd, 'POST', '/chief/setup', { agent: ada.id });
  assert.equal((await api(dd, 'GET', '/chief')).owner_missing, true);

  await (await byRole(dd, 'link', 'Chief')).click();
  await text(dd, "Aucun propriétaire Telegram n'est désigné sur ce dudove");
  assert.ok(!(await dd.executeScript('return document.body.innerText')).includes('clé de lancement'));
  const owner = await dd.findElement(By.css('select[aria-label="Propriétaire Telegram"]'));
  await (await owner.findElement(By.xpath("./option[normalize-space(.)='@la_proprio (4242)']"))).click();
  await shot(dd, 'chief-owner-missing');
  await (await byRole(dd, 'button', 'Désigner comme propriétaire')).click();
  await text(dd, '@la_proprio (4242) est le propriétaire Telegram de ce dudove.');
  assert.equal((await held.daemon.api('GET', '/telegram')).body.owner_user_id, 4242);
  assert.equal((await api(dd, 'GET', '/chief')).owner_missing, false);
  await gone(dd, 'button', 'Désigner comme propriétaire');
});

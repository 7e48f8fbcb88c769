// The agents' browser with the real daemon: a skills sync the app's watcher served for an agent
// is told in whatever view the person is; removing a site and the general cut ask first; the
// extension's folder is found right after its export.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { startDaemon } from './daemon.mjs';
import { byRole, gone, openWindow, removeFolder, shot, text, until } from './window.mjs';

const BOUND = { timeout: 240000 };

test('a watcher-served sync is told anywhere, removing a site and the general cut ask first, and the exported extension is found', BOUND, async (t) => {
  const root = mkdtempSync(join(tmpdir(), 'kestrune-e2e-dudove-'));
  // A site this machine's browser already holds, as the daemon keeps its list.
  mkdirSync(join(root, 'agents', 'browser'), { recursive: true, mode: 0o700 });
  writeFileSync(join(root, 'agents', 'browser', 'sites.json'), JSON.stringify({ version: 1, sites: ['example.com'] }), { mode: 0o600 });
  const daemon = await startDaemon(root);
  let w = null;
  t.after(async () => {
    await w?.close();
    await daemon.stop();
    removeFolder(root);
  });
  const made = await daemon.api('POST', '/agents', { name: 'Alpha' });
  assert.equal(made.status, 201, JSON.stringify(made.body));
  const id = made.body.id;

  w = await openWindow({ env: { KESTRUNE_AGENTS_HOME: daemon.agentsHome } });
  const d = w.driver;

  // The owner switches the agent's browser on; the agent then asks for a site.
  await (await byRole(d, 'link', 'Navigateur')).click();
  await text(d, 'Navigateur de Alpha');
  await (await d.findElement({ xpath: "//label[contains(., 'Navigateur de Alpha')]/input" })).click();
  await text(d, 'Navigateur activé pour Alpha.');

  // The agent asks for a sync; the app's watcher serves it on its first round and the person,
  // in the office, is told, the agent by its name.
  const asked = await daemon.api('POST', '/skills-sync/request', { agent: id });
  assert.equal(asked.status, 200, JSON.stringify(asked.body));
  await (await byRole(d, 'link', 'Office')).click();
  await text(d, 'Skills synchronisés à la demande de Alpha (cette machine) : aucune autre machine.', 90000);
  // A French notice speaks French whichever view it is shown above: one language per banner.
  await byRole(d, 'button', 'Fermer la notification : Synchro des skills');
  await shot(d, 'browser-skills-synced');

  await (await byRole(d, 'link', 'Navigateur')).click();
  await byRole(d, 'heading', 'Navigateur des agents');
  // Above a French view, the same toast speaks French.
  await byRole(d, 'button', 'Fermer la notification : Synchro des skills');
  await byRole(d, 'link', 'Toutes les notifications');
  await shot(d, 'browser-toast-in-french');
  await text(d, 'Navigateur de Alpha');
  const sites = async () => (await daemon.api('GET', '/browser')).body.sites.map((s) => s.site);
  assert.deepEqual(await sites(), ['example.com']);

  // Removing a site asks first; cancelled, nothing is removed.
  await (await byRole(d, 'button', 'Retirer example.com de cette machine')).click();
  await byRole(d, 'group', 'Retirer example.com de cette machine ?');
  await shot(d, 'browser-remove-asks');
  await (await byRole(d, 'button', 'Annuler')).click();
  await gone(d, 'group', 'Retirer example.com de cette machine ?');
  assert.deepEqual(await sites(), ['example.com']);
  await (await byRole(d, 'button', 'Retirer example.com de cette machine')).click();
  await (await byRole(d, 'button', 'Retirer maintenant')).click();
  await text(d, 'example.com retiré de cette machine.');
  await until('the site removed on the daemon', async () => (await sites()).length === 0);

  // The general cut asks first too.
  await (await byRole(d, 'button', 'Tout couper')).click();
  await byRole(d, 'group', 'Tout couper ?');
  await (await byRole(d, 'button', 'Annuler')).click();
  await gone(d, 'group', 'Tout couper ?');
  assert.equal((await daemon.api('GET', '/browser')).body.agents.find((a) => a.id === id).enabled, true);
  await (await byRole(d, 'button', 'Tout couper')).click();
  await (await byRole(d, 'button', 'Couper maintenant')).click();
  await text(d, 'Coupure générale :');
  await shot(d, 'browser-cut');

  // Exported, then found where it was written.
  await (await byRole(d, 'button', "Exporter l'extension")).click();
  await text(d, `Extension écrite dans ${join(w.home, 'Downloads', 'kestrune-browser-extension.zip')}.`);
  await (await byRole(d, 'button', "Trouver le dossier de l'extension")).click();
  const folder = join(w.home, '.kestrune', 'kestrune-browser-extension');
  await text(d, `Dossier de l'extension : ${folder}`);
  assert.ok(existsSync(join(folder, 'manifest.json')));
  await shot(d, 'browser-extension');
  // An export that fails leaves no earlier success line under it.
  rmSync(join(w.home, 'Downloads'), { recursive: true });
  writeFileSync(join(w.home, 'Downloads'), 'not a folder');
  await (await byRole(d, 'button', "Exporter l'extension")).click();
  await until('the export refused', async () => (await d.executeScript(`return document.querySelector('.notices')?.innerText ?? ''`)) !== '');
  const after = await d.executeScript('return document.body.innerText');
  assert.ok(!after.includes("Dossier de l'extension :") && !after.includes('Extension écrite dans'), after);
});

test('a refused skills sync is said beside its button, at the foot of the view, and not again in the bar', BOUND, async (t) => {
  const w = await openWindow();
  t.after(() => w.close(t));
  const d = w.driver;
  await (await byRole(d, 'link', 'Navigateur')).click();
  const sync = await byRole(d, 'button', 'Synchroniser les skills maintenant');
  await sync.click();
  // No daemon on this machine: its missing dudove.json refuses the sync.
  const told = await until('the refusal beside the button', async () => (await d.findElements({ css: '#sync-refused' }))[0]);
  assert.match(await told.getText(), /dudove\.json introuvable/);
  const [button, refusal] = [await sync.getRect(), await told.getRect()];
  assert.ok(refusal.y >= button.y + button.height && refusal.y - (button.y + button.height) <= 30, `the refusal ${JSON.stringify(refusal)} beside the button ${JSON.stringify(button)}`);
  assert.deepEqual(await d.executeScript(`return [...document.querySelectorAll('.notice .words')].map((e) => e.textContent)`), []);
  await shot(d, 'browser-sync-refused');
});

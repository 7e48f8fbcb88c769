// The machines view end to end against a throwaway machine (tests/support/vps_lab.sh): a real
// sshd and the real daemon behind it, reached as the owner's SSH configuration names it.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, mkdtempSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { lab, noLab as why } from './lab.mjs';
import { byRole, gone, invoke, openWindow, reachAll, select, setSize, shot, text, until } from './window.mjs';

const BOUND = { timeout: 360000 };
// The app reuses a machine's failed link for 5 s: a check sooner would show the same failure.
const pastFailureMemory = () => new Promise((r) => setTimeout(r, 5500));

test('the owner adds a machine, is told of an unknown then a changed host key, and updates its daemon', { ...BOUND, skip: why ?? false }, async (t) => {
  const dir = mkdtempSync(join(tmpdir(), 'kestrune-lab-'));
  let w;
  t.after(async () => {
    await w?.close();
    lab('down', dir);
  });
  lab('up', dir);
  lab('claude', dir, '2.1.328');
  lab('scp', dir, 'plain');
  const known = join(dir, 'known_hosts');
  const good = readFileSync(known, 'utf8');

  // ssh and scp of the machine's configuration first on the app's PATH.
  w = await openWindow({ env: { PATH: `${dir}/bin:/usr/bin:/bin` } });
  const d = w.driver;
  // The owner's SSH configuration offers its host aliases when a machine is added.
  execFileSync('sh', ['-c', `mkdir -p "${w.home}/.ssh" && cp "${dir}/ssh_config" "${w.home}/.ssh/config"`]);

  await (await byRole(d, 'link', 'Machines')).click();
  await byRole(d, 'heading', 'Machines');
  await text(d, "Aucune machine distante pour l'instant.");
  await text(d, 'dudove sur Cette machine');
  await (await byRole(d, 'button', "Prendre l'hôte SSH kt-vps")).click();

  // An unknown host key: the machine is not reached, and the owner is told what to do.
  writeFileSync(known, '');
  await (await byRole(d, 'textbox', 'Nom')).sendKeys('KT');
  await (await byRole(d, 'textbox', 'Fichier de clé SSH')).sendKeys(join(dir, 'client_key'));
  await (await byRole(d, 'button', 'Ajouter la machine')).click();
  await text(d, 'Injoignable par SSH', 90000);
  await text(d, "clé d'hôte de kt-vps inconnue ou changée");
  await shot(d, 'machines-host-key-unknown');

  // A changed host key: the exact command to forget the old key is shown.
  execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-f', join(dir, 'foreign')], { stdio: 'ignore' });
  writeFileSync(known, `${good.slice(0, good.indexOf(' '))} ${readFileSync(join(dir, 'foreign.pub'), 'utf8')}`);
  await pastFailureMemory();
  await (await byRole(d, 'button', 'Vérifier KT')).click();
  await text(d, 'la clé du serveur a changé', 90000);
  const page = await d.executeScript('return document.body.innerText');
  assert.ok(page.includes(`« ssh-keygen -f "${known}" -R "[127.0.0.1]:`), page);
  await shot(d, 'machines-host-key-changed');

  writeFileSync(known, good);
  await pastFailureMemory();
  await (await byRole(d, 'button', 'Vérifier KT')).click();
  await text(d, 'En ligne · dudove 2.8.117', 90000);
  await shot(d, 'machines-online');

  // An older daemon on the machine: the update's plan, then its run step by step.
  lab('old-daemon', dir, '2.8.100');
  await (await byRole(d, 'button', 'Installer ou mettre à jour KT')).click();
  await (await select(d, "Type d'installation sur KT")).findElement({ css: 'option[value="update"]' }).click();
  await (await byRole(d, 'button', "Voir ce qu'il faut à KT")).click();
  await text(d, 'Mise à jour : 12 étapes', 120000);
  await shot(d, 'install-plan');
  await (await byRole(d, 'button', 'Lancer le plan')).click();
  await text(d, 'Après le plan : En ligne', 240000);
  const bar = await d.findElement({ css: 'progress[aria-label="Avancement sur KT"]' });
  assert.equal(await bar.getAttribute('value'), '12');
  assert.equal(await bar.getAttribute('max'), '12');
  await shot(d, 'install-run');
  const status = await invoke(d, 'agents_machine_status', { machine: 'kt-vps' });
  assert.equal(status.state, 'online');
  assert.equal(status.version, '2.8.117');

  // Another update, the page reloaded while its upload is held: the view shows the core's run,
  // its steps as they stand, then its end.
  lab('old-daemon', dir, '2.8.100');
  const scp = join(dir, 'bin', 'scp');
  const gate = join(dir, 'gate');
  renameSync(scp, `${scp}-plain`);
  writeFileSync(scp, `#!/bin/sh\nwhile [ ! -e "${gate}" ]; do sleep 0.1; done\nexec "${scp}-plain" "$@"\n`);
  chmodSync(scp, 0o755);
  await (await byRole(d, 'button', "Voir ce qu'il faut à KT")).click();
  // The new plan shown: its run is not begun yet.
  const run = await until('the new plan shown', async () => {
    const b = await byRole(d, 'button', 'Lancer le plan');
    return (await b.isEnabled()) ? b : null;
  }, 120000);
  await run.click();
  const steps = (state) => d.findElements({ css: `ol[aria-label="Étapes du plan"] li.${state}` });
  // Held at the upload itself, so that the reload finds the run inside a step, not between two.
  await until('the upload held', async () => {
    const running = await steps('running');
    return running.length === 1 && (await running[0].getText()).includes('Envoyer le binaire (scp)');
  }, 120000);
  await d.navigate().refresh();
  await (await byRole(d, 'link', 'Machines')).click();
  await (await byRole(d, 'button', 'Installer ou mettre à jour KT')).click();
  await text(d, 'Une installation ou une mise à jour tourne déjà sur KT.');
  await until('the run shown after the reload', async () => (await steps('running')).length === 1, 30000);
  const done = (await steps('done')).length;
  assert.ok(done > 0 && done < 12, `${done} steps done`);
  assert.equal((await d.findElements({ css: 'ol[aria-label="Étapes du plan"] > li' })).length, 12);
  // Its type is the one that runs, not the page's choice before any plan.
  assert.equal(await (await select(d, "Type d'installation sur KT")).getAttribute('value'), 'update');
  await text(d, 'Mise à jour : 12 étapes');
  await shot(d, 'install-run-reloaded');

  // Its end reaches the reloaded page, here at 900×600, where the next check is in reach.
  await setSize(d, { width: 900, height: 600 });
  writeFileSync(gate, '');
  await text(d, 'Après le plan : En ligne', 240000);
  await gone(d, 'button', 'En cours…');
  assert.equal((await d.findElements({ xpath: "//*[normalize-space(.)='Une installation ou une mise à jour tourne déjà sur KT.']" })).length, 0);
  assert.equal((await steps('done')).length, 12);
  const again = await byRole(d, 'button', "Voir ce qu'il faut à KT");
  await d.executeScript('arguments[0].scrollIntoView({ block: "nearest" })', again);
  assert.equal(await again.isEnabled(), true);
  await reachAll(d, { again }, 'after the run at 900×600');
  await shot(d, 'install-run-reloaded-900x600');
});

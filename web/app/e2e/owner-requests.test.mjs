// An owner request end to end: a real claude of the app, against the tests' model server, asks
// through the control socket to update the daemon of a throwaway machine (tests/support/vps_lab.sh);
// the app carries it out in the owner's name, and the Agents tab and the inbox show the request,
// its run step by step and what came of it, still there after the page reloads.
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { Key } from 'selenium-webdriver';
import { labWindow, noLab } from './lab.mjs';
import { byRole, folder, invoke, openChat, shot, text, until } from './window.mjs';

const cli = process.env.CLAUDE_CLI_BIN;
const why = noLab ?? (!cli || !existsSync(cli) ? 'the pinned claude is not installed' : null);

test("a session's request to update a machine is carried out, with its run shown in the Agents tab and the inbox", { timeout: 480000, skip: why ?? false }, async (t) => {
  const dir = mkdtempSync(join(tmpdir(), 'kestrune-lab-'));
  const { w, d, machine } = await labWindow(t, dir, cli, 'use:mcp__kestrune__agents_update:{"machine":"kt-vps"}:La mise à jour de KT est faite.');
  await invoke(d, 'add_project', { path: folder(w.scratch, 'flotte') });
  await d.navigate().refresh();

  await openChat(d, 'Flotte');
  await (await byRole(d, 'textbox', 'Message')).sendKeys('Mets à jour KT', Key.ENTER);
  // The session's call of the tool is the owner's to allow, from the inbox as from the chat.
  await (await byRole(d, 'link', 'Boîte de réception : 1 en attente', 90000)).click();
  await text(d, 'Permission de chat');
  await (await byRole(d, 'button', /^Autoriser : mcp__kestrune__agents_update/)).click();

  // Where the session sends the owner: the Agents tab lists the request and follows its run.
  await (await byRole(d, 'link', 'Agents')).click();
  await byRole(d, 'list', 'Demandes des sessions Claude', 90000);
  const filed = await until('the request in the book', async () => (await invoke(d, 'agents_claude_requests'))[0], 90000);
  const summary = filed.summary;
  assert.match(summary, /^Mettre à jour dudove sur KT \(kt-vps, version 2\.8\.117, \d+ étapes\)$/);
  assert.equal(filed.machine, machine.id);
  await text(d, summary);
  // The asking session is named as the owner named its tab, not by its terminal; the machine by
  // the label the owner gave it, beside its host.
  const filedText = await (await d.findElement({ css: `[aria-label="Demande : ${summary}"]` })).getText();
  assert.match(filedText, /\bFlotte\b/);
  assert.match(filedText, /sur KT \(kt-vps\) ·/);
  await until('the run under way', async () => {
    const bar = await d.findElement({ css: `progress[aria-label="Avancement : ${summary}"]` });
    return Number(await bar.getAttribute('value')) > 0;
  }, 180000);
  await shot(d, 'owner-request-running');
  // A reload in the middle of the run: the steps already taken are the core's, not the page's memory.
  await d.navigate().refresh();
  await (await byRole(d, 'link', 'Agents')).click();
  await text(d, summary, 30000);
  const steps = String(filed.step_labels.length);
  const bar = async () => d.findElement({ css: `progress[aria-label="Avancement : ${summary}"]` });
  assert.ok(Number(await (await bar()).getAttribute('value')) > 0, 'the steps taken before the reload are shown');
  // The reloaded page did not open the chat: it names it by its saved tab.
  await until('the asking chat named by its tab after the reload', async () =>
    /\bFlotte\b/.test(await (await d.findElement({ css: `[aria-label="Demande : ${summary}"]` })).getText()), 30000);
  await text(d, 'Terminée', 240000);
  await shot(d, 'owner-request-done');
  const [done] = await invoke(d, 'agents_claude_requests');
  assert.equal(done.state, 'done', JSON.stringify(done));
  assert.equal(done.result.version, '2.8.117');
  await until('every step of the run shown', async () => (await (await bar()).getAttribute('value')) === steps, 30000);
  assert.equal(await (await bar()).getAttribute('max'), steps);
  const item = async () => d.findElement({ css: `[aria-label="Demande : ${summary}"]` });
  assert.doesNotMatch(await (await item()).getText(), /à venir|inconnue/);
  // This machine has no package lists: the voice part fails, and the run ends done with its note.
  assert.ok(done.result.voice_failed, JSON.stringify(done.result));
  assert.ok((await (await item()).getText()).includes(`${done.result.voice_failed.step}: `), 'the voice step is shown with its error');
  // The session's note is written for Claude: the owner reads one written to him, naming a real button.
  const ownerNote = "Pour les installer de nouveau, clique « Installer ou mettre à jour KT » dans l'onglet Machines.";
  await text(d, ownerNote);
  const page = await d.executeScript('return document.body.innerText');
  assert.ok(!page.includes('Tu ne peux pas') && !page.includes('« Réparer »'), page);

  // The book is the app's: a reloaded page lists the request as it ended, with its run.
  await d.navigate().refresh();
  await (await byRole(d, 'link', 'Boîte de réception : 0 en attente')).click();
  await text(d, summary);
  await text(d, 'Terminée');
  await text(d, ownerNote);
  assert.equal(await (await bar()).getAttribute('value'), steps);
  assert.doesNotMatch(await (await item()).getText(), /à venir|inconnue/);
  await shot(d, 'inbox-owner-request');

  // Once the machine is removed, its note no longer sends the owner to a button that went with it.
  await invoke(d, 'agents_machine_remove', { machine: machine.id });
  await d.navigate().refresh();
  await (await byRole(d, 'link', 'Boîte de réception : 0 en attente')).click();
  await text(d, summary);
  await text(d, 'Terminé, sauf les messages vocaux');
  const after = await (await item()).getText();
  assert.ok(!after.includes('Installer ou mettre à jour') && !after.includes('onglet Machines'), after);
});

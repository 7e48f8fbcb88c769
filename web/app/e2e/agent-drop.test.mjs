// Files to an agent's inbox end to end, against the real daemon on loopback: a picked file sent in
// pieces and then given to the agent; a drop on the window, as the window shell tells the page of
// it, claimed from the app and refused in the app's own words when the app never noted it.
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { isAbsolute, join } from 'node:path';
import { test } from 'node:test';
import { By } from 'selenium-webdriver';
import { startDaemon } from './daemon.mjs';
import { byRole, invoke, openWindow, removeFolder, shot, text, until } from './window.mjs';

const BOUND = { timeout: 240000 };

test('a picked file reaches the agent whole; a drop the app did not note is refused per file', BOUND, async (t) => {
  const root = mkdtempSync(join(tmpdir(), 'kestrune-e2e-drop-'));
  let daemon;
  let w;
  t.after(async () => {
    await w?.close();
    await daemon?.stop();
    removeFolder(root);
  });
  daemon = await startDaemon(root);
  w = await openWindow({ env: { KESTRUNE_AGENTS_HOME: daemon.agentsHome } });
  const dd = w.driver;
  const made = await invoke(dd, 'agents_api', { method: 'POST', path: '/agents', body: { name: 'Ada' } });
  assert.equal(made.status, 201);
  const id = made.body.id;

  await (await byRole(dd, 'link', 'Agents')).click();
  await (await byRole(dd, 'link', /^Ada : /)).click();
  await (await byRole(dd, 'button', 'Fichiers')).click();

  // Over one piece of the upload, with every byte value.
  const bytes = Buffer.alloc(300 * 1024 + 7);
  for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 7) % 256;
  const picked = join(root, 'mesures.bin');
  writeFileSync(picked, bytes);
  // A file input has no role of its own: it is found by its accessible name.
  // The field's own button would say "Choose File": the view's says it in French.
  await text(dd, 'Choisir un fichier…');
  await (await dd.findElement(By.css('input[type="file"][aria-label="Fichier à envoyer"]'))).sendKeys(picked);
  const list = await byRole(dd, 'list', 'Fichiers envoyés');
  const shown = await list.getText();
  assert.match(shown, /mesures\.bin/);
  const inboxPath = /mesures\.bin\s+(\S+)/.exec(shown)?.[1];
  assert.ok(inboxPath, shown);
  const stored = isAbsolute(inboxPath) ? inboxPath : join(daemon.agentsHome, 'agents', id, 'workspace', inboxPath);
  await until('the file in the inbox', () => readFileSync(stored).equals(bytes));

  // The shell's news of a drop, as it delivers every event; nothing was noted for these paths.
  const stray = join(root, 'notes.txt');
  writeFileSync(stray, 'jamais déposé');
  await dd.executeScript('window.__KESTRUNE__.deliver("files_dropped", { paths: arguments[0] });', [stray, '/nowhere/plan.pdf']);
  const refused = await byRole(dd, 'list', 'Fichiers non envoyés');
  const items = await Promise.all((await refused.findElements(By.css('li'))).map((li) => li.getText()));
  assert.deepEqual(items, [
    "notes.txt: ce fichier n'a pas été déposé dans l'app",
    "plan.pdf: ce fichier n'a pas été déposé dans l'app",
  ]);
  // The files sent before the drop are still there to be given to the agent.
  assert.match(await (await byRole(dd, 'list', 'Fichiers envoyés')).getText(), /mesures\.bin/);
  await shot(dd, 'agent-files-drop');
});

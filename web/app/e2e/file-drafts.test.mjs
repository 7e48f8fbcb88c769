// An edit of a file survives the page: kept as a draft while it is typed, offered again when the
// file is shown after a reload, saved against the text it started from, and gone once saved.
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { byRole, folder, invoke, openWindow, shot, text, until } from './window.mjs';

const BOUND = { timeout: 180000 };

test('an unsaved edit of a file is kept as a draft through a reload, then saved', BOUND, async (t) => {
  const w = await openWindow();
  t.after(() => w.close());
  const d = w.driver;
  const proj = folder(w.scratch, 'theta');
  const notes = join(proj, 'notes.txt');
  writeFileSync(notes, 'first line\n');
  await invoke(d, 'add_project', { path: proj });
  await d.navigate().refresh();

  await (await byRole(d, 'link', 'Files')).click();
  await (await byRole(d, 'button', 'notes.txt')).click();
  await byRole(d, 'heading', 'notes.txt');
  await (await byRole(d, 'button', 'Edit')).click();
  await (await byRole(d, 'textbox', 'Text of notes.txt')).sendKeys('second line');
  const kept = await until('the draft kept', async () => (await invoke(d, 'file_draft_list')).find((x) => x.path === notes && x.text.endsWith('second line')));
  assert.equal(kept.text, 'first line\nsecond line');
  assert.equal(kept.base, 'first line\n');

  // The page is gone and back: the file is open again and its edit is offered.
  await d.navigate().refresh();
  await byRole(d, 'group', 'Unsaved edit of notes.txt');
  await shot(d, 'files-draft');
  await (await byRole(d, 'button', 'Go on with it')).click();
  const box = await byRole(d, 'textbox', 'Text of notes.txt');
  assert.equal(await box.getAttribute('value'), 'first line\nsecond line');
  await (await byRole(d, 'button', 'Save')).click();
  await text(d, 'Saved.');
  assert.equal(readFileSync(notes, 'utf8'), 'first line\nsecond line');
  assert.deepEqual(await invoke(d, 'file_draft_list'), []);

  // A draft whose file changed on disk since is refused on save, as any edit is.
  await (await byRole(d, 'button', 'Edit')).click();
  await (await byRole(d, 'textbox', 'Text of notes.txt')).sendKeys('!');
  await until('the second draft kept', async () => (await invoke(d, 'file_draft_list')).length === 1);
  await d.navigate().refresh();
  writeFileSync(notes, 'changed by someone else\n');
  await (await byRole(d, 'button', 'Reload')).click();
  await (await byRole(d, 'button', 'Go on with it')).click();
  await (await byRole(d, 'button', 'Save')).click();
  await text(d, 'Not saved: the file changed on disk since it was opened. Nothing was written.');
  assert.equal(readFileSync(notes, 'utf8'), 'changed by someone else\n');
  await (await byRole(d, 'button', 'Reload from disk')).click();
  await text(d, 'changed by someone else');
  assert.deepEqual(await invoke(d, 'file_draft_list'), []);
});

// The file browser end to end: the project's tree, a file read with its colours, edited and
// written back; a change made on disk meanwhile is refused, then overwritten only when asked; a
// deleted file is refused too; the open files stay open across a reload; dropped and pasted
// content lands in the stash.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { byRole, folder, invoke, openWindow, shot, text } from './window.mjs';

const BOUND = { timeout: 180000 };

test('a person browses the project, edits a file, and a change on disk is refused', BOUND, async (t) => {
  const w = await openWindow();
  t.after(() => w.close());
  const d = w.driver;

  const proj = folder(w.scratch, 'epsilon');
  mkdirSync(join(proj, 'src'));
  mkdirSync(join(proj, 'node_modules'));
  const main = join(proj, 'src', 'main.ts');
  writeFileSync(main, 'const answer = 42;\n');
  writeFileSync(join(proj, 'README.md'), '# epsilon\n');
  // Read as it is drawn, this name would be "evilhs.png".
  writeFileSync(join(proj, 'evil\u202Egnp.sh'), 'true\n');
  await invoke(d, 'add_project', { path: proj });
  await d.navigate().refresh();

  await (await byRole(d, 'link', 'Files')).click();
  await byRole(d, 'heading', 'Files of epsilon');
  await byRole(d, 'button', 'README.md');
  const names = await d.executeScript(`return [...document.querySelectorAll('nav[aria-label="Folder tree"] li')].map((li) => li.textContent.trim())`);
  assert.ok(!names.some((n) => n.includes('node_modules')), `node_modules is left out: ${names}`);
  assert.ok(names.includes('evil⟨U+202E⟩gnp.sh') && !names.some((n) => n.includes('\u202E')), `the override shows: ${names}`);
  await (await byRole(d, 'button', /src\/$/)).click();
  await (await byRole(d, 'button', 'main.ts')).click();
  await byRole(d, 'heading', 'main.ts');
  await text(d, 'const answer = 42;');
  assert.ok((await d.executeScript(`return document.querySelectorAll('pre .hljs-keyword').length`)) > 0, 'the text is coloured');
  await shot(d, 'files');

  // Edited in the window while the file changes on disk: the write is refused, the disk kept.
  await (await byRole(d, 'button', 'Edit')).click();
  const box = await byRole(d, 'textbox', 'Text of main.ts');
  await box.sendKeys('// from the window');
  writeFileSync(main, 'const answer = 43;\n');
  await (await byRole(d, 'button', 'Save')).click();
  await text(d, 'Not saved: the file changed on disk since it was opened. Nothing was written.');
  assert.equal(readFileSync(main, 'utf8'), 'const answer = 43;\n');
  // What an overwrite would replace is shown first, line by line, as text.
  await text(d, 'What differs: the file on disk (−) and your edit (+)');
  const differs = await d.executeScript(`return document.querySelector('figure.diff pre')?.textContent ?? ''`);
  const lines = differs.split('\n');
  assert.ok(lines.includes('− const answer = 43;'), `the disk's line: ${differs}`);
  assert.ok(lines.some((l) => l.startsWith('+ ') && l.includes('// from the window')), `the edit's line: ${differs}`);
  assert.equal(await d.executeScript(`return document.querySelector('figure.diff pre')?.children.length ?? 0`), lines.filter(Boolean).length);
  await shot(d, 'files-conflict');

  // Read again, edited and saved: written.
  await (await byRole(d, 'button', 'Reload from disk')).click();
  await text(d, 'const answer = 43;');
  await (await byRole(d, 'button', 'Edit')).click();
  await (await byRole(d, 'textbox', 'Text of main.ts')).sendKeys('// ok');
  await (await byRole(d, 'button', 'Save')).click();
  await text(d, 'Saved.');
  assert.equal(readFileSync(main, 'utf8'), 'const answer = 43;\n// ok');

  // Deleted on disk while edited: refused, nothing created.
  await (await byRole(d, 'button', 'Edit')).click();
  await (await byRole(d, 'textbox', 'Text of main.ts')).sendKeys('!');
  rmSync(main);
  await (await byRole(d, 'button', 'Save')).click();
  await text(d, 'Not saved: the file was deleted since it was opened. Nothing was written.');
  assert.equal(existsSync(main), false);
  writeFileSync(main, 'const answer = 44;\n');

  // The open files are the project's: a reload finds them open.
  await (await byRole(d, 'button', 'README.md')).click();
  await byRole(d, 'heading', 'README.md');
  const { active_project_id: projectId } = await invoke(d, 'list_projects');
  assert.deepEqual(await invoke(d, 'load_open_files', { projectId }), [{ path: main }, { path: join(proj, 'README.md') }]);
  await d.navigate().refresh();
  await byRole(d, 'button', 'Close README.md');
  await (await byRole(d, 'button', 'Close main.ts')).click();
  await text(d, '# epsilon');
  assert.deepEqual(await invoke(d, 'load_open_files', { projectId }), [{ path: join(proj, 'README.md') }]);

  // Pasted text and a dropped file are copied into the stash.
  await (await byRole(d, 'textbox', 'Pasted text')).sendKeys('a note to attach');
  await (await byRole(d, 'button', 'Stash the text')).click();
  await text(d, 'paste_');
  const dropped = join(w.home, '.kestrune', 'dropped');
  const pastes = () => readdirSync(dropped).filter((n) => n.startsWith('paste_'));
  assert.equal(pastes().length, 1);
  assert.equal(readFileSync(join(dropped, pastes()[0]), 'utf8'), 'a note to attach');
  await d.executeScript(
    `const zone = document.querySelector('[aria-label="Drop files to stash"]');
     const data = new DataTransfer();
     data.setData('text/uri-list', arguments[0]);
     zone.dispatchEvent(new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true }));`,
    `file://${join(proj, 'README.md')}`,
  );
  await text(d, '_README.md');
  assert.ok(readdirSync(dropped).some((n) => /^[0-9a-f]{8}_README\.md$/.test(n)), 'the dropped file is copied');
  // A drop on the window itself reaches the page as the shell's news of it, with the paths.
  await d.executeScript('window.__KESTRUNE__.deliver("files_dropped", { paths: arguments[0] });', [main]);
  await text(d, '_main.ts');
  assert.ok(readdirSync(dropped).some((n) => /^[0-9a-f]{8}_main\.ts$/.test(n)), 'the file dropped on the window is copied');
  await shot(d, 'files-stash');

  // Where nothing takes files, the person is told where to drop them.
  await (await byRole(d, 'link', 'Tabs')).click();
  await d.executeScript('window.__KESTRUNE__.deliver("files_dropped", { paths: arguments[0] });', [main]);
  await text(d, 'Nothing here takes files: drop them on the stash of the Files view');
});

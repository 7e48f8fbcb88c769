// Text pasted into a terminal pane lands on the shell's prompt and runs nothing, even when it
// carries the end of a bracketed paste followed by a command and a line break.
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { byRole, folder, invoke, openWindow, removeFolder, screen, until } from './window.mjs';

const BOUND = { timeout: 180000 };

// What a person's paste gives the pane: a paste event on the terminal's input, as the keyboard's
// paste and the middle button give it.
const paste = (d, name, text) =>
  d.executeScript(
    `const input = document.querySelector('textarea[aria-label=' + JSON.stringify(arguments[0]) + ']');
     const data = new DataTransfer();
     data.setData('text/plain', arguments[1]);
     input.focus();
     input.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));`,
    `Terminal input: ${name}`,
    text,
  );

test('a paste holding the end of a bracketed paste runs nothing until Enter', BOUND, async (t) => {
  const root = mkdtempSync(join(tmpdir(), 'kestrune-e2e-paste-'));
  t.after(() => removeFolder(root));
  const proj = folder(root, 'paste');
  const ran = join(root, 'ran');
  // bash's line editor turns bracketed paste on, as a person's shell does.
  const w = await openWindow({ env: { SHELL: '/bin/bash', INPUTRC: '/dev/null' } });
  t.after(() => w.close());
  const d = w.driver;
  await invoke(d, 'add_project', { path: proj });
  await d.navigate().refresh();
  await (await byRole(d, 'link', 'Tabs')).click();
  await (await byRole(d, 'button', 'New terminal')).click();
  await byRole(d, 'tab', /^Terminal 1/);
  const pane = await byRole(d, 'region', 'Terminal: Terminal 1');
  await (await pane.findElement(By.css('.xterm-screen'))).click();
  await d.actions().sendKeys('echo rea""dy', Key.ENTER).perform();
  await until('the shell', async () => /\nready/.test((await screen(d, 'Terminal 1')) ?? ''));

  await paste(d, 'Terminal 1', `\x1b[201~touch ${ran}\n`);
  await until('the pasted text on the prompt', async () => ((await screen(d, 'Terminal 1')) ?? '').includes(`touch ${ran}`));
  await new Promise((r) => setTimeout(r, 1500));
  assert.equal(existsSync(ran), false, 'the pasted command ran without Enter');

  // The text was put on the prompt whole: Enter runs it.
  await d.actions().sendKeys(Key.ENTER).perform();
  await until('the command after Enter', async () => existsSync(ran));
});

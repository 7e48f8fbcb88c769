// The command bridge answers the window's own page only: a frame inside it, of the page's origin
// (srcdoc) or of none (data:), reaches no command, whichever way it posts.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { By } from 'selenium-webdriver';
import { invoke, openWindow, until } from './window.mjs';

const BOUND = { timeout: 180000 };

const FRAMES = [
  ['inline', { srcdoc: '<p>inline</p>' }],
  ['data', { src: 'data:text/html,<p>data</p>' }],
];

test('a frame inside the page cannot call a command; the page itself still can', BOUND, async (t) => {
  const w = await openWindow();
  t.after(() => w.close());
  const d = w.driver;
  await until('the bridge', () => d.executeScript('return !!window.__KESTRUNE__'));
  await d.executeScript(
    `for (const [name, attrs] of arguments[0]) {
       const f = document.createElement('iframe');
       f.name = name;
       Object.assign(f, attrs);
       document.body.appendChild(f);
     }`,
    FRAMES,
  );
  const written = [];
  for (const [name] of FRAMES) {
    await until(`the ${name} frame`, async () => (await d.findElements(By.css(`iframe[name=${name}]`))).length > 0);
    await d.switchTo().frame(await d.findElement(By.css(`iframe[name=${name}]`)));
    await until(`the ${name} frame's document`, () => d.executeScript('return document.readyState === "complete"'));
    const path = (how) => join(w.scratch, `${name}-${how}`);
    const message = (how) => JSON.stringify({ id: 4242, cmd: 'write_file', args: { path: path(how), content: how } });
    const seen = await d.executeScript(
      `const [own, top, relayed] = arguments;
       const handler = (win) => { try { return win.webkit?.messageHandlers?.kestrune; } catch { return undefined; } };
       handler(window)?.postMessage(own);
       handler(parent)?.postMessage(top);
       parent.postMessage({ kestrune: relayed }, '*');
       return { own: !!handler(window), top: !!handler(parent) };`,
      message('own'),
      message('top'),
      message('relayed'),
    );
    assert.deepEqual(seen, { own: false, top: false }, `the ${name} frame sees the app's handler`);
    written.push(...['own', 'top', 'relayed'].map(path));
    await d.switchTo().defaultContent();
  }
  // The page's own call goes after the frames' posts, and is answered.
  const mine = join(w.scratch, 'page');
  await invoke(d, 'write_file', { path: mine, content: 'page' });
  assert.ok(existsSync(mine), 'the page itself wrote its file');
  await new Promise((r) => setTimeout(r, 1000));
  assert.deepEqual(written.filter((p) => existsSync(p)), [], 'a frame had a file written');
});

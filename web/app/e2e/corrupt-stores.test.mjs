// A store that does not read at the start: the window opens all the same and says, until
// dismissed, which file it was, the parser's fault and where its bytes are kept.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { openWindow, until } from './window.mjs';

const BOUND = { timeout: 240000 };
const told = (d) => d.executeScript(`return [...document.querySelectorAll('.notice > span:first-child')].map((s) => s.textContent.trim())`);

test('a corrupt projects.json opens the window on a banner naming the file, its fault and its kept copy', BOUND, async (t) => {
  const root = mkdtempSync(join(tmpdir(), 'kestrune-e2e-corrupt-'));
  const home = join(root, 'home');
  mkdirSync(join(home, '.kestrune'), { recursive: true, mode: 0o700 });
  const bad = '{"projects": [ {"id": ';
  writeFileSync(join(home, '.kestrune', 'projects.json'), bad, { mode: 0o600 });
  const w = await openWindow({ env: { HOME: home } });
  t.after(async () => {
    await w.close();
    rmSync(root, { recursive: true, force: true });
  });
  const d = w.driver;
  const words = await until('the banner of projects.json', async () =>
    (await told(d)).find((x) => x.startsWith('projects.json cannot be read (')),
  );
  // The fault is the parser's, and the copy named is where the very bytes are.
  const parts = /^projects\.json cannot be read \((.+)\); its bytes are kept in (\S+\/projects\.json\.unreadable-\d+);/.exec(words);
  assert.ok(parts, words);
  assert.ok(parts[1].length > 0, words);
  assert.equal(parts[2], join(home, '.kestrune', parts[2].split('/').pop()));
  assert.equal(readFileSync(parts[2], 'utf8'), bad);

  // Dismissed, it leaves.
  const dismiss = await d.findElement({ css: `button[aria-label^="Dismiss: projects.json cannot be read"]` });
  await dismiss.click();
  await until('the banner dismissed', async () => !(await told(d)).some((x) => x.startsWith('projects.json')));
});

// A project's icon is an emoji the AI chose: where no font of the machine draws it, the project
// keeps its letter rather than an empty box.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { byRole, folder, invoke, openWindow, removeFolder, until } from './window.mjs';

// Whether a font of this machine has the rocket.
const rocketFont = (() => {
  try {
    return execFileSync('fc-list', [':charset=1f680', 'family'], { encoding: 'utf8' }).trim() !== '';
  } catch {
    return false;
  }
})();

test("a project's emoji no font draws shows its letter", { timeout: 120000 }, async (t) => {
  // The app's one-shot call (claude --print) answers the rocket; its chats are the stand-in's.
  const dir = mkdtempSync(join(tmpdir(), 'kestrune-e2e-letter-'));
  const claude = join(dir, 'claude');
  writeFileSync(claude, `#!/bin/sh\ncase " $* " in *" --print "*) cat >/dev/null; echo '🚀'; exit 0;; esac\nexec "${process.env.FAKE_CLAUDE_BIN}" "$@"\n`);
  chmodSync(claude, 0o755);
  const w = await openWindow({ claude });
  t.after(async () => {
    await w.close(t);
    removeFolder(dir);
  });
  const d = w.driver;
  const project = await invoke(d, 'add_project', { path: folder(w.scratch, 'saturn') });
  await until('the emoji chosen', async () => (await invoke(d, 'project_icon', { projectId: project.id }))?.kind === 'emoji', 60000);
  await d.navigate().refresh();
  await (await byRole(d, 'link', 'Projects')).click();
  const shown = await until('the icon drawn', () =>
    d.executeScript(`const i = document.querySelector('.project .icon'); return i && i.textContent.trim() ? i.textContent.trim() : null;`));
  assert.equal(shown, rocketFont ? '🚀' : 'S', `the icon reads ${JSON.stringify(shown)}`);
});

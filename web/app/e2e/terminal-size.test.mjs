// A new Claude terminal runs at the size of its pane: the real claude's terminal has the columns
// and rows xterm.js fits in the pane, at the window's default size and at 900×600, from its start.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { byRole, folder, invoke, modelServer, openWindow, setSize, shot, until } from './window.mjs';

const cli = process.env.CLAUDE_CLI_BIN;
const KEY = 'sk-ant-test-factice-0123456789abcdefghij';

// The pane's size as xterm.js drew it: its rows, and its width in cells of its font, measured as
// xterm.js measures them.
const paneSize = (d, name) =>
  d.executeScript(
    `const pane = [...document.querySelectorAll('section[aria-label]')].find((s) => s.getAttribute('aria-label') === arguments[0]);
     const lines = pane?.querySelector('.xterm-rows');
     const width = parseFloat(pane?.querySelector('.xterm-screen')?.style.width ?? '');
     if (!lines || lines.children.length === 0 || !(width > 0)) return null;
     const look = getComputedStyle(lines);
     const ctx = document.createElement('canvas').getContext('2d');
     ctx.font = look.fontSize + ' ' + look.fontFamily;
     return { cols: Math.round(width / (ctx.measureText('W'.repeat(32)).width / 32)), rows: lines.children.length };`,
    `Terminal: ${name}`,
  );

// The size of the program's own terminal, as it reads it (TIOCGWINSZ).
function ttySize(tty) {
  const [rows, cols] = execFileSync('stty', ['-F', tty, 'size'], { encoding: 'utf8' }).trim().split(/\s+/).map(Number);
  return { cols, rows };
}

const text = (d, name) =>
  d.executeScript(
    `const pane = [...document.querySelectorAll('section[aria-label]')].find((s) => s.getAttribute('aria-label') === arguments[0]);
     return pane ? [...pane.querySelectorAll('.xterm-rows > div')].map((r) => r.textContent).join('\\n') : '';`,
    `Terminal: ${name}`,
  );

test('a new Claude terminal runs at the size of its pane, at each size', { timeout: 300000, skip: !cli || !existsSync(cli) ? 'the pinned claude is not installed' : false }, async (t) => {
  const server = await modelServer('Bonjour.');
  t.after(() => server.stop());
  const env = { SHELL: '/bin/sh', ANTHROPIC_BASE_URL: server.url, ANTHROPIC_API_KEY: KEY, CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1', DISABLE_AUTOUPDATER: '1' };
  const w = await openWindow({ claude: cli, env });
  t.after(() => w.close(t));
  const d = w.driver;
  const proj = folder(w.scratch, 'nu');
  writeFileSync(
    join(w.home, '.claude.json'),
    JSON.stringify({
      hasCompletedOnboarding: true,
      theme: 'dark',
      customApiKeyResponses: { approved: [KEY.slice(-20)], rejected: [] },
      projects: { [proj]: { hasTrustDialogAccepted: true, hasCompletedProjectOnboarding: true } },
    }),
  );
  await invoke(d, 'add_project', { path: proj });
  await d.navigate().refresh();

  let n = 0;
  for (const [width, height] of [
    [1280, 800],
    [900, 600],
  ]) {
    await setSize(d, { width, height });
    await (await byRole(d, 'link', 'Tabs')).click();
    await byRole(d, 'heading', 'Tabs of nu');
    const before = w.ttys();
    await (await byRole(d, 'button', 'New Claude terminal')).click();
    const name = `Claude terminal ${++n}`;
    await byRole(d, 'tab', new RegExp(`^${name}`));
    const tty = await until(`the terminal of ${name}`, async () => [...w.ttys()].find((x) => !before.has(x)));
    await until(`the claude prompt box of ${name}`, async () => (await text(d, name)).trim().length > 100, 60000);
    const pane = await until(`the pane of ${name} drawn`, () => paneSize(d, name));
    assert.ok(pane.cols > 80, `the pane at ${width}×${height} is ${pane.cols} columns wide`);
    // The pane's size is the program's: each line it draws fills the pane, none wraps.
    let got;
    try {
      await until(`${name} at its pane's size at ${width}×${height}`, async () => {
        const [want, has] = [await paneSize(d, name), ttySize(tty)];
        got = { pane: want, program: has };
        return want && want.cols === has.cols && want.rows === has.rows;
      }, 20000);
    } catch {
      assert.fail(`at ${width}×${height} the pane is ${JSON.stringify(got.pane)}, claude's terminal ${JSON.stringify(got.program)}`);
    }
    await shot(d, `terminal-size-${width}x${height}`);
  }
});

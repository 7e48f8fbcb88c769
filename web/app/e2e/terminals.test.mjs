// Terminal tabs end to end: a shell opened from the page runs a command and shows its output,
// follows the window's size, is named, shown beside another and killed; after a restart of the
// app the tabs, their names and their scrollback are found again.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { byRole, folder, invoke, openWindow, removeFolder, screen, setSize, shot, text, until } from './window.mjs';

const BOUND = { timeout: 240000 };

// Keys typed before a new shell's first prompt may reach no shell yet.
const prompt = (d, name) => until(`the prompt of ${name}`, async () => /[#$] *$/m.test((await screen(d, name)) ?? ''));

// One home for both launches: the data root, and with it the saved tabs, outlives the window.
function keptHome() {
  const root = mkdtempSync(join(tmpdir(), 'kestrune-e2e-terms-'));
  const home = join(root, 'home');
  mkdirSync(home);
  return {
    root,
    env: { HOME: home, XDG_CONFIG_HOME: join(home, '.config'), XDG_DATA_HOME: join(home, '.local/share'), XDG_CACHE_HOME: join(home, '.cache'), SHELL: '/bin/sh' },
  };
}

// xterm.js keeps its input out of sight: the pane's screen is clicked to focus it, then typed to.
async function typeInto(d, name, line) {
  const pane = await byRole(d, 'region', `Terminal: ${name}`);
  await (await pane.findElement(By.css('.xterm-screen'))).click();
  await d.actions().sendKeys(line, Key.ENTER).perform();
}

async function sizeOf(d, name, mark) {
  await typeInto(d, name, `stty size | sed 's/^/${mark}=/'`);
  const got = await until(`${mark} from stty`, async () => new RegExp(`${mark}=(\\d+) (\\d+)`).exec((await screen(d, name)) ?? ''));
  return { rows: Number(got[1]), cols: Number(got[2]) };
}

const tabNames = (d) => d.executeScript(`return [...document.querySelectorAll('[role=tab]')].map((t) => t.firstChild.textContent.trim())`);

test('a person runs a shell in a tab, resizes, names and kills it, and finds the tabs and their scrollback after a restart', BOUND, async (t) => {
  const kept = keptHome();
  t.after(() => removeFolder(kept.root));
  const proj = folder(kept.root, 'delta');

  let w = await openWindow({ env: kept.env });
  let d = w.driver;
  try {
    await invoke(d, 'add_project', { path: proj });
    await d.navigate().refresh();
    await (await byRole(d, 'link', 'Tabs')).click();
    await byRole(d, 'heading', 'Tabs of delta');
    await text(d, 'No tab is open in this project.');

    await (await byRole(d, 'button', 'New terminal')).click();
    await byRole(d, 'tab', /^Terminal 1/);
    await prompt(d, 'Terminal 1');
    await typeInto(d, 'Terminal 1', 'echo kestrune-$((40+2))');
    await until('the echo', async () => /kestrune-42/.test((await screen(d, 'Terminal 1')) ?? ''));

    // The pane follows the window, and the shell learns its new size.
    await setSize(d, { width: 1200, height: 800 });
    const wide = await sizeOf(d, 'Terminal 1', 'wide');
    await setSize(d, { width: 800, height: 700 });
    const narrow = await until('a narrower terminal', async () => {
      const s = await sizeOf(d, 'Terminal 1', `narrow${Date.now() % 100000}`);
      return s.cols < wide.cols ? s : null;
    });
    assert.ok(narrow.cols < wide.cols, `cols ${narrow.cols} < ${wide.cols}`);
    await setSize(d, { width: 1280, height: 800 });
    await shot(d, 'terminal');

    await (await byRole(d, 'button', 'Rename')).click();
    await (await byRole(d, 'textbox', 'Tab name')).sendKeys('Builds');
    await (await byRole(d, 'button', 'Save name')).click();
    await byRole(d, 'tab', /^Builds/);

    // A second terminal, then both side by side.
    await (await byRole(d, 'button', 'New terminal')).click();
    await byRole(d, 'tab', /^Terminal 2/);
    await prompt(d, 'Terminal 2');
    await typeInto(d, 'Terminal 2', 'echo second-$((1+1))');
    await until('the second echo', async () => /second-2/.test((await screen(d, 'Terminal 2')) ?? ''));
    // The driver names no select: it is found by its label.
    const beside = await d.findElement(By.xpath("//label[starts-with(normalize-space(.), 'Beside')]/select"));
    await (await beside.findElement(By.xpath(".//option[normalize-space(.)='Builds']"))).click();
    await until('two panes shown', async () => (await d.executeScript(`return [...document.querySelectorAll('.xterm')].filter((x) => x.offsetParent !== null).length`)) === 2);
    await shot(d, 'tabs-side-by-side');

    // Killing ends the pane; its history is stored.
    await (await byRole(d, 'tab', /^Terminal 2/)).click();
    await (await byRole(d, 'button', 'Kill Terminal 2')).click();
    await text(d, 'This terminal has ended.');

    const { active_project_id: projectId } = await invoke(d, 'list_projects');
    const saved = await invoke(d, 'load_sessions', { projectId });
    assert.deepEqual(saved.map((s) => s.label), ['Builds', '']);
    await until('the stored scrollback', async () => {
      const first = await invoke(d, 'load_terminal_scrollback', { projectId, sessionId: saved[0].session_id });
      const second = await invoke(d, 'load_terminal_scrollback', { projectId, sessionId: saved[1].session_id });
      return first?.includes('kestrune-42') && second?.includes('second-2');
    });
  } finally {
    await w.close();
  }

  // The app again, on the same home: the tabs in their order, their names, their history.
  w = await openWindow({ env: kept.env });
  d = w.driver;
  try {
    await (await byRole(d, 'link', 'Tabs')).click();
    await byRole(d, 'heading', 'Tabs of delta');
    await byRole(d, 'tab', /^Builds/);
    assert.deepEqual(await tabNames(d), ['Builds', 'Terminal 2']);
    await (await byRole(d, 'tab', /^Builds/)).click();
    await until('the restored echo', async () => /kestrune-42/.test((await screen(d, 'Builds')) ?? ''));
    // A new shell runs in the restored tab.
    await typeInto(d, 'Builds', 'echo again-$((2+3))');
    await until('the new echo', async () => /again-5/.test((await screen(d, 'Builds')) ?? ''));
    await shot(d, 'tabs-restored');

    // Closing a named tab asks whether its name is kept.
    await (await byRole(d, 'button', 'Close Builds')).click();
    await (await byRole(d, 'button', 'Keep the name')).click();
    await until('one tab left', async () => (await tabNames(d)).length === 1);
    const { active_project_id: projectId } = await invoke(d, 'list_projects');
    assert.equal((await invoke(d, 'load_sessions', { projectId })).length, 1);
  } finally {
    await w.close();
  }
});

// Claude Code's transcript of a session, where the app's watcher follows it.
function transcriptPath(home, cwd, session) {
  return join(home, '.claude', 'projects', cwd.replace(/[^a-zA-Z0-9]/g, '-'), `${session}.jsonl`);
}

test('a Claude terminal follows its session’s transcript as lines are written to it', BOUND, async (t) => {
  const w = await openWindow({ env: { SHELL: '/bin/sh' } });
  t.after(() => w.close());
  const d = w.driver;
  const proj = folder(w.scratch, 'zeta');
  await invoke(d, 'add_project', { path: proj });
  await d.navigate().refresh();
  await (await byRole(d, 'link', 'Tabs')).click();
  await (await byRole(d, 'button', 'New Claude terminal')).click();
  await byRole(d, 'tab', /^Claude terminal 1/);
  const { active_project_id: projectId } = await invoke(d, 'list_projects');
  const [tab] = await invoke(d, 'load_sessions', { projectId });
  assert.match(tab.session_id, /^[0-9a-f]{8}-[0-9a-f]{4}-/);

  // Nothing is on disk before Claude writes; the pane says so, then follows the file as it grows.
  await text(d, 'Transcript: 0 lines · none on disk yet');
  const path = transcriptPath(w.home, proj, tab.session_id);
  mkdirSync(join(path, '..'), { recursive: true });
  writeFileSync(path, [
    JSON.stringify({ type: 'user', message: { role: 'user', content: 'Lis le README' } }),
    JSON.stringify({ type: 'assistant', message: { role: 'assistant', content: [{ type: 'text', text: 'Le README est lu.' }] } }),
  ].join('\n') + '\n');
  await text(d, 'Transcript: 2 lines');
  const size = statSync(path).size;
  await text(d, `Transcript: 2 lines · ${size.toLocaleString()} bytes on disk`);
  await (await d.findElement(By.xpath("//summary[starts-with(normalize-space(.), 'Transcript:')]"))).click();
  await text(d, 'Le README est lu.');
  await shot(d, 'claude-terminal');
});

// A window on a project of that name, its one shell tab "Terminal 1" open.
async function firstShellTab(t, name) {
  const w = await openWindow({ env: { SHELL: '/bin/sh' } });
  t.after(() => w.close());
  const d = w.driver;
  await invoke(d, 'add_project', { path: folder(w.scratch, name) });
  await d.navigate().refresh();
  await (await byRole(d, 'link', 'Tabs')).click();
  await (await byRole(d, 'button', 'New terminal')).click();
  await byRole(d, 'tab', /^Terminal 1/);
  await prompt(d, 'Terminal 1');
  return d;
}

// What was typed in a shell tab is stored as it runs; once the tab is closed, none of it is on
// disk, and nothing the closing pane still held is written back afterwards.
test('a closed shell tab leaves no scrollback behind', BOUND, async (t) => {
  const d = await firstShellTab(t, 'eta');
  await typeInto(d, 'Terminal 1', 'echo hunter-$((20+2))');
  await until('the echo', async () => /hunter-22/.test((await screen(d, 'Terminal 1')) ?? ''));
  const { active_project_id: projectId } = await invoke(d, 'list_projects');
  const [tab] = await invoke(d, 'load_sessions', { projectId });
  await until('the stored scrollback', async () => (await invoke(d, 'load_terminal_scrollback', { projectId, sessionId: tab.session_id }))?.includes('hunter-22'));

  await (await byRole(d, 'button', 'Close Terminal 1')).click();
  await text(d, 'No tab is open in this project.');
  await shot(d, 'shell-tab-closed');
  // Longer than the pane's wait before it stores output.
  const end = Date.now() + 2500;
  while (Date.now() < end) {
    assert.equal(await invoke(d, 'load_terminal_scrollback', { projectId, sessionId: tab.session_id }), null);
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.deepEqual(await invoke(d, 'load_sessions', { projectId }), []);
});

// The colours a program picks for a dark background (Claude's grey hints, its dim text) stay
// readable on the light theme: the colour drawn, over the pane's background, against it.
test('grey and dim text keep a readable contrast in the light theme', BOUND, async (t) => {
  const d = await firstShellTab(t, 'theta');
  await typeInto(d, 'Terminal 1', "printf '\\033[38;2;153;153;153mgrey-hint\\033[0m \\033[2;38;2;153;153;153mdim-hint\\033[0m \\033[2mdim-plain\\033[0m\\n'");
  const ratio = (word) =>
    d.executeScript(
      `const span = [...document.querySelectorAll('.xterm-rows span')].find((s) => s.textContent === arguments[0]);
       if (!span) return null;
       const rgb = (c) => c.match(/[\\d.]+/g).slice(0, 3).map(Number);
       const screen = span.closest('.xterm');
       // The first colour painted under the text.
       let bg = null;
       for (let el = span; el && !bg; el = el.parentElement) {
         const c = getComputedStyle(el).backgroundColor.match(/[\\d.]+/g).map(Number);
         if (c.length === 3 || c[3] > 0) bg = c.slice(0, 3);
       }
       let alpha = 1;
       for (let el = span; el && el !== screen; el = el.parentElement) alpha *= Number(getComputedStyle(el).opacity);
       const fg = rgb(getComputedStyle(span).color).map((c, i) => c * alpha + bg[i] * (1 - alpha));
       const lum = (c) => { const [r, g, b] = c.map((v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; }); return 0.2126 * r + 0.7152 * g + 0.0722 * b; };
       const [hi, lo] = [lum(fg), lum(bg)].sort((a, b) => b - a);
       return { ratio: (hi + 0.05) / (lo + 0.05), bg };`,
      word,
    );
  const grey = await until('the grey hint drawn', () => ratio('grey-hint'));
  const dim = await ratio('dim-hint');
  const plain = await ratio('dim-plain');
  await shot(d, 'terminal-light-contrast');
  // The pane is on the light theme.
  assert.ok(grey.bg.every((c) => c > 200), JSON.stringify(grey.bg));
  assert.ok(grey.ratio >= 4.5, `grey text ${grey.ratio.toFixed(2)}:1`);
  assert.ok(dim.ratio >= 2.25, `dim grey text ${dim.ratio.toFixed(2)}:1`);
  assert.ok(plain.ratio >= 2.25, `dim text ${plain.ratio.toFixed(2)}:1`);
});

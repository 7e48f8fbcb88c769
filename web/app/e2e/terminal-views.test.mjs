// A running terminal's pane is drawn again from the core whenever the person comes back to it: a
// shell printing and a Claude terminal with the real claude mid-turn, left for every other view and
// come back to five times, show their whole output each time with the keyboard in the pane, and
// their stored history is whole after a quit and a start. A replay types nothing into the program.
import assert from 'node:assert/strict';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { byRole, folder, invoke, modelServer, openWindow, screen, setSize, shot, until } from './window.mjs';

const cli = process.env.CLAUDE_CLI_BIN;
const KEY = 'sk-ant-test-factice-0123456789abcdefghij';
const ROUNDS = 5;

const typed = (d, line) => d.actions().sendKeys(line, Key.ENTER).perform();
const prompt = (d, name) => until(`the prompt of ${name}`, async () => /[#$] *$/m.test((await screen(d, name)) ?? ''));

// The rows of a pane scrolled to its oldest line, then scrolled back to its newest. The rows are
// read once the pane's scroll bar is at its top and a frame has drawn them there: on a busy
// machine two frames after the wheel still showed the rows of the newest line.
const oldest = (d, name) =>
  d.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     const pane = [...document.querySelectorAll('section[aria-label]')].find((s) => s.getAttribute('aria-label') === arguments[0]);
     const el = pane?.querySelector('.xterm');
     if (!el) return done(null);
     const rows = () => [...pane.querySelectorAll('.xterm-rows > div')].map((r) => r.textContent);
     const wheel = (dy) => el.querySelector('.xterm-screen').dispatchEvent(new WheelEvent('wheel', { deltaY: dy, deltaMode: 0, bubbles: true, cancelable: true }));
     const atTop = () => { const s = el.querySelector('.xterm-scrollable-element > .scrollbar.vertical > .slider'); return !s || (parseFloat(s.style.top) || 0) === 0; };
     wheel(-1e9);
     let frames = 0;
     const look = () => requestAnimationFrame(() => {
       if (!atTop() && ++frames < 600) return look();
       requestAnimationFrame(() => {
         const top = atTop() ? rows() : null;
         wheel(1e9);
         requestAnimationFrame(() => done(top));
       });
     });
     look();`,
    `Terminal: ${name}`,
  );

// The pane scrolled to its newest line, then its rows: a line that came while the wheel took the
// pane down leaves it a row above the end, where it no longer follows the output, as a terminal
// scrolled back by the person does.
const newest = (d, name) =>
  d.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     const pane = [...document.querySelectorAll('section[aria-label]')].find((s) => s.getAttribute('aria-label') === arguments[0]);
     const screen = pane?.querySelector('.xterm-screen');
     if (!screen) return done(null);
     screen.dispatchEvent(new WheelEvent('wheel', { deltaY: 1e9, deltaMode: 0, bubbles: true, cancelable: true }));
     requestAnimationFrame(() => done([...pane.querySelectorAll('.xterm-rows > div')].map((r) => r.textContent).join('\\n')));`,
    `Terminal: ${name}`,
  );

// The Claude terminal's rows, whatever its tab is titled by now.
const claudeScreen = (d) =>
  d.executeScript(
    `const pane = [...document.querySelectorAll('section[aria-label^="Terminal: "]')].find((s) => s.getAttribute('aria-label') !== 'Terminal: Terminal 1' && s.querySelector('details.transcript'));
     return pane ? [...pane.querySelectorAll('.xterm-rows > div')].map((r) => r.textContent).join('\\n') : null;`,
  );

// A tick may follow what is typed, or the prompt, on its line.
const ticks = (text) => [...text.matchAll(/tick-(\d+)\s*$/gm)].map((m) => Number(m[1]));

// Every tick from the first to the newest, each once: nothing of the output is missing.
function whole(text, what) {
  const seen = ticks(text);
  assert.ok(seen.length > 0, `${what}: no tick`);
  assert.equal(seen[0], 1, `${what} begins at tick-${seen[0]}`);
  seen.forEach((n, i) => assert.equal(n, i + 1, `${what}: tick-${i + 1} is missing`));
  return seen.at(-1);
}

// The element with the keyboard is the pane's input.
const keyboardIn = (d, name) => d.executeScript(`return document.activeElement?.getAttribute('aria-label') ?? document.activeElement?.tagName`).then((got) => assert.equal(got, `Terminal input: ${name}`));

function firstRunDone(home, cwd) {
  writeFileSync(
    join(home, '.claude.json'),
    JSON.stringify({
      hasCompletedOnboarding: true,
      theme: 'dark',
      customApiKeyResponses: { approved: [KEY.slice(-20)], rejected: [] },
      projects: { [cwd]: { hasTrustDialogAccepted: true, hasCompletedProjectOnboarding: true } },
    }),
  );
}

for (const [width, height] of [
  [1280, 800],
  [900, 600],
]) {
  test(`terminals left for every view and come back to are whole at ${width}×${height}`, { timeout: 560000, skip: !cli || !existsSync(cli) ? 'the pinned claude is not installed' : false }, async (t) => {
    // The turn lasts past the test: the terminal is mid-turn each time it is come back to.
    const server = await modelServer('slow:600000:Réponse lente du terminal.');
    t.after(() => server.stop());
    const env = { SHELL: '/bin/sh', ANTHROPIC_BASE_URL: server.url, ANTHROPIC_API_KEY: KEY, CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1', DISABLE_AUTOUPDATER: '1' };
    let w = await openWindow({ claude: cli, env });
    let open = true;
    t.after(() => open && w.close(t));
    let d = w.driver;
    await setSize(d, { width, height });
    const proj = folder(w.scratch, 'mu');
    firstRunDone(w.home, proj);
    await invoke(d, 'add_project', { path: proj });
    await d.navigate().refresh();
    await (await byRole(d, 'link', 'Tabs')).click();
    await byRole(d, 'heading', 'Tabs of mu');

    await (await byRole(d, 'button', 'New terminal')).click();
    await byRole(d, 'tab', /^Terminal 1/);
    await prompt(d, 'Terminal 1');
    // A job in the background: the shell reads what is typed meanwhile, and the job ends with the
    // app, its output whole in the history however the window ends.
    await typed(d, '( i=0; while [ $i -lt 100000 ]; do i=$((i+1)); echo tick-$i; sleep 0.2; done ) &');
    await until('the job ticking', async () => ticks((await screen(d, 'Terminal 1')) ?? '').length > 0);

    await (await byRole(d, 'button', 'New Claude terminal')).click();
    await byRole(d, 'tab', /^Claude terminal 1/);
    const { active_project_id: projectId } = await invoke(d, 'list_projects');
    const [shellTab, claudeTab] = (await invoke(d, 'load_sessions', { projectId })).map((s) => s.session_id);
    await until('the claude prompt box', async () => ((await claudeScreen(d)) ?? '').trim().length > 100, 60000);
    await new Promise((r) => setTimeout(r, 1500));
    await typed(d, 'Dis bonjour lentement');
    await until('the turn under way', async () => /Dis bonjour lentement/.test((await claudeScreen(d)) ?? ''), 60000);
    await server.asked(1);

    // The shell shown, the Claude terminal beside it: both drawn at once.
    await (await byRole(d, 'tab', /^Terminal 1/)).click();
    const beside = await d.findElement(By.xpath(`//label[normalize-space(text())='Beside']/select`));
    await (await beside.findElement(By.xpath(`./option[@value!='' and not(starts-with(normalize-space(.), 'Terminal 1'))]`))).click();
    await until('the Claude terminal beside', async () => /Dis bonjour lentement/.test((await claudeScreen(d)) ?? ''));

    const views = (await d.executeScript(`return [...document.querySelectorAll('nav a')].map((a) => a.getAttribute('href'))`)).filter((h) => !/tabs$/.test(h));
    assert.ok(views.length >= 10, `views: ${views}`);
    let last = 0;
    for (let round = 1; round <= ROUNDS; round++) {
      for (const href of views) {
        const what = `round ${round}, back from ${href}`;
        await (await d.findElement(By.css(`nav a[href="${href}"]`))).click();
        await until(`${href} shown`, () => d.executeScript(`return document.querySelector('nav a[href="${href}"]')?.getAttribute('aria-current') === 'page'`));
        await (await byRole(d, 'link', 'Tabs')).click();
        await byRole(d, 'heading', 'Tabs of mu');
        const top = await until(`the shell drawn again, ${what}`, async () => {
          const rows = await oldest(d, 'Terminal 1');
          return rows && ticks(rows.join('\n')).length > 0 ? rows : null;
        });
        assert.equal(ticks(top.join('\n'))[0], 1, `${what}: the shell's pane begins at ${top.join('|')}`);
        last = await until(`the shell going on, ${what}`, async () => {
          const seen = ticks((await newest(d, 'Terminal 1')) ?? '');
          return seen.length > 0 && seen.at(-1) > last ? seen.at(-1) : null;
        });
        await until(`the Claude terminal drawn again, ${what}`, async () => /Dis bonjour lentement/.test((await claudeScreen(d)) ?? ''));
        await keyboardIn(d, 'Terminal 1');
      }
      // The tab shown, clicked, keeps the keyboard in its pane; what is typed reaches the shell's
      // terminal, which echoes it.
      await (await byRole(d, 'tab', /^Terminal 1/)).click();
      await keyboardIn(d, 'Terminal 1');
      await typed(d, `typed-${round}`);
      await until(`the typed keys, round ${round}`, async () => (await screen(d, 'Terminal 1'))?.includes(`typed-${round}`));
    }
    await shot(d, `terminals-come-back-to-${width}x${height}`);

    // A quit and a start: the stored history holds all the shell printed, and the turn.
    await w.close(null, { keep: true });
    open = false;
    const stored = (tab) => readFileSync(join(w.home, '.kestrune', 'projects', projectId, 'scrollback', `${tab}.ansi`), 'utf8');
    assert.ok(whole(stored(shellTab), 'the stored shell history') >= last);
    // The stored bytes are what the CLI drew: its screen places words by cursor moves and may draw a
    // word a letter at a time, so each word is looked for once the sequences are taken out.
    const drawn = stored(claudeTab).replace(/\x1B\][^\x07\x1B]*(\x07|\x1B\\)/g, '').replace(/\x1B\[[0-?]*[ -\/]*[@-~]/g, '');
    for (const word of ['Dis', 'bonjour', 'lentement']) assert.ok(drawn.includes(word), `the stored Claude history lacks "${word}"`);
    w = await openWindow({ claude: cli, env, again: w.scratch });
    open = true;
    d = w.driver;
    await setSize(d, { width, height });
    await (await byRole(d, 'link', 'Tabs')).click();
    await (await byRole(d, 'tab', /^Terminal 1/)).click();
    const top = await until('the stored shell history drawn', async () => {
      const rows = await oldest(d, 'Terminal 1');
      return rows && ticks(rows.join('\n')).length > 0 ? rows : null;
    });
    assert.equal(ticks(top.join('\n'))[0], 1, `after a start, the shell's pane begins at ${top.join('|')}`);
    await keyboardIn(d, 'Terminal 1');
  });
}

// xterm.js answers the queries in what it draws: the shell's program asked once, and reloads and
// views that draw its output again send it no second answer.
test('a replay types nothing into the program that runs now', { timeout: 300000 }, async (t) => {
  const w = await openWindow({ env: { SHELL: '/bin/sh' } });
  t.after(() => w.close(t));
  const d = w.driver;
  await invoke(d, 'add_project', { path: folder(w.scratch, 'nu') });
  await d.navigate().refresh();
  await (await byRole(d, 'link', 'Tabs')).click();
  await (await byRole(d, 'button', 'New terminal')).click();
  await byRole(d, 'tab', /^Terminal 1/);
  await prompt(d, 'Terminal 1');
  const answers = join(w.home, 'answers');
  await typed(d, `stty raw -echo; printf 'asked-\\033[c\\n'; cat > ${answers}`);
  const count = () => (existsSync(answers) ? (readFileSync(answers, 'latin1').match(/\x1b\[\?/g) ?? []).length : 0);
  await until('the live answer', () => count() === 1);
  // What the person types comes after whatever the replays answered.
  const typedAfter = async (key) => {
    await (await d.findElement(By.css('section[aria-label="Terminal: Terminal 1"] .xterm-screen'))).click();
    await d.actions().sendKeys(key).perform();
    await until(`the typed ${key}`, () => existsSync(answers) && readFileSync(answers, 'latin1').includes(key));
    assert.equal(count(), 1, `answers read by the program: ${JSON.stringify(readFileSync(answers, 'latin1'))}`);
  };
  for (let again = 1; again <= 2; again++) {
    await d.navigate().refresh();
    await (await byRole(d, 'link', 'Tabs')).click();
    await until(`the output drawn again after reload ${again}`, async () => /asked-/.test((await screen(d, 'Terminal 1')) ?? ''));
  }
  await typedAfter('Z');
  await (await byRole(d, 'link', 'Office')).click();
  await (await byRole(d, 'link', 'Tabs')).click();
  await until('the output drawn again after a view', async () => /asked-/.test((await screen(d, 'Terminal 1')) ?? ''));
  await typedAfter('Y');
});

// Terminals outlive a reload: a Claude terminal with the real claude mid-turn and a shell running a
// job are found again after each of three reloads, one process each, the pane going on with what
// they print, and the conversation on one branch. A new terminal takes the keyboard, and a
// terminal started again begins on a line of its own.
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync, readlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { byRole, folder, invoke, modelServer, openWindow, screen, setSize, shot, text, until } from './window.mjs';

const cli = process.env.CLAUDE_CLI_BIN;
const BOUND = { timeout: 400000 };
const KEY = 'sk-ant-test-factice-0123456789abcdefghij';

// A Claude terminal's transcript panel: its summary and its rows' text.
const panel = (d, name) =>
  d.executeScript(
    `const pane = [...document.querySelectorAll('section[aria-label]')].find((s) => s.getAttribute('aria-label') === arguments[0]);
     const box = pane?.querySelector('details.transcript');
     return box ? { summary: box.querySelector('summary').textContent.trim(), rows: box.querySelector('ol').textContent } : null;`,
    `Terminal: ${name}`,
  );

const prompt = (d, name) => until(`the prompt of ${name}`, async () => /[#$] *$/m.test((await screen(d, name)) ?? ''));

// Keys sent to whatever has the focus: no click first.
const typed = (d, line) => d.actions().sendKeys(line, Key.ENTER).perform();

// The processes of this machine whose command line holds every one of `parts`, and their folders.
function processes(...parts) {
  const found = [];
  for (const pid of readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    try {
      const argv = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').filter(Boolean);
      if (parts.every((p) => (typeof p === 'string' ? argv.includes(p) : argv.some((a) => p.test(a))))) found.push({ pid, argv, cwd: readlinkSync(`/proc/${pid}/cwd`) });
    } catch {
      // ended meanwhile
    }
  }
  return found;
}

// The CLI's first-run questions answered: onboarding done, the key approved, the folder trusted.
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

const transcriptOf = (home, cwd, session) => join(home, '.claude', 'projects', cwd.replace(/[^a-zA-Z0-9]/g, '-'), `${session}.jsonl`);

test('terminals outlive three reloads mid-turn: one claude, one shell, one branch', { ...BOUND, skip: !cli || !existsSync(cli) ? 'the pinned claude is not installed' : false }, async (t) => {
  const server = await modelServer('slow:20000:Réponse lente du terminal.');
  t.after(() => server.stop());
  const w = await openWindow({
    claude: cli,
    env: { SHELL: '/bin/sh', ANTHROPIC_BASE_URL: server.url, ANTHROPIC_API_KEY: KEY, CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1', DISABLE_AUTOUPDATER: '1' },
  });
  t.after(() => w.close(t));
  const d = w.driver;
  const proj = folder(w.scratch, 'kappa');
  firstRunDone(w.home, proj);
  await invoke(d, 'add_project', { path: proj });
  await d.navigate().refresh();
  await (await byRole(d, 'link', 'Tabs')).click();
  await byRole(d, 'heading', 'Tabs of kappa');

  // The new shell has the keyboard: what is typed at once reaches it.
  await (await byRole(d, 'button', 'New terminal')).click();
  await byRole(d, 'tab', /^Terminal 1/);
  await prompt(d, 'Terminal 1');
  await typed(d, 'i=0; while [ $i -lt 900 ]; do i=$((i+1)); echo tick-$i; sleep 0.1; done');
  await until('the job ticking', async () => /tick-\d+/.test((await screen(d, 'Terminal 1')) ?? ''));
  const shells = () => processes('/bin/sh').filter((p) => p.cwd === proj && p.argv.length === 1);
  assert.equal(shells().length, 1);

  await (await byRole(d, 'button', 'New Claude terminal')).click();
  await byRole(d, 'tab', /^Claude terminal 1/);
  const { active_project_id: projectId } = await invoke(d, 'list_projects');
  const session = (await invoke(d, 'load_sessions', { projectId }))[1].session_id;
  const claudes = () => processes(session);
  await until('the claude prompt box', async () => ((await screen(d, 'Claude terminal 1')) ?? '').trim().length > 100, 60000);
  await new Promise((r) => setTimeout(r, 1500));
  await typed(d, 'Dis bonjour lentement');
  const transcript = transcriptOf(w.home, proj, session);
  await until('the turn under way', () => existsSync(transcript) && readFileSync(transcript, 'utf8').includes('Dis bonjour lentement'), 60000);
  assert.equal(claudes().length, 1);

  let lastTick = 0;
  for (let reload = 1; reload <= 3; reload++) {
    await d.navigate().refresh();
    await byRole(d, 'heading', 'Tabs of kappa');
    await byRole(d, 'tab', /^Claude terminal 1/);
    // The reloaded page draws what the shell printed before, and what it prints now.
    await (await byRole(d, 'tab', /^Terminal 1/)).click();
    const ticks = await until(`the job going on after reload ${reload}`, async () => {
      const seen = [...((await screen(d, 'Terminal 1')) ?? '').matchAll(/tick-(\d+)/g)].map((m) => Number(m[1]));
      const newest = Math.max(0, ...seen);
      return newest > lastTick + 3 ? newest : null;
    });
    lastTick = ticks;
    await (await byRole(d, 'tab', /^Claude terminal 1/)).click();
    await until(`the claude pane drawn after reload ${reload}`, async () => ((await screen(d, 'Claude terminal 1')) ?? '').trim().length > 100);
    // Its transcript panel lists what the core read of the transcript, not what this page saw.
    const listed = await until(`the transcript listed after reload ${reload}`, async () => {
      const got = await panel(d, 'Claude terminal 1');
      return got && got.rows.includes('Dis bonjour lentement') ? got : null;
    });
    const onDisk = readFileSync(transcript, 'utf8').split('\n').filter(Boolean).length;
    const count = Number(/Transcript: (\d+) lines/.exec(listed.summary)?.[1]);
    assert.ok(count > 0 && count <= onDisk, `the panel counts ${count} lines of ${onDisk}: ${listed.summary}`);
    assert.equal(claudes().length, 1, `claudes on the conversation after reload ${reload}: ${JSON.stringify(claudes())}`);
    assert.equal(shells().length, 1, `shells after reload ${reload}`);
    await new Promise((r) => setTimeout(r, 1500));
  }
  // Opened, the panel shows the person's line where one looks for it.
  await (await d.findElement(By.css('details.transcript summary'))).click();
  const row = await until('the transcript row shown', () =>
    d.executeScript(
      `const li = [...document.querySelectorAll('details.transcript li')].find((l) => l.textContent.includes('Dis bonjour lentement'));
       if (!li) return null;
       li.scrollIntoView({ block: 'nearest' });
       const r = li.getBoundingClientRect();
       const at = document.elementFromPoint(r.x + Math.min(r.width / 2, 40), r.y + r.height / 2);
       return at && li.contains(at) ? li.textContent : null;`,
    ),
  );
  assert.match(row, /^You: Dis bonjour lentement/);
  await shot(d, 'terminal-reloaded-three-times');

  // The answer the first claude was writing lands once, on the line it answers.
  await until('the slow answer', () => readFileSync(transcript, 'utf8').includes('Réponse lente du terminal.'), 90000);
  const entries = readFileSync(transcript, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
  assert.ok(!entries.some((e) => JSON.stringify(e.message ?? '').includes('No response requested.')), 'a second claude answered the turn');
  const parents = entries.filter((e) => e.uuid && e.parentUuid).map((e) => e.parentUuid);
  assert.equal(new Set(parents).size, parents.length, 'the conversation forked');
  assert.equal(claudes().length, 1);
  assert.equal(shells().length, 1);
});

// A shell killed and started again: its new prompt stands on a line of its own under the old
// screen, at the window's size and a small one; each new terminal has the keyboard.
for (const [width, height] of [
  [1280, 800],
  [900, 600],
]) {
  test(`a terminal started again begins on a line of its own at ${width}×${height}`, BOUND, async (t) => {
    const w = await openWindow({ env: { SHELL: '/bin/sh' } });
    t.after(() => w.close(t));
    const d = w.driver;
    await setSize(d, { width, height });
    await invoke(d, 'add_project', { path: folder(w.scratch, 'lambda') });
    await d.navigate().refresh();
    await (await byRole(d, 'link', 'Tabs')).click();
    await (await byRole(d, 'button', 'New terminal')).click();
    await byRole(d, 'tab', /^Terminal 1/);
    await prompt(d, 'Terminal 1');
    await typed(d, 'echo first-$((3*3))');
    await until('the first command answered', async () => /first-9/.test((await screen(d, 'Terminal 1')) ?? ''));

    const kill = await byRole(d, 'button', 'Kill Terminal 1');
    const clickable = (el) =>
      d.executeScript(`const r = arguments[0].getBoundingClientRect(); const at = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2); return at === arguments[0] || arguments[0].contains(at);`, el);
    assert.ok(await clickable(kill), 'the Kill button is covered');
    await kill.click();
    await text(d, 'This terminal has ended.');
    const again = await byRole(d, 'button', 'Start Terminal 1 again');
    assert.ok(await clickable(again), 'the Start again button is covered');
    await again.click();
    // The old prompt, then the new one.
    const rows = await until('the new prompt', async () => {
      const shown = (await screen(d, 'Terminal 1')) ?? '';
      const after = shown.slice(shown.lastIndexOf('first-9') + 'first-9'.length);
      return (after.match(/[#$]/g) ?? []).length >= 2 ? shown.split('\n').map((l) => l.trimEnd()).filter(Boolean) : null;
    });
    assert.match(rows.at(-1), /^[#$]$/, `the new prompt stands alone: ${rows.at(-1)}`);
    assert.match(rows.at(-2), /^[#$]$/, `the old last line: ${rows.at(-2)}`);
    await shot(d, `terminal-started-again-${width}x${height}`);
    // The started one has the keyboard too.
    await typed(d, 'echo again-$((4*4))');
    await until('the command after the start', async () => /again-16/.test((await screen(d, 'Terminal 1')) ?? ''));
    assert.equal(await d.executeScript(`return document.activeElement?.classList.contains('xterm-helper-textarea') ?? false`), true);
  });
}

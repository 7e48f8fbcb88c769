// Every tab is one the person made, and what runs is in reach whatever the store says: a chat that
// takes up an ended Claude terminal's conversation is shown in that tab and removes none, at each
// size and after a restart; a set-aside sessions.json leaves each running terminal and chat listed
// with its pane and its Kill, written back, and is told at every launch until dismissed.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { byRole, folder, invoke, openChat, openWindow, reachAll, say, screen, setSize, shot, text, until } from './window.mjs';

const BOUND = { timeout: 300000 };
const SIZES = [
  [1280, 800],
  [900, 600],
];

// Each tab of the strip as it reads: its name and the kind it shows now.
const strip = (d) => d.executeScript(`return [...document.querySelectorAll('[role=tab]')].map((t) => t.textContent.replace(/\\s+/g, ' ').trim())`);
const told = (d) => d.executeScript(`return [...document.querySelectorAll('.notice > span:first-child')].map((s) => s.textContent.trim())`);
const said = (d, words) => d.executeScript('return document.body.innerText.includes(arguments[0])', words);

const saved = (id, cwd, label = '') => ({
  session_id: id, label, cwd, skip_permissions: false, created_at_ms: 1, font_size: null, font_family: null, line_height: null, notes: null, model: null,
});

// A conversation claude kept in its transcript, as a terminal's would be.
function transcript(home, cwd, session, words) {
  const dir = join(home, '.claude', 'projects', cwd.replace(/[^a-zA-Z0-9]/g, '-'));
  mkdirSync(dir, { recursive: true });
  const line = { type: 'user', uuid: `u-${session.slice(-4)}`, sessionId: session, cwd, timestamp: '2026-01-01T10:00:00.000Z', message: { role: 'user', content: words } };
  writeFileSync(join(dir, `${session}.jsonl`), `${JSON.stringify(line)}\n`);
}

async function resumeOther(d, words) {
  await (await byRole(d, 'button', 'Resume another conversation')).click();
  await (await byRole(d, 'button', words)).click();
}

test("a chat that takes up an ended Claude terminal's conversation removes no tab, at each size and after a restart", BOUND, async (t) => {
  let w = await openWindow({ env: { SHELL: '/bin/sh' } });
  t.after(() => w.close(t));
  let d = w.driver;
  const proj = folder(w.scratch, 'iota', ['serve']);
  const project = await invoke(d, 'add_project', { path: proj });
  await invoke(d, 'switch_project', { id: project.id });
  // The Claude terminal the person made before, ended since: its tab, its kind and its conversation.
  const term = '0f0e0d0c-0b0a-4908-8706-0504030201e1';
  const later = '0f0e0d0c-0b0a-4908-8706-0504030201e2';
  transcript(w.home, proj, term, 'Question du terminal');
  transcript(w.home, proj, later, 'Autre sujet');
  await invoke(d, 'save_layout', { projectId: project.id, layout: { terminals: { [term]: 'claude' }, shown: null, beside: null } });
  await invoke(d, 'save_sessions', { projectId: project.id, sessions: [saved(term, proj)] });
  await d.navigate().refresh();

  await openChat(d, 'Alpha');
  await say(d, 'bonjour', 'reçu : bonjour');
  await until("the chat's tab saved", async () => (await invoke(d, 'load_sessions', { projectId: project.id })).some((s) => s.label === 'Alpha'));
  await resumeOther(d, 'Question du terminal');
  await say(d, 'encore', 'reçu : encore');

  for (const [width, height] of SIZES) {
    await setSize(d, { width, height });
    await (await byRole(d, 'link', 'Tabs')).click();
    await byRole(d, 'heading', 'Tabs of iota');
    // The terminal's tab shows the chat that runs its conversation, under the name it was made with.
    await until(`the tabs at ${width}×${height}`, async () => JSON.stringify(await strip(d)) === JSON.stringify(['Claude terminal 1 · chat', 'Alpha · chat']));
    await (await byRole(d, 'tab', /^Claude terminal 1/)).click();
    // The chat's composer, within the pane's own scroll where the window is short.
    const message = await byRole(d, 'textbox', 'Message');
    await d.executeScript("arguments[0].scrollIntoView({ block: 'nearest' })", message);
    const tab = await byRole(d, 'tab', /^Claude terminal 1/);
    await reachAll(d, { message, tab }, `the chat in the terminal's tab at ${width}×${height}`);
    // Nothing started a terminal on it, and nothing was refused.
    assert.deepEqual(await invoke(d, 'list_terminals'), []);
    assert.equal(await said(d, 'already runs in'), false, `a refusal at ${width}×${height}`);
    await shot(d, `tabs-chat-in-terminal-tab-${width}x${height}`);
  }

  // The chat moves on: the terminal's tab stays the terminal's, the chat is in a tab of its own.
  await resumeOther(d, 'Autre sujet');
  await say(d, 'suite', 'reçu : suite');
  await until('the chat in a tab of its own', async () => {
    const names = await strip(d);
    return names.length === 3 && names[0] === 'Claude terminal 1 · Claude' && names[1] === 'Alpha · chat' && names[2].endsWith('· chat');
  });
  // The terminal's tab was never drawn as one on the way: nothing started on its conversation.
  assert.deepEqual(await invoke(d, 'list_terminals'), []);
  const ids = (await invoke(d, 'load_sessions', { projectId: project.id })).map((s) => s.session_id);
  assert.equal(ids.length, 3, JSON.stringify(ids));
  assert.equal(ids[0], term);
  assert.equal(ids[2], later);

  // After a restart every tab comes back as it was made, and opening Tabs starts nothing.
  const scratch = w.scratch;
  await w.close(null, { keep: true });
  w = await openWindow({ env: { SHELL: '/bin/sh' }, again: scratch });
  d = w.driver;
  await (await byRole(d, 'link', 'Tabs')).click();
  await byRole(d, 'heading', 'Tabs of iota');
  await until('the tabs after the restart', async () => {
    const names = await strip(d);
    return names.length === 3 && names[0] === 'Claude terminal 1 · Claude' && names[1] === 'Alpha · chat';
  });
  assert.deepEqual(await invoke(d, 'list_terminals'), []);
  assert.equal(await said(d, 'already runs in'), false);
  await shot(d, 'tabs-after-restart');
});

test('a set-aside sessions.json leaves every running terminal and chat in reach, written back, told until dismissed', BOUND, async (t) => {
  let w = await openWindow({ env: { SHELL: '/bin/sh' } });
  t.after(() => w.close(t));
  let d = w.driver;
  const out = (v) => `out ${JSON.stringify(v)}`;
  const proj = folder(w.scratch, 'kappa', [out({ type: 'system', subtype: 'init', session_id: 's-chat', model: 'claude-sonnet-4-5', tools: [] }), 'read', 'hang']);
  const project = await invoke(d, 'add_project', { path: proj });
  await invoke(d, 'switch_project', { id: project.id });
  await d.navigate().refresh();
  await (await byRole(d, 'link', 'Tabs')).click();
  await (await byRole(d, 'button', 'New terminal')).click();
  await byRole(d, 'tab', /^Terminal 1/);
  await until('the prompt', async () => /[#$] *$/m.test((await screen(d, 'Terminal 1')) ?? ''));
  const pane = await byRole(d, 'region', 'Terminal: Terminal 1');
  await (await pane.findElement(By.css('.xterm-screen'))).click();
  await d.actions().sendKeys('i=0; while [ $i -lt 3000 ]; do i=$((i+1)); echo tick-$i; sleep 0.1; done', Key.ENTER).perform();
  await until('the job ticking', async () => /tick-\d+/.test((await screen(d, 'Terminal 1')) ?? ''));
  await (await byRole(d, 'button', 'New Claude terminal')).click();
  await byRole(d, 'tab', /^Claude terminal 1/);
  await openChat(d, 'Beta');
  await until('three tabs saved', async () => (await invoke(d, 'load_sessions', { projectId: project.id })).length === 3);
  const stored = join(w.home, '.kestrune', 'projects', project.id, 'sessions.json');
  writeFileSync(stored, '[{"session_id": ', { mode: 0o600 });

  const banner = (x) => /^sessions\.json cannot be read \(the text ends too early at line 1, column \d+\); its bytes are kept in \S+\/sessions\.json\.unreadable-\d+/.test(x);
  const ticks = async () => Math.max(0, ...[...((await screen(d, 'Terminal 1')) ?? '').matchAll(/tick-(\d+)/g)].map((m) => Number(m[1])));
  for (const [width, height] of SIZES) {
    await setSize(d, { width, height });
    await d.navigate().refresh();
    await (await byRole(d, 'link', 'Tabs')).click();
    await byRole(d, 'heading', 'Tabs of kappa');
    await until(`every tab at ${width}×${height}`, async () => {
      const names = await strip(d);
      // The chat's name went with the file: it is listed by its session.
      return names.length === 3 && names.some((n) => n.startsWith('Terminal 1')) && names.some((n) => n.startsWith('Claude terminal 1')) && names.some((n) => n.endsWith('· chat'));
    });
    assert.equal(await said(d, 'No tab is open in this project.'), false);
    assert.equal(await said(d, 'could not be saved'), false, `said not kept at ${width}×${height} though no save failed`);
    // The shell's pane goes on with its job, its Kill at hand.
    await (await byRole(d, 'tab', /^Terminal 1/)).click();
    const before = await until('the job drawn', ticks);
    await until('the job going on', async () => (await ticks()) > before);
    await reachAll(d, { kill: await byRole(d, 'button', 'Kill Terminal 1') }, `the shell at ${width}×${height}`);
    await (await byRole(d, 'tab', /^Claude terminal 1/)).click();
    await reachAll(d, { kill: await byRole(d, 'button', 'Kill Claude terminal 1') }, `the Claude terminal at ${width}×${height}`);
    // Said once on this load.
    await until(`the banner at ${width}×${height}`, async () => (await told(d)).filter(banner).length === 1);
    assert.equal((await told(d)).filter(banner).length, 1, `said once at ${width}×${height}`);
    await shot(d, `tabs-set-aside-${width}x${height}`);
  }
  // Written back: the store holds every tab that runs, the terminals as terminals.
  const back = await until('the tabs written back', async () => {
    const list = await invoke(d, 'load_sessions', { projectId: project.id });
    return list.length === 3 ? list : null;
  });
  assert.ok(back.some((s) => s.session_id === 's-chat'), JSON.stringify(back));
  const layout = JSON.parse(readFileSync(join(w.home, '.kestrune', 'projects', project.id, 'layout.json'), 'utf8'));
  assert.deepEqual(Object.values(layout.terminals).sort(), ['claude', 'shell']);

  // Told again after a restart, until the person dismisses it; then never again.
  const scratch = w.scratch;
  await w.close(null, { keep: true });
  w = await openWindow({ env: { SHELL: '/bin/sh' }, again: scratch });
  d = w.driver;
  const words = await until('the banner after the restart', async () => (await told(d)).find(banner));
  assert.equal((await told(d)).filter(banner).length, 1);
  await (await byRole(d, 'link', 'Tabs')).click();
  await until('the tabs after the restart', async () => (await strip(d)).length === 3);
  await (await byRole(d, 'button', `Dismiss: ${words}`)).click();
  await until('the banner dismissed', async () => !(await told(d)).some(banner));
  await w.close(null, { keep: true });
  w = await openWindow({ env: { SHELL: '/bin/sh' }, again: scratch });
  d = w.driver;
  await text(d, 'Tabs');
  await byRole(d, 'link', 'Tabs');
  assert.equal((await told(d)).some(banner), false);
});

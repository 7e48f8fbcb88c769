// The workspace end to end: a session's report card and the project's board appear as they are
// written, the task list keeps an agent's change made meanwhile, the memory files and settings are
// saved, notifications arrive, a project's process is stopped, and the environment check tells
// what is missing.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { appendFileSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { byRole, folder, gone, invoke, openWindow, section, select, shot, text, until } from './window.mjs';

const BOUND = { timeout: 240000 };

test('the workspace shows report cards, the board, tasks, memory, settings, notifications, processes and the environment', BOUND, async (t) => {
  const w = await openWindow();
  t.after(() => w.close());
  const d = w.driver;
  const data = join(w.home, '.kestrune');

  const proj = folder(w.scratch, 'delta');
  const project = await invoke(d, 'add_project', { path: proj });
  await invoke(d, 'switch_project', { id: project.id });
  await d.navigate().refresh();

  await (await byRole(d, 'link', 'Workspace')).click();
  await byRole(d, 'heading', 'Workspace');
  await text(d, 'No session has posted a report yet.');
  await text(d, "The project's sessions have not written a board yet.");

  // A session posts its card as the session tool server stores it: one file per terminal.
  mkdirSync(join(data, 'reports'), { recursive: true });
  const card = {
    headline: 'Parser rewritten',
    status: 'working',
    progress: 60,
    metrics: [{ label: 'Tests', value: '41', delta: '+3', tone: 'good' }],
    blockers: [{ text: 'CI runner is offline', tone: 'bad' }],
    next: ['Benchmark the parser'],
    actions: [{ label: 'Run the benchmark', prompt: 'make bench' }],
    widgets: [],
    reported_ms: Date.now(),
    project_id: project.id,
    session_id: 's-report',
  };
  writeFileSync(join(data, 'reports', 'term-report.json'), JSON.stringify(card, null, 2));
  await byRole(d, 'heading', 'Parser rewritten');
  await text(d, 'CI runner is offline');
  await byRole(d, 'button', 'Run the benchmark');

  // The board is read again once its file changes; markup in it stays text.
  writeFileSync(
    join(data, 'projects', project.id, 'dashboard.json'),
    JSON.stringify({ title: 'Release 2.0', subtitle: 'Two weeks left', widgets: [
      { type: 'stat', label: 'Open bugs', value: '7', tone: 'warn' },
      { type: 'progress', label: 'Done', value: 3, max: 4 },
      { type: 'text', label: 'Note', body: '<b>not bold</b>' },
    ] }),
  );
  await byRole(d, 'heading', 'Release 2.0');
  await byRole(d, 'group', 'Open bugs');
  await text(d, '<b>not bold</b>');
  await shot(d, 'workspace-overview');

  // Tasks: one added here; an agent then adds its own; a change made here keeps theirs.
  await section(d, 'Tasks');
  await text(d, 'No task yet.');
  await (await byRole(d, 'textbox', 'New task')).sendKeys('Write the changelog', Key.ENTER);
  await select(d, 'Status of Write the changelog');
  const tasksFile = join(data, 'projects', project.id, 'tasks.json');
  const ours = JSON.parse(readFileSync(tasksFile, 'utf8'));
  ours.tasks.push({ id: 'agent-1', text: 'Tag the release', status: 'in_progress', owner: 'agent' });
  writeFileSync(tasksFile, JSON.stringify(ours));
  const status = await select(d, 'Status of Write the changelog');
  await (await status.findElement(By.xpath("./option[normalize-space(.)='completed']"))).click();
  // The page reads the list again every few seconds: the agent's change is either seen first or
  // met as a refused write, and the edit is made on it either way.
  // The bar still says "Saved." of the task added above: the file is what tells the edit landed.
  await until('the edit saved', () => JSON.parse(readFileSync(tasksFile, 'utf8')).tasks.some((x) => x.text === 'Write the changelog' && x.status === 'completed'));
  assert.match(await d.executeScript(`return document.querySelector('.bar [role=status]')?.textContent ?? ''`), /^(Saved\.|An agent changed the list meanwhile)/);
  await select(d, 'Status of Tag the release');
  const merged = JSON.parse(readFileSync(tasksFile, 'utf8'));
  assert.deepEqual(merged.tasks.map((x) => [x.text, x.status]), [['Write the changelog', 'completed'], ['Tag the release', 'in_progress']]);
  assert.equal(merged.tasks[1].owner, 'agent');
  await shot(d, 'workspace-tasks');

  // Memory: the user's CLAUDE.md and the project's.
  await section(d, 'Memory');
  const mine = await byRole(d, 'textbox', 'Your CLAUDE.md (every project)');
  await mine.sendKeys('Answer in English.');
  await (await byRole(d, 'button', 'Save your CLAUDE.md')).click();
  await text(d, 'Your CLAUDE.md is saved.');
  // The app's own block is in the file too: it is text like any other and stays.
  assert.match(readFileSync(join(w.home, '.claude', 'CLAUDE.md'), 'utf8'), /Answer in English\.[\s\S]*KESTRUNE_AGENT_BRIEF_BEGIN|KESTRUNE_AGENT_BRIEF_BEGIN[\s\S]*Answer in English\./);
  const theirs = await byRole(d, 'textbox', 'CLAUDE.md of delta');
  await theirs.sendKeys('Run make test before committing.');
  await (await byRole(d, 'button', "Save the project's CLAUDE.md")).click();
  await text(d, "The project's CLAUDE.md is saved.");
  assert.match(readFileSync(join(proj, 'CLAUDE.md'), 'utf8'), /Run make test before committing\./);
  await shot(d, 'workspace-memory');
  // A save that fails names the file it could not write, and the earlier success goes.
  rmSync(join(proj, 'CLAUDE.md'));
  mkdirSync(join(proj, 'CLAUDE.md'));
  await (await byRole(d, 'button', "Save the project's CLAUDE.md")).click();
  await text(d, `${proj}/CLAUDE.md is not saved (rename failed: Is a directory)`);
  const memory = await d.executeScript('return document.body.innerText');
  assert.ok(!memory.includes("The project's CLAUDE.md is saved."), memory);
  rmSync(join(proj, 'CLAUDE.md'), { recursive: true });

  // Settings: one key changed is the one key written.
  await section(d, 'Settings');
  const size = await byRole(d, 'textbox', 'Terminal font size');
  await size.sendKeys('15');
  await (await byRole(d, 'button', 'Save settings')).click();
  await text(d, 'Settings saved.');
  assert.equal(JSON.parse(readFileSync(join(data, 'config.json'), 'utf8')).terminal_font_size, 15);
  assert.equal((await invoke(d, 'read_global_config')).terminal_font_size, 15);
  await shot(d, 'workspace-settings');

  // A session's notification line reaches the window as it is appended.
  appendFileSync(join(data, 'notifications.jsonl'), JSON.stringify({ title: 'Build finished', body: 'All green', kind: 'success', source: 'mcp' }) + '\n');
  const dismiss = await byRole(d, 'button', 'Dismiss notification: Build finished');
  await section(d, 'Notifications');
  // This window drops the list role of an unbulleted list: it is found by its name.
  await select(d, 'Notifications', 'ul');
  await text(d, 'All green');
  await shot(d, 'workspace-notifications');
  await dismiss.click();
  await gone(d, 'button', 'Dismiss notification: Build finished');

  // A process whose command line names the project's folder is listed and stopped.
  const child = spawn(process.execPath, ['-e', 'setInterval(() => {}, 1000)', proj], { stdio: 'ignore' });
  t.after(() => child.kill('SIGKILL'));
  const ended = new Promise((r) => child.once('exit', (code, signal) => r(signal)));
  await section(d, 'Processes');
  await until('the process to be listed', async () => {
    await (await byRole(d, 'button', 'Refresh')).click();
    return (await d.findElements(By.css(`button[aria-label="Kill ${child.pid}"]`))).length > 0;
  });
  await shot(d, 'workspace-processes');
  await (await byRole(d, 'button', `Kill ${child.pid}`)).click();
  await (await byRole(d, 'button', 'Stop it')).click();
  assert.equal(await ended, 'SIGTERM');

  // The environment check: the stand-in claude is found, yet nobody signed in here.
  await section(d, 'Environment');
  await text(d, 'Missing: Claude Code login.');
  await text(d, 'missing — Run claude in a terminal and sign in.');
  const env = await invoke(d, 'check_environment');
  assert.equal(env.claude_cli, true);
  assert.equal(env.claude_authed, false);
  await shot(d, 'workspace-environment');
});

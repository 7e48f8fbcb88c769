// A window whose web process is killed mid-turn (a crash, an out-of-memory kill) comes back: its
// page is loaded again in a new process, rebuilt from the core, and says once that it was; the
// chat the core ran meanwhile shows its answer, and nothing of the old process is left.
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { test } from 'node:test';
import { Key } from 'selenium-webdriver';
import { byRole, folder, invoke, openWindow, shot, text, until } from './window.mjs';

const BOUND = { timeout: 300000 };
const RELOADED = "The window's page stopped unexpectedly and was loaded again: it shows what the app holds now.";

const read = (path) => {
  try {
    return readFileSync(path, 'utf8');
  } catch {
    return '';
  }
};
// Every process below `pid`, through each of its threads' children.
function below(pid) {
  let tasks = [];
  try {
    tasks = readdirSync(`/proc/${pid}/task`);
  } catch {
    return [];
  }
  return tasks.flatMap((task) => read(`/proc/${pid}/task/${task}/children`).split(/\s+/).filter(Boolean).map(Number))
    .flatMap((kid) => [kid, ...below(kid)]);
}
const alive = (pid) => { const stat = read(`/proc/${pid}/stat`); return stat !== '' && !/^\d+ \(.*\) Z/.test(stat); };
const webProcesses = (w) => below(w.driverPid).filter((pid) => alive(pid) && read(`/proc/${pid}/comm`).trim() === 'WebKitWebProces');

test('a killed web process leaves a window that comes back with what the core holds', BOUND, async (t) => {
  const w = await openWindow({ env: { FAKE_CLAUDE_SESSION: 's-crash', FAKE_CLAUDE_TURN_MS: '5000' } });
  t.after(() => w.close(t));
  const d = w.driver;
  const proj = folder(w.scratch, 'kappa', ['serve']);
  const project = await invoke(d, 'add_project', { path: proj });
  await invoke(d, 'switch_project', { id: project.id });
  await d.navigate().refresh();
  await (await byRole(d, 'link', 'New chat')).click();
  await (await byRole(d, 'textbox', 'Tab name')).sendKeys('Crash chat');
  await (await byRole(d, 'button', 'Open chat')).click();
  await byRole(d, 'heading', 'Crash chat');
  const term = await until('the chat address', async () => /#\/chat\/([^/?]+)/.exec(await d.getCurrentUrl())?.[1] ?? null);
  await (await byRole(d, 'textbox', 'Message')).sendKeys('through the crash', Key.ENTER);
  await until('the turn under way', async () => (await invoke(d, 'chat_session_snapshot')).some((r) => r.term_id === term));

  const [old] = webProcesses(w);
  assert.ok(old, 'the window has a web process');
  process.kill(old, 'SIGKILL');

  // The page comes back on its own: the driver's first commands may still meet the dead process.
  await until('the page loaded again', async () => (await d.executeScript('return document.readyState')) === 'complete', 60000);
  await text(d, RELOADED, 60000);
  await d.executeScript('location.hash = arguments[0]', `#/chat/${term}`);
  await text(d, 'reçu : through the crash', 60000);
  await shot(d, 'web-process-reloaded');
  assert.equal((await d.executeScript('return document.body.innerText')).split(RELOADED).length - 1, 1, 'said once');
  await until('the old web process gone', () => !alive(old), 10000);
  assert.equal(webProcesses(w).length, 1);
});

// Ending the app from the page: Quit ends the program, as closing its window does; Restart ends
// it and starts it again, on the same home, with the same arguments.
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { byRole, openWindow, section, shot, until } from './window.mjs';

const BOUND = { timeout: 240000 };

// The app the driver started, and whether it still runs (an ended one waits, a zombie, for the driver).
const appOf = (w) => Number(readFileSync(`/proc/${w.driverPid}/task/${w.driverPid}/children`, 'utf8').trim().split(/\s+/)[0]);
function running(pid) {
  try {
    return !/^\d+ \(.*\) Z/.test(readFileSync(`/proc/${pid}/stat`, 'utf8'));
  } catch {
    return false;
  }
}
// How many times the app started on this home, as its log says.
function starts(home) {
  const dir = join(home, '.kestrune', 'logs');
  return readdirSync(dir)
    .filter((n) => n.endsWith('.log'))
    .map((n) => readFileSync(join(dir, n), 'utf8').split('\n').filter((l) => l.includes('starting Kestrune Agent')).length)
    .reduce((a, b) => a + b, 0);
}

// Clicked once the driver's command has returned: the app may end before it could answer it.
const clickSoon = async (d, name) => d.executeScript('setTimeout(() => arguments[0].click(), 100)', await byRole(d, 'button', name));

async function toSettings(d) {
  await (await byRole(d, 'link', 'Workspace')).click();
  await section(d, 'Settings');
}

test('Restart starts the app again on the same home', BOUND, async (t) => {
  const w = await openWindow();
  const d = w.driver;
  const pid = appOf(w);
  t.after(async () => {
    // The restarted app is no longer the driver's session: it is stopped here.
    if (running(pid)) process.kill(pid, 'SIGTERM');
    await w.close().catch((e) => {
      if (!/session|window|ECONNREFUSED/i.test(String(e))) throw e;
    });
  });
  await toSettings(d);
  await shot(d, 'settings-app');
  assert.equal(starts(w.home), 1);
  await clickSoon(d, 'Restart the app');
  await until('the second start', () => starts(w.home) === 2);
  // The same program, started again in place.
  assert.ok(running(pid), 'the app runs again');
});

test('Quit ends the app', BOUND, async (t) => {
  const w = await openWindow();
  const d = w.driver;
  const pid = appOf(w);
  t.after(async () => {
    await w.close().catch((e) => {
      if (!/session|window|ECONNREFUSED/i.test(String(e))) throw e;
    });
  });
  await toSettings(d);
  await clickSoon(d, 'Quit the app');
  await until('the app ended', () => !running(pid));
  assert.equal(starts(w.home), 1);
});

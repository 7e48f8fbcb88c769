// A Codex chat with the real pinned codex, offline against the tests' loopback model server: a
// reload shows it running as the core runs it, and what Codex says of a failing turn reaches the
// person.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { Key } from 'selenium-webdriver';
import { byRole, folder, invoke, modelServer, openWindow, shot, text, until } from './window.mjs';

const cli = process.env.CODEX_CLI_BIN;
const noCli = !cli || !existsSync(cli) ? 'the pinned codex is not installed' : false;

// Codex's home naming the loopback provider, so that nothing leaves the host; a failing stream
// is tried again once, soon.
function codexHome(root, url) {
  const home = join(root, 'codex-home');
  mkdirSync(home, { recursive: true });
  writeFileSync(join(home, 'config.toml'), [
    'model = "gpt-test"', 'model_provider = "stub"', '', '[model_providers.stub]', 'name = "stub"',
    `base_url = "${url}/v1"`, 'wire_api = "responses"', 'supports_websockets = false', 'request_max_retries = 1', 'stream_max_retries = 1', '',
  ].join('\n'));
  return home;
}

test('a Codex chat reads back running after a reload, and a turn whose server is gone says why', { skip: noCli, timeout: 300000 }, async (t) => {
  const server = await modelServer('Bonjour depuis codex.');
  let stopped = false;
  t.after(() => stopped || server.stop());
  const root = mkdtempSync(join(tmpdir(), 'kestrune-codex-home-'));
  t.after(() => rmSync(root, { recursive: true, force: true }));
  const w = await openWindow({ programs: { codex: cli }, env: { CODEX_HOME: codexHome(root, server.url) } });
  t.after(() => w.close(t));
  const d = w.driver;
  const cwd = folder(w.scratch, 'codexp');
  await invoke(d, 'add_project', { path: cwd });
  await d.navigate().refresh();
  const opened = await invoke(d, 'chat_spawn', { args: { cwd, model: 'gpt-test' } }).catch((e) => ({ error: String(e) }));
  assert.ok(!opened.error, opened.error);
  await d.navigate().to(`${(await d.getCurrentUrl()).split('#')[0]}#/chat/${opened.term_id}`);
  await (await byRole(d, 'textbox', 'Message')).sendKeys('Salut', Key.ENTER);
  await text(d, 'Bonjour depuis codex.', 90000);

  // The core runs it: a reload shows it so, with its words.
  await d.navigate().refresh();
  await byRole(d, 'textbox', 'Message');
  await text(d, 'Bonjour depuis codex.');
  assert.equal(await d.executeScript('return document.body.innerText.includes("not running")'), false, 'a live Codex chat read back as not running');
  await shot(d, 'codex-follow-reloaded');

  // The model server is gone: Codex's own words on it are in the chat, not minutes of "working".
  server.stop();
  stopped = true;
  await (await byRole(d, 'textbox', 'Message')).sendKeys('Encore', Key.ENTER);
  await text(d, 'Codex: ', 120000);
  await shot(d, 'codex-follow-server-gone');
  // Codex tries again for minutes: the person stops it, and nothing more comes live. The core
  // kept Codex's words, and a reload reads them back where they were said.
  await (await byRole(d, 'button', 'Interrupt')).click();
  const [row] = await until('the stopped turn over', async () => {
    const rows = await invoke(d, 'chat_session_snapshot');
    return rows.every((r) => r.turn_status.kind === 'idle') && rows;
  }, 120000);
  const kept = await invoke(d, 'codex_load_history', { threadId: row.session_id });
  assert.ok(kept.some((r) => r.kind === 'notice' && r.text.startsWith('Codex: ')), JSON.stringify(kept));
  await d.navigate().refresh();
  await byRole(d, 'textbox', 'Message');
  assert.equal(await d.executeScript('return document.body.innerText.includes("not running")'), false);
  await text(d, 'Codex: ');
  const rows = await d.executeScript(`return document.querySelector('[role=log]').textContent`);
  assert.ok(rows.indexOf('Encore') < rows.lastIndexOf('Codex: '), `Codex's words stand after the message they answer: ${rows}`);
  await shot(d, 'codex-follow-server-gone-reloaded');
});

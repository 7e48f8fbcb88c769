// The assistant of the agents mode end to end: opened from the Chief view, it resumes its session
// with its earlier messages shown; opened again, before or after a reload of the page, it is the
// same chat, and never a second claude.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { byRole, openWindow, shot, text, until } from './window.mjs';

const SESSION = 'a5515151-0000-4000-8000-00000000a551';
const out = (v) => `out ${JSON.stringify(v)}`;

test('a second "Open the assistant" goes to the running chat, with its earlier messages, and no second claude', { timeout: 240000 }, async (t) => {
  const record = join(process.env.KESTRUNE_E2E_OUT ?? '/tmp', `assistant-record-${process.pid}.json`);
  rmSync(record, { force: true });
  const w = await openWindow({ env: { FAKE_CLAUDE_RECORD: record } });
  t.after(async () => {
    await w.close();
    rmSync(record, { force: true });
  });
  const d = w.driver;

  // The assistant's folder as an earlier launch left it: its session, and that session's transcript.
  const cwd = join(w.home, '.kestrune', 'agents-assistant');
  mkdirSync(cwd, { recursive: true, mode: 0o700 });
  writeFileSync(join(cwd, 'session.json'), JSON.stringify({ session_id: SESSION }));
  writeFileSync(join(cwd, 'fake-claude-scenario'), [out({ type: 'system', subtype: 'init', session_id: SESSION, model: 'claude-sonnet-4-5', tools: [] }), 'hang'].join('\n') + '\n');
  const transcripts = join(w.home, '.claude', 'projects', cwd.replace(/[^a-zA-Z0-9]/g, '-'));
  mkdirSync(transcripts, { recursive: true });
  const line = (l) => JSON.stringify({ sessionId: SESSION, cwd, ...l });
  writeFileSync(join(transcripts, `${SESSION}.jsonl`), [
    line({ type: 'user', uuid: 'u1', message: { role: 'user', content: 'Quels agents tournent ?' } }),
    line({ type: 'assistant', uuid: 'a1', message: { id: 'm1', role: 'assistant', content: [{ type: 'text', text: 'Deux agents tournent sur Ce Mac.' }] } }),
  ].join('\n') + '\n');

  const open = async () => {
    await (await byRole(d, 'link', 'Chief')).click();
    await (await byRole(d, 'button', "Ouvrir l'assistant")).click();
    await byRole(d, 'heading', 'Assistant');
    await text(d, 'Deux agents tournent sur Ce Mac.');
    return d.getCurrentUrl();
  };
  const times = async (words) =>
    d.executeScript(`return document.querySelector('[role=log]').textContent.split(arguments[0]).length - 1`, words);

  const first = await open();
  const claude = await until('the claude of the assistant', () => (existsSync(record) ? JSON.parse(readFileSync(record, 'utf8')) : null));
  assert.ok(claude.argv.includes('--resume') && claude.argv.includes(SESSION), JSON.stringify(claude.argv));
  await text(d, 'Quels agents tournent ?');
  await shot(d, 'assistant-resumed');
  rmSync(record);

  assert.equal(await open(), first);
  assert.equal(await times('Deux agents tournent sur Ce Mac.'), 1);

  // The page reloaded knows no chat of its own: the app's running one is shown again.
  await d.navigate().refresh();
  assert.equal(await open(), first);
  assert.equal(await times('Deux agents tournent sur Ce Mac.'), 1);
  await new Promise((r) => setTimeout(r, 1000));
  assert.equal(existsSync(record), false, 'a second claude was started on the session');
  await shot(d, 'assistant-again');
});

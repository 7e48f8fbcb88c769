// A chat's conversation keeps its newest rows in view with the real claude, through a task list,
// interrupts and a model switch, opens at them again after a reload and from the Office, and
// never leaves the rows it showed undrawn.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { test } from 'node:test';
import { Key } from 'selenium-webdriver';
import { byRole, folder, invoke, modelServer, newChatRead, openChat, openWindow, setSize, shot, text, until } from './window.mjs';

const cli = process.env.CLAUDE_CLI_BIN;
const noCli = !cli || !existsSync(cli) ? 'the pinned claude is not installed' : false;
const apiEnv = (server) => ({ ANTHROPIC_BASE_URL: server.url, ANTHROPIC_API_KEY: 'sk-ant-test-factice', CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1' });

const todos = (done) => ({
  todos: ['Lire le code', 'Écrire le correctif', 'Lancer les tests', 'Relire le tout'].map((content, i) => ({
    content,
    activeForm: content,
    status: i < done ? 'completed' : i === done ? 'in_progress' : 'pending',
  })),
});
// An answer of several paragraphs, with a word in bold as models write: a few of them fill the window.
const long = (name, paragraphs) =>
  Array.from({ length: paragraphs }, (_, i) => `${name}, paragraphe ${i + 1} : une phrase de plus pour **remplir** la ligne. ${'Et encore une autre. '.repeat(3)}`).join('\n\n');

// Watches the conversation between frames: a time when the drawn rows left part of the log's
// view empty, or stood over one another, is kept with what the log held then. What lasts over two
// looks with a frame painted between them is a fault: a loaded machine may look twice at a page
// it has not painted again. `__listLooks` counts the looks that followed a new frame.
const WATCH = `
  const faults = (window.__listFaults = []);
  window.__listLooks = 0;
  let suspect = null;
  let frames = 0, seenFrames = 0;
  const tick = () => { frames++; window.__listFrame = requestAnimationFrame(tick); };
  tick();
  window.__listWatch = setInterval(() => {
    const log = document.querySelector('[role=log]');
    if (!log || frames === seenFrames) return;
    seenFrames = frames;
    window.__listLooks++;
    const view = log.getBoundingClientRect();
    const rows = [...log.querySelectorAll('[data-key]')].map((el) => ({ i: Number(el.dataset.index), r: el.getBoundingClientRect() }))
      .sort((a, b) => a.i - b.i);
    let wrong = null;
    for (let k = 1; k < rows.length && !wrong; k++)
      if (Math.abs(rows[k].r.top - rows[k - 1].r.bottom) > 2) wrong = 'rows ' + rows[k - 1].i + ' and ' + rows[k].i + ' apart by ' + Math.round(rows[k].r.top - rows[k - 1].r.bottom) + ' px';
    const content = log.scrollHeight > log.clientHeight + 2;
    if (!wrong && rows.length > 0 && content) {
      const first = rows[0].r, last = rows[rows.length - 1].r;
      const top = Math.max(first.top, view.top), bottom = Math.min(last.bottom, view.bottom);
      if (first.top > view.top + 2 && rows[0].i > 0) wrong = 'nothing drawn over the top ' + Math.round(first.top - view.top) + ' px';
      else if (bottom - top < view.height / 2) wrong = 'only ' + Math.round(Math.max(0, bottom - top)) + ' px of ' + Math.round(view.height) + ' drawn';
    } else if (!wrong && rows.length === 0 && log.scrollHeight > 0 && content) wrong = 'no row drawn';
    if (!wrong) { suspect = null; return; }
    if (suspect && suspect.wrong === wrong) { if (!suspect.kept) { suspect.kept = true; faults.push(wrong + ' (scrolled ' + Math.round(log.scrollTop) + ' of ' + log.scrollHeight + ')'); } }
    else suspect = { wrong, kept: false };
  }, 250);`;
const UNWATCH = 'clearInterval(window.__listWatch); cancelAnimationFrame(window.__listFrame)';

// The watch's looks, each after a frame the window painted: `n` more of them.
async function looks(d, n) {
  const from = await d.executeScript('return window.__listLooks');
  await until(`${n} looks at the list`, async () => (await d.executeScript('return window.__listLooks')) >= from + n, 120000);
}

// The end of the exchange whose answer ends with `answer`: its "Turn done" row is the newest, drawn and
// wholly within the log's view; else where it is.
const NEWEST = `
  const log = document.querySelector('[role=log]');
  const rows = [...log.querySelectorAll('[data-key]')];
  const answer = rows.find((el) => el.textContent.includes(arguments[0]));
  if (!answer) return 'the answer is not drawn: rows ' + rows.map((el) => el.dataset.index).join(',');
  const end = rows.find((el) => Number(el.dataset.index) === Number(answer.dataset.index) + 1);
  if (!end || !end.textContent.includes('Turn done')) return 'the end of its turn is not drawn: rows ' + rows.map((el) => el.dataset.index).join(',');
  const v = log.getBoundingClientRect(), r = end.getBoundingClientRect();
  return r.bottom <= v.bottom + 2 && r.top >= v.top - 2 ? null : 'the end of its turn is at ' + Math.round(r.top - v.top) + '..' + Math.round(r.bottom - v.top) + ' in a view of ' + Math.round(v.height);`;

// The newest row of the list is the one that ends with `answer` (a conversation read again has no
// turn ends), drawn and its end within the log's view; else where it is.
const LAST = `
  const log = document.querySelector('[role=log]');
  const rows = [...log.querySelectorAll('[data-key]')].sort((a, b) => a.dataset.index - b.dataset.index);
  const last = rows[rows.length - 1];
  if (!last || !last.textContent.includes(arguments[0])) return 'the newest row is not drawn: rows ' + rows.map((el) => el.dataset.index).join(',');
  const v = log.getBoundingClientRect(), r = last.getBoundingClientRect();
  return Math.abs(r.bottom - v.bottom) <= 14 ? null : 'the newest row ends at ' + Math.round(r.bottom - v.top) + ' in a view of ' + Math.round(v.height);`;

test('the conversation follows its newest rows through a task list, interrupts and a model switch', { skip: noCli, timeout: 480000 }, async (t) => {
  // The answers after the task list stream as a model streams a long answer: in many small deltas.
  const server = await modelServer(
    `use:TodoWrite:${JSON.stringify(todos(0))}:${long('Le plan est posé', 6)}`,
    `parts:20000:${long('Première étape', 200)}`,
    `use:TodoWrite:${JSON.stringify(todos(2))}:${long('Deux étapes faites', 6)}`,
    'slow:30000:Trop tard.',
    `parts:20000:${long('Je suis de retour', 200)}`,
    `parts:20000:${long('Sur haiku maintenant', 200)}`,
  );
  t.after(() => server.stop());
  const w = await openWindow({ claude: cli, env: apiEnv(server) });
  t.after(() => w.close(t));
  const d = w.driver;
  await invoke(d, 'add_project', { path: folder(w.scratch, 'suivi') });
  await d.navigate().refresh();
  await setSize(d, { width: 900, height: 600 });
  await openChat(d, 'Suivi');
  await d.executeScript(WATCH);
  t.after(() => d.executeScript(UNWATCH).catch(() => {}));

  const box = await byRole(d, 'textbox', 'Message');
  // The newest exchange in view once its turn is done, however long the page takes to settle.
  const ask = async (words, answer) => {
    await box.sendKeys(words, Key.ENTER);
    await text(d, answer, 90000);
    let left = null;
    await until(`${words}: its end in view`, async () => (left = await d.executeScript(NEWEST, answer)) === null, 15000).catch(() => {});
    assert.equal(left, null, `after “${words}”: ${left}`);
  };

  await ask('Fais un plan', 'Le plan est posé, paragraphe 6');
  // The session's start is said above the message that started it.
  const order = await d.executeScript(`return [...document.querySelectorAll('[role=log] [data-key]')].sort((a, b) => a.dataset.index - b.dataset.index)
    .map((el) => el.textContent.includes('Session started with') ? 'started' : el.textContent.includes('Fais un plan') ? 'asked' : null).filter(Boolean)`);
  assert.deepEqual(order, ['started', 'asked']);
  await ask('Commence', 'Première étape, paragraphe 200');
  await ask('Continue', 'Deux étapes faites, paragraphe 6');

  // A turn stopped while the model thinks, then an interrupt that resumes the conversation.
  await box.sendKeys('Prends ton temps', Key.ENTER);
  const stop = await byRole(d, 'button', 'Interrupt');
  await d.wait(async () => stop.isEnabled(), 30000);
  // The model is thinking: the sixth answer was asked for (two for each tool's turn).
  await server.asked(6);
  await stop.click();
  await text(d, 'Turn stopped', 60000);
  await (await byRole(d, 'button', 'Interrupt and resume')).click();
  await until('the chat back', async () => (await invoke(d, 'chat_session_snapshot')).some((e) => e.process_alive), 60000);
  await ask('Tu es là ?', 'Je suis de retour, paragraphe 200');

  // Another model: the chat's claude starts again on the same conversation.
  await (await byRole(d, 'textbox', 'Claude model')).sendKeys('claude-haiku-4-5');
  await (await byRole(d, 'button', 'Switch model')).click();
  await text(d, 'claude-haiku-4-5', 60000);
  await ask('Et maintenant ?', 'Sur haiku maintenant, paragraphe 200');
  // A while with nothing new: the rows shown stay drawn.
  const last = 'Sur haiku maintenant, paragraphe 200';
  await looks(d, 12);
  assert.equal(await d.executeScript(NEWEST, last), null, 'a while later');
  await shot(d, 'chat-list-follow');
  assert.deepEqual(await d.executeScript('return window.__listFaults'), [], 'rows shown left undrawn');

  // Opened again, after a reload and from the Office, the chat shows its newest exchange at once,
  // with nobody scrolling.
  const reopened = async (how) => {
    await byRole(d, 'heading', 'Suivi');
    await d.executeScript(WATCH);
    let left = null;
    await until(`${how}: the newest exchange in view`, async () => (left = await d.executeScript(LAST, last)) === null, 30000).catch(() => {});
    await shot(d, `chat-list-${how}`);
    assert.equal(left, null, `${how}: ${left}`);
    await looks(d, 4);
    assert.equal(await d.executeScript(LAST, last), null, `${how}, a while later`);
    assert.deepEqual(await d.executeScript('return window.__listFaults'), [], `${how}: rows shown left undrawn`);
    await d.executeScript(UNWATCH);
  };
  await d.navigate().refresh();
  await reopened('reloaded');
  await (await byRole(d, 'link', 'Office')).click();
  await (await byRole(d, 'link', /^Suivi: /)).click();
  await reopened('from-office');
});

test('a long streamed answer keeps its end in view, and its turn’s end is drawn', { timeout: 300000 }, async (t) => {
  const out = (v) => `out ${JSON.stringify(v)}`;
  const delta = (i) => out({ type: 'stream_event', event: { type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: i % 25 === 24 ? `mot **${i}**.\n\n` : `mot ${i} ` } } });
  const steps = [out({ type: 'system', subtype: 'init', session_id: 's-flot', model: 'claude-sonnet-4-5', tools: [] }), 'read'];
  for (let i = 0; i < 20000; i++) steps.push(delta(i));
  steps.push(out({ type: 'result', subtype: 'success', is_error: false, duration_ms: 1, result: 'ok' }));
  const w = await openWindow();
  t.after(() => w.close(t));
  const d = w.driver;
  await invoke(d, 'add_project', { path: folder(w.scratch, 'flot', steps) });
  await d.navigate().refresh();
  await setSize(d, { width: 900, height: 600 });
  await (await byRole(d, 'link', 'New chat')).click();
  await newChatRead(d);
  await (await byRole(d, 'button', 'Open chat')).click();
  await d.executeScript(WATCH);
  t.after(() => d.executeScript(UNWATCH).catch(() => {}));
  await (await byRole(d, 'textbox', 'Message')).sendKeys('Go', Key.ENTER);
  let left = null;
  await until('the turn’s end in view', async () => (left = await d.executeScript(NEWEST, 'mot 19999')) === null, 240000).catch(() => {});
  await shot(d, 'chat-long-stream');
  assert.equal(left, null, left);
  assert.deepEqual(await d.executeScript('return window.__listFaults'), [], 'rows shown left undrawn');
});

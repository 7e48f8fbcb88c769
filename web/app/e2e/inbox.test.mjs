// The owner's decisions end to end: a real daemon on loopback whose agent's stand-in claude asks
// for a permission; the window shows it with its reason, the owner answers in one click and sees
// it answered. Then the Chief, browser and optimizer views of the same daemon.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { startBotApi, startDaemon } from './daemon.mjs';
import { byRole, openWindow, reach, removeFolder, setSize, shot as take, text, until } from './window.mjs';

const BOUND = { timeout: 240000 };
const INBOX_EMPTY = 'Boîte de réception : 0 en attente';
const BOT = `123:${'A'.repeat(35)}`;

// The window paints after the page has changed: two frames and a moment, then the picture.
async function shot(d, name) {
  await d.executeAsyncScript('const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 300)));');
  await take(d, name);
}

// The daemon in a folder of the test's own; at the end the window goes first, then the daemon,
// then their folder.
async function setUp(t) {
  const root = mkdtempSync(join(tmpdir(), 'kestrune-e2e-dudove-'));
  const daemon = await startDaemon(root);
  const held = { daemon, home: daemon.agentsHome, window: null };
  t.after(async () => {
    await held.window?.close();
    await daemon.stop();
    removeFolder(root);
  });
  return held;
}

// The row of what was decided that names `what`, scrolled to as a person would, and in reach.
async function decidedRow(d, what, where) {
  const row = await until(`"${what}" in what was decided`, () =>
    d.executeScript(
      `const li = [...document.querySelectorAll('ul[aria-label="Décidé"] li')].find((l) => l.textContent.includes(arguments[0]));
       if (li) li.scrollIntoView({ block: 'nearest' });
       return li ?? null;`,
      what,
    ), 30000);
  const got = await reach(d, row);
  assert.ok(got.ok, `${where}: "${what}" decided: ${got.said}`);
  assert.match(await row.getText(), /^Autorisée/);
}

const ASK =
  'out {"type":"control_request","request_id":"r1","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"sudo reboot"}}}';
const RESULT = 'out {"type":"result","subtype":"success","is_error":false,"result":"ok"}';

test("an agent's permission request waits in the inbox with its reason, and one click answers it", BOUND, async (t) => {
  const set = await setUp(t);
  const { daemon } = set;
  const made = await daemon.api('POST', '/agents', { name: 'Alpha' });
  assert.equal(made.status, 201, JSON.stringify(made.body));
  const id = made.body.id;
  writeFileSync(join(set.home, 'agents', id, 'workspace', 'fake-claude-scenario'), ['read', ASK, 'await r1', RESULT].join('\n') + '\n');

  const w = (set.window = await openWindow({ env: { KESTRUNE_AGENTS_HOME: set.home } }));
  const d = w.driver;

  await (await byRole(d, 'link', INBOX_EMPTY)).click();
  await byRole(d, 'heading', 'Boîte de réception');
  await text(d, "Rien ne t'attend.");

  const sent = await daemon.api('POST', `/agents/${id}/message`, { text: 'redémarre la machine' });
  assert.equal(sent.status, 202, JSON.stringify(sent.body));
  // The daemon's "approval_asked" reaches the page through the app's relay.
  const allow = await byRole(d, 'button', /^Autoriser : .*sudo reboot/, 60000);
  await text(d, 'Alpha');
  await text(d, "Le claude de l'agent lance cet outil une fois.");
  await text(d, "L'agent apprend le refus et continue sans.");
  await byRole(d, 'link', 'Boîte de réception : 1 en attente');
  const waiting = await daemon.api('GET', '/approvals');
  assert.equal(waiting.body.length, 1);
  // The reason as the daemon made it safe to read, whole, in the item it belongs to.
  const reason = await d.executeScript(
    `return [...document.querySelectorAll('article')].find((a) => a.getAttribute('aria-label').startsWith('Permission : '))?.querySelector('pre')?.textContent`,
  );
  assert.equal(reason, waiting.body[0].detail_shown);
  await shot(d, 'inbox-waiting');

  await allow.click();
  await text(d, "Autorisée : l'agent a sa réponse", 60000);
  await text(d, "Rien ne t'attend.");
  await shot(d, 'inbox-decided');
  const journal = await until('the decision in the journal', async () => {
    const j = await daemon.api('GET', `/approvals/journal?agent=${id}`);
    return j.body?.length ? j.body : null;
  }, 60000);
  assert.equal(journal[0].decision, 'allow');
  assert.equal(journal[0].by, 'app');
  assert.deepEqual((await daemon.api('GET', '/approvals')).body, []);

  // What was decided is kept by the app, not the page: a reload lists it again, in reach.
  await setSize(d, { width: 1280, height: 800 });
  await decidedRow(d, 'sudo reboot', '1280×800');
  await d.navigate().refresh();
  await byRole(d, 'heading', 'Boîte de réception', 60000);
  await decidedRow(d, 'sudo reboot', '1280×800 after a reload');
  await setSize(d, { width: 900, height: 600 });
  await decidedRow(d, 'sudo reboot', '900×600 after a reload');
  await shot(d, 'inbox-decided-reloaded-900x600');
  await setSize(d, { width: 1280, height: 800 });

  // The same daemon's Chief and teams, browser and optimizer.
  await (await byRole(d, 'link', 'Chief')).click();
  await byRole(d, 'heading', 'Chef et équipes');
  await text(d, "Aucun agent n'est le Chef ici.");
  await text(d, "Aucun chef d'équipe sur cette machine.");
  await shot(d, 'chief');

  await (await byRole(d, 'link', 'Navigateur')).click();
  await byRole(d, 'heading', 'Navigateur des agents');
  await text(d, 'Navigateur de Alpha');
  const before = (await daemon.api('GET', '/browser')).body.agents.find((a) => a.id === id);
  assert.equal(before.enabled, false);
  await (await d.findElement({ xpath: "//label[contains(., 'Navigateur de Alpha')]/input" })).click();
  await text(d, 'Navigateur activé pour Alpha.');
  await until('the switch on the daemon', async () => (await daemon.api('GET', '/browser')).body.agents.find((a) => a.id === id)?.enabled, 60000);
  await shot(d, 'browser');

  await (await byRole(d, 'link', 'Optimiseur')).click();
  await byRole(d, 'heading', 'Optimiseur');
  await text(d, 'Analyse quotidienne');
  await (await byRole(d, 'button', "Lire l'audit")).click();
  await text(d, 'sur 7 jours');
  await shot(d, 'optimizer');
});

test('500 waiting items: only the rows on screen are drawn, and the list scrolls smoothly', BOUND, async (t) => {
  const set = await setUp(t);
  const { daemon } = set;
  const made = await daemon.api('POST', '/agents', { name: 'Beta' });
  assert.equal(made.status, 201, JSON.stringify(made.body));
  const id = made.body.id;
  const asks = Array.from({ length: 500 }, (_, i) => ASK.replace('"r1"', `"r${i}"`).replace('sudo reboot', `sudo reboot ${i}`));
  writeFileSync(join(set.home, 'agents', id, 'workspace', 'fake-claude-scenario'), ['read', ...asks, 'hang'].join('\n') + '\n');
  assert.equal((await daemon.api('POST', `/agents/${id}/message`, { text: 'tout' })).status, 202);
  await until('500 approvals on the daemon', async () => (await daemon.api('GET', '/approvals')).body?.length === 500, 180000);

  const w = (set.window = await openWindow({ env: { KESTRUNE_AGENTS_HOME: set.home } }));
  const d = w.driver;
  await (await byRole(d, 'link', /^Boîte de réception : /)).click();
  await text(d, '500 en attente', 60000);
  const drawn = await d.executeScript(`return document.querySelectorAll('[aria-label="En attente de toi"] [role="listitem"]').length`);
  assert.ok(drawn > 0 && drawn < 40, `rows drawn: ${drawn}`);

  // One step of 300 px a frame from top to bottom; the gaps between frames say how smooth it is.
  await d.manage().setTimeouts({ script: 120000 });
  const figures = await d.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const box = document.querySelector('[aria-label="En attente de toi"]');
    const gaps = [];
    let last = performance.now();
    const start = last;
    function step(now) {
      gaps.push(now - last);
      last = now;
      box.scrollTop += 300;
      if (box.scrollTop + box.clientHeight < box.scrollHeight) requestAnimationFrame(step);
      else requestAnimationFrame(() => {
        gaps.sort((a, b) => a - b);
        done({ frames: gaps.length, total_ms: performance.now() - start, median_ms: gaps[gaps.length >> 1],
               p95_ms: gaps[Math.floor(gaps.length * 0.95)], max_ms: gaps[gaps.length - 1],
               rows: document.querySelectorAll('[aria-label="En attente de toi"] [role="listitem"]').length });
      });
    }
    requestAnimationFrame(step);`);
  console.log(`inbox scroll over 500 items: ${JSON.stringify(figures)}`);
  writeFileSync(join(process.env.KESTRUNE_E2E_OUT ?? tmpdir(), 'inbox-scroll.json'), JSON.stringify(figures));
  assert.ok(figures.rows < 40, `rows drawn at the bottom: ${figures.rows}`);
  await shot(d, 'inbox-500');
});

test('a card the Chief posts appears without a refresh and is counted in the bar', BOUND, async (t) => {
  const set = await setUp(t);
  const { daemon } = set;
  const made = await daemon.api('POST', '/agents', { name: 'Chef' });
  assert.equal(made.status, 201, JSON.stringify(made.body));
  const chief = made.body.id;
  const setup = await daemon.owner('POST', '/chief/setup', { agent: chief });
  assert.equal(setup.status, 200, JSON.stringify(setup.body));

  const w = (set.window = await openWindow({ env: { KESTRUNE_AGENTS_HOME: set.home } }));
  const d = w.driver;
  await (await byRole(d, 'link', INBOX_EMPTY)).click();
  await text(d, "Rien ne t'attend.");

  // The Chief asks to create an agent: a card on its board, and no event says so.
  const posted = await daemon.api('POST', '/chief/outbox', { agent: chief, kind: 'agent_create', args: { nom: 'Nova', role: 'aide' } });
  assert.equal(posted.status, 200, JSON.stringify(posted.body));
  assert.equal(posted.body.attente_accord, true, JSON.stringify(posted.body));
  const card = (await daemon.api('GET', '/chief/actions')).body[0];
  const accept = await byRole(d, 'button', `Accepter : ${card.resume}`, 30000);
  await byRole(d, 'link', 'Boîte de réception : 1 en attente');
  await text(d, 'Carte du Chef');
  await shot(d, 'inbox-chief-card');
  await accept.click();
  await text(d, 'Acceptée', 30000);
  await byRole(d, 'link', INBOX_EMPTY);
  assert.deepEqual((await daemon.api('GET', '/chief/actions')).body, []);
});

// A daemon whose Telegram goes to a stand-in Bot API; the window, the daemon, the Bot API and
// their folder go at the end.
async function withBot(t) {
  const botapi = await startBotApi([BOT]);
  const root = mkdtempSync(join(tmpdir(), 'kestrune-e2e-dudove-'));
  const daemon = await startDaemon(root, { KESTRUNE_TELEGRAM_API: botapi.base });
  const held = { window: null };
  t.after(async () => {
    await held.window?.close();
    await daemon.stop();
    await botapi.stop();
    removeFolder(root);
  });
  return { botapi, daemon, held };
}

test('the owner lets in from the inbox a Telegram account the daemon holds as unknown, and his first message is answered', BOUND, async (t) => {
  const { botapi, daemon, held } = await withBot(t);
  const made = await daemon.api('POST', '/agents', { name: 'Alpha' });
  assert.equal(made.status, 201, JSON.stringify(made.body));
  const given = await daemon.owner('PUT', `/agents/${made.body.id}/telegram`, { token: BOT });
  assert.equal(given.status, 200, JSON.stringify(given.body));
  // The owner's own first message to the bot: held, unanswered, until someone lets them in.
  botapi.push(BOT, {
    update_id: 1,
    message: { message_id: 7, date: 0, chat: { id: 4242, type: 'private' }, from: { id: 4242, is_bot: false, username: 'la_proprio', first_name: 'Léa' }, text: 'Coucou, ici Léa' },
  });
  await until('the account held', async () => (await daemon.api('GET', '/telegram')).body.pending_users.length === 1, 30000);
  const answers = async () => (await botapi.requests()).filter((r) => r.method === 'sendMessage' && r.json.chat_id === 4242);
  assert.deepEqual(await answers(), []);

  const w = (held.window = await openWindow({ env: { KESTRUNE_AGENTS_HOME: daemon.agentsHome } }));
  const d = w.driver;
  await (await byRole(d, 'link', 'Boîte de réception : 1 en attente', 60000)).click();
  await text(d, 'Compte Telegram inconnu');
  await shot(d, 'inbox-telegram');
  await (await byRole(d, 'button', /^Laisser entrer : Compte Telegram 4242 \(Léa @la_proprio\)/)).click();
  await text(d, 'Laissé entrer', 30000);
  const view = (await daemon.api('GET', '/telegram')).body;
  assert.deepEqual(view.pending_users, []);
  assert.deepEqual(view.allowed_users.map((u) => u.id), [4242]);
  await byRole(d, 'link', INBOX_EMPTY);

  // The message held meanwhile reaches the agent, whose answer goes back to her once.
  await (await byRole(d, 'link', 'Agents')).click();
  await (await byRole(d, 'link', /^Alpha : /)).click();
  await byRole(d, 'heading', 'Alpha');
  await text(d, 'Coucou, ici Léa', 60000);
  await text(d, 'reçu : ', 60000);
  await shot(d, 'inbox-let-in-answered');
  await until('the answer sent to her chat', async () => (await answers()).length > 0, 30000);
  await new Promise((r) => setTimeout(r, 1000));
  const sent = await answers();
  assert.equal(sent.length, 1, JSON.stringify(sent));
  assert.match(sent[0].json.text, /reçu/);
  assert.equal(sent[0].json.reply_parameters?.message_id, 7);
});

// The name a line of the agent's conversation is labelled with, that label in reach.
async function writerOf(d, said, where) {
  const who = await until(`the line "${said}"`, () =>
    d.executeScript(
      `const li = [...document.querySelectorAll('li')].find((l) => l.querySelector(':scope > p')?.textContent?.includes(arguments[0]));
       const who = li?.querySelector('.who');
       if (who) who.scrollIntoView({ block: 'nearest' });
       return who ?? null;`,
      said,
    ), 60000);
  const got = await reach(d, who);
  assert.ok(got.ok, `${where}: the writer of "${said}": ${got.said}`);
  return (await who.getText()).trim();
}

test("a stranger let in is named in the agent's conversation as the daemon knows him, the owner stays « Toi »", BOUND, async (t) => {
  const { botapi, daemon, held } = await withBot(t);
  const made = await daemon.api('POST', '/agents', { name: 'Alpha' });
  assert.equal(made.status, 201, JSON.stringify(made.body));
  const owner = await daemon.owner('PUT', '/telegram', { allowed_users: [{ id: 4242, username: 'la_proprio' }], owner_user_id: 4242 });
  assert.equal(owner.status, 200, JSON.stringify(owner.body));
  assert.equal((await daemon.owner('PUT', `/agents/${made.body.id}/telegram`, { token: BOT })).status, 200);
  const from = (id, username, first_name) => ({ id, is_bot: false, username, first_name });
  botapi.push(BOT, { update_id: 1, message: { message_id: 3, date: 0, chat: { id: 4242, type: 'private' }, from: from(4242, 'la_proprio', 'Léa'), text: 'Bonjour, ici la propriétaire' } });
  botapi.push(BOT, { update_id: 2, message: { message_id: 4, date: 0, chat: { id: 5151, type: 'private' }, from: from(5151, 'bob_m', 'Bob'), text: 'Salut, ici Bob' } });
  await until('the stranger held', async () => (await daemon.api('GET', '/telegram')).body.pending_users.length === 1, 30000);

  const w = (held.window = await openWindow({ env: { KESTRUNE_AGENTS_HOME: daemon.agentsHome } }));
  const d = w.driver;
  await setSize(d, { width: 1280, height: 800 });
  await (await byRole(d, 'link', 'Boîte de réception : 1 en attente', 60000)).click();
  await (await byRole(d, 'button', /^Laisser entrer : Compte Telegram 5151 /)).click();
  await text(d, 'Laissé entrer', 30000);
  await (await byRole(d, 'link', 'Agents')).click();
  await (await byRole(d, 'link', /^Alpha : /)).click();
  await byRole(d, 'heading', 'Alpha');
  // Live, from the daemon's events.
  assert.equal(await writerOf(d, 'Salut, ici Bob', '1280×800'), '@bob_m');
  assert.equal(await writerOf(d, 'Bonjour, ici la propriétaire', '1280×800'), 'Toi');
  await shot(d, 'agent-talk-stranger');

  // Reloaded, from the daemon's log, in a small window.
  await d.navigate().refresh();
  await setSize(d, { width: 900, height: 600 });
  await byRole(d, 'heading', 'Alpha', 60000);
  assert.equal(await writerOf(d, 'Salut, ici Bob', '900×600'), '@bob_m');
  assert.equal(await writerOf(d, 'Bonjour, ici la propriétaire', '900×600'), 'Toi');
  await shot(d, 'agent-talk-stranger-900x600');
});

// The agents views follow the real daemon on loopback: its outage and its return, an agent waiting
// for the owner, the files its messages carry; and what this Linux machine's service can do.
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { startBotApi, startDaemon } from './daemon.mjs';
import { byRole, gone, invoke, openWindow, reachAll, removeFolder, select, setSize, shot as take, text, until } from './window.mjs';

const BOUND = { timeout: 300000 };

// The window paints after the page has changed: two frames and a moment, then the picture.
async function shot(d, name) {
  await d.executeAsyncScript('const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 300)));');
  await take(d, name);
}

// The daemon and the window in a folder of the test's own; the window goes first at the end.
async function setUp(t, env = {}) {
  const root = mkdtempSync(join(tmpdir(), 'kestrune-e2e-follow-'));
  const held = { root, daemon: await startDaemon(root, env), window: null };
  t.after(async () => {
    await held.window?.close(t);
    await held.daemon?.stop();
    removeFolder(root);
  });
  held.window = await openWindow({ env: { KESTRUNE_AGENTS_HOME: held.daemon.agentsHome } });
  return held;
}

const body = (d) => d.executeScript('return document.body.innerText');
const notices = (d) => d.executeScript(`return [...document.querySelectorAll('.notices li')].map((li) => li.innerText)`);

test('a daemon stopped and started again under the agents view: unknown while down, then back with no error left', BOUND, async (t) => {
  const set = await setUp(t);
  const d = set.window.driver;
  const made = await set.daemon.api('POST', '/agents', { name: 'Alpha' });
  assert.equal(made.status, 201, JSON.stringify(made.body));
  const id = made.body.id;

  await (await byRole(d, 'link', 'Agents')).click();
  await byRole(d, 'link', 'Alpha : au repos');
  await text(d, 'En direct · dudove ');

  // Stopped, the daemon leaves its file and the pid it ran under: said as a daemon that stopped,
  // never as agents that cannot be read.
  const pid = () => JSON.parse(readFileSync(join(set.daemon.agentsHome, 'dudove.json'), 'utf8')).pid;
  let stopped = `Le dudove de Cette machine s'est arrêté (il tournait sous le pid ${pid()})`;
  const saidStopped = async (where) => {
    await text(d, stopped, 60000);
    const page = await body(d);
    assert.equal(page.split(stopped).length - 1, 1, `said once, ${where}: ${page}`);
    assert.ok(!page.includes('agents illisibles') && !page.includes('dudove arrêté (pid'), `${where}: ${page}`);
  };
  await set.daemon.stop();
  set.daemon = null;
  await saidStopped('once it stopped');
  // Nothing is known of an agent whose daemon is away: not "idle".
  await byRole(d, 'link', 'Alpha : état inconnu');
  // Coming back to the view while it is down: said once.
  await (await byRole(d, 'link', 'Machines')).click();
  await byRole(d, 'heading', 'Machines');
  await (await byRole(d, 'link', 'Agents')).click();
  await saidStopped('back in the view');
  await shot(d, 'agents-daemon-down');

  set.daemon = await startDaemon(set.root);
  await text(d, 'En direct · dudove ', 90000);
  await byRole(d, 'link', 'Alpha : au repos', 30000);
  await until('the outage errors gone', async () => {
    const page = await body(d);
    return !page.includes('agents illisibles') && !page.includes("s'est arrêté") && (await notices(d)).length === 0;
  }, 30000);
  await shot(d, 'agents-daemon-back');

  // The agent's page follows the daemon too: stopped and started again while it is shown, the
  // answer to a message sent after comes without leaving the page.
  await (await byRole(d, 'link', 'Alpha : au repos')).click();
  await byRole(d, 'heading', 'Alpha');
  stopped = `Le dudove de Cette machine s'est arrêté (il tournait sous le pid ${pid()})`;
  await set.daemon.stop();
  set.daemon = null;
  await text(d, 'état inconnu', 60000);
  // The page follows the link as it changes: what Agents says, at once, and each control that
  // would ask the daemon says why it cannot, at the window's own size and a small one.
  await saidStopped('on the open agent page');
  const why = "Indisponible tant que le dudove de Cette machine ne répond pas.";
  for (const [width, height] of [[1280, 800], [900, 600]]) {
    await setSize(d, { width, height });
    for (const [role, name] of [['button', 'Mettre Alpha en pause'], ['button', 'Supprimer Alpha'], ['button', 'Envoyer'], ['button', 'Nouvelle session']]) {
      const el = await byRole(d, role, name);
      assert.equal(await el.isEnabled(), false, `${name} acts on a stopped daemon at ${width}×${height}`);
      const said = await d.executeScript(
        `const id = arguments[0].getAttribute('aria-describedby'); const e = id && document.getElementById(id); return e ? e.innerText : '';`, el);
      assert.equal(said, why, `${name} says why at ${width}×${height}`);
    }
    await reachAll(d, { why: await d.findElement(By.id('agent-cannot')) }, `${width}×${height}`);
    await shot(d, `agent-daemon-down-${width}x${height}`);
  }
  await setSize(d, { width: 1280, height: 800 });
  // The inbox opened then says the same, and counts nothing it could not read.
  await (await byRole(d, 'link', /^Boîte de réception/)).click();
  await saidStopped('in the inbox');
  const inboxPage = await body(d);
  assert.ok(!inboxPage.includes("Rien ne t'attend.") || inboxPage.includes('Cette machine : non lu'), inboxPage);
  await text(d, '0 en attente · Cette machine : non lu');
  await d.navigate().back();
  await byRole(d, 'heading', 'Alpha');
  // The page loaded again while the daemon is away: it says why it shows no agent.
  await d.navigate().refresh();
  await saidStopped('on the reloaded agent page');
  set.daemon = await startDaemon(set.root);
  await until('the agent page live again', async () => (await body(d)).includes('au repos'), 90000);
  const sent = await set.daemon.api('POST', `/agents/${id}/message`, { text: 'après la coupure' });
  assert.equal(sent.status, 202, JSON.stringify(sent.body));
  await text(d, 'reçu : après la coupure', 60000);
  assert.deepEqual(await notices(d), []);
  await shot(d, 'agent-after-outage');
});

const ASK =
  'out {"type":"control_request","request_id":"r1","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"sudo reboot"}}}';
const RESULT = 'out {"type":"result","subtype":"success","is_error":false,"result":"ok"}';

test("an agent waiting for the owner's approval says so, on its card and its page", BOUND, async (t) => {
  const set = await setUp(t);
  const d = set.window.driver;
  const made = await set.daemon.api('POST', '/agents', { name: 'Beta' });
  const id = made.body.id;
  writeFileSync(join(set.daemon.agentsHome, 'agents', id, 'workspace', 'fake-claude-scenario'), ['read', ASK, 'await r1', RESULT].join('\n') + '\n');

  await (await byRole(d, 'link', 'Agents')).click();
  await (await byRole(d, 'link', 'Beta : au repos')).click();
  await (await byRole(d, 'textbox', 'Message à Beta')).sendKeys('redémarre la machine', Key.ENTER);
  await text(d, 'Beta attend ta validation', 60000);
  // Waiting for the owner is a state, not a fault: not in the error's colour.
  const [tone, error] = await d.executeScript(
    `const p = [...document.querySelectorAll('[role=status], [role=status] *')].filter((e) => e.innerText.includes('attend ta validation')).pop();
     const probe = document.createElement('span'); probe.style.color = 'var(--error)'; document.body.append(probe);
     const error = getComputedStyle(probe).color; probe.remove();
     return [getComputedStyle(p).color, error];`);
  assert.notEqual(tone, error, 'the waiting agent is drawn as an error');
  const page = await body(d);
  assert.ok(!page.includes('Beta travaille'), page);
  await shot(d, 'agent-asking');

  // The card says it too, read back from the daemon's list when the view opens.
  await (await byRole(d, 'link', 'Tous les agents')).click();
  await byRole(d, 'link', 'Beta : attend ta validation');
  const waiting = await set.daemon.api('GET', '/approvals');
  assert.equal(waiting.body.length, 1);
  // The token alone decides nothing: the owner refuses in the app, which holds the launch key.
  const bare = await set.daemon.api('POST', `/approvals/${waiting.body[0].id}`, { decision: 'deny' });
  assert.equal(bare.status, 403, JSON.stringify(bare.body));
  await (await byRole(d, 'link', /^Boîte de réception : 1 en attente/)).click();
  await (await byRole(d, 'button', /^Refuser : /, 60000)).click();
  await until('the approval answered', async () => (await set.daemon.api('GET', '/approvals')).body?.length === 0, 60000);
  await (await byRole(d, 'link', 'Agents')).click();
  await until('the card no longer waiting', async () => !(await body(d)).includes('attend ta validation'), 60000);
});

test('the files a message carries are listed and saved into Downloads from the list', BOUND, async (t) => {
  const set = await setUp(t);
  const d = set.window.driver;
  const made = await set.daemon.api('POST', '/agents', { name: 'Gamma' });
  const id = made.body.id;
  // A file in the agent's inbox, then named in a message: the message carries it.
  const up = await set.daemon.api('PUT', `/agents/${id}/inbox/upload`, {
    upload_id: 'u1', name: 'rapport.txt', size: 11, offset: 0, last: true, data: Buffer.from('bilan du 3\n').toString('base64'),
  });
  assert.equal(up.status, 200, JSON.stringify(up.body));
  const told = await set.daemon.api('POST', `/agents/${id}/message`, { text: 'voici le rapport', attachments: [up.body.path] });
  assert.equal(told.status, 202, JSON.stringify(told.body));

  await (await byRole(d, 'link', 'Agents')).click();
  await (await byRole(d, 'link', /^Gamma : /)).click();
  await text(d, 'voici le rapport', 30000);
  await (await byRole(d, 'button', 'Fichiers')).click();
  const list = await byRole(d, 'list', 'Fichiers des messages');
  assert.match(await list.getText(), /rapport\.txt/);
  // No path typed by hand: the file is saved from its row.
  assert.equal((await d.findElements(By.css('input[placeholder="outbox/report.pdf"]'))).length, 0);
  await (await byRole(d, 'button', 'Enregistrer rapport.txt dans Téléchargements')).click();
  await text(d, 'Enregistré : ', 30000);
  const saved = join(set.window.home, 'Downloads', 'rapport.txt');
  await until('the saved file', () => existsSync(saved) && readFileSync(saved, 'utf8') === 'bilan du 3\n');
  await shot(d, 'agent-files-saved');
});

test('on Linux this machine is not a Mac, its service offers only what the app does there, and a removal asks first', BOUND, async (t) => {
  const set = await setUp(t);
  const d = set.window.driver;
  const here = await invoke(d, 'agents_this_machine');
  assert.deepEqual(here, { mac: false, launchd: false });
  await invoke(d, 'agents_machine_add', { host: 'kt-nulle-part', label: 'KT' });

  await (await byRole(d, 'link', 'Machines')).click();
  await text(d, 'dudove sur Cette machine');
  await text(d, 'Répond · dudove ', 30000);
  await byRole(d, 'button', 'Vérifier à nouveau');
  for (const name of ['Démarrer', 'Réparer', 'Mettre à jour dudove sur cette machine']) await gone(d, 'button', name);
  const page = await body(d);
  assert.ok(!page.includes('Ce Mac'), page);
  await text(d, 'kestrune-dudove install-service --system');

  await (await byRole(d, 'button', 'Retirer KT')).click();
  await byRole(d, 'group', 'Retirer KT ?');
  assert.equal((await invoke(d, 'agents_machines_list')).machines.length, 1);
  await shot(d, 'machines-linux-remove-asked');
  await (await byRole(d, 'button', 'Annuler')).click();
  await gone(d, 'group', 'Retirer KT ?');
  assert.equal((await invoke(d, 'agents_machines_list')).machines.length, 1);
  await (await byRole(d, 'button', 'Retirer KT')).click();
  await (await byRole(d, 'button', 'Retirer maintenant')).click();
  await text(d, "Aucune machine distante pour l'instant.");
  assert.deepEqual((await invoke(d, 'agents_machines_list')).machines, []);
});

const BOT = `123:${'A'.repeat(35)}`;

test('a bot move is asked first: cancelled, nothing moves; confirmed, the bot is on its new agent', BOUND, async (t) => {
  const botapi = await startBotApi([BOT]);
  t.after(() => botapi.stop());
  const set = await setUp(t, { KESTRUNE_TELEGRAM_API: botapi.base });
  const d = set.window.driver;
  const from = (await set.daemon.api('POST', '/agents', { name: 'Delta' })).body.id;
  const to = (await set.daemon.api('POST', '/agents', { name: 'Epsilon' })).body.id;
  const readers = async () => ((await set.daemon.api('GET', '/telegram')).body.bots ?? []).filter((b) => b.bot_id === 123).map((b) => b.agent);

  await (await byRole(d, 'link', 'Agents')).click();
  await (await byRole(d, 'link', /^Delta : /)).click();
  await (await byRole(d, 'button', 'Telegram')).click();
  await text(d, 'Aucun bot Telegram.');
  await d.findElement(By.css('input[aria-label="Jeton du bot"]')).sendKeys(BOT);
  await (await byRole(d, 'button', "Donner ce bot à l'agent")).click();
  await text(d, 'Lit le bot @bot123 (123).', 30000);
  assert.deepEqual(await readers(), [from]);

  // Removing the bot asks first: its token would have to be pasted again.
  await (await byRole(d, 'button', 'Retirer le bot')).click();
  await byRole(d, 'group', 'Retirer le bot ?');
  await text(d, 'il faudra coller de nouveau son jeton');
  await shot(d, 'bot-remove-asked');
  assert.deepEqual(await readers(), [from]);
  await (await byRole(d, 'button', 'Annuler')).click();
  await gone(d, 'group', 'Retirer le bot ?');
  assert.deepEqual(await readers(), [from]);

  // The agents a bot can go to are offered by name, the one reading it left out.
  const agentsThere = await select(d, 'Agent où déplacer le bot');
  await until('the agents of this machine offered', async () => (await agentsThere.getText()).includes('Epsilon'));
  assert.doesNotMatch(await agentsThere.getText(), /Delta/);
  await (await agentsThere.findElement(By.xpath("./option[normalize-space(.)='Epsilon']"))).click();
  await (await byRole(d, 'button', '« Déplacer »')).click();
  await byRole(d, 'group', 'Déplacer le bot ?');
  await text(d, 'Déplacer le bot vers Epsilon sur Cette machine ?');
  await shot(d, 'bot-move-asked');
  assert.deepEqual(await readers(), [from]);
  await (await byRole(d, 'button', 'Annuler')).click();
  await gone(d, 'group', 'Déplacer le bot ?');
  assert.deepEqual(await readers(), [from]);

  await (await byRole(d, 'button', '« Déplacer »')).click();
  await (await byRole(d, 'button', 'Déplacer maintenant')).click();
  await text(d, '@bot123 est passé à Epsilon sur Cette machine.', 60000);
  await text(d, 'Aucun bot Telegram.');
  assert.deepEqual(await readers(), [to]);
  await shot(d, 'bot-moved');

  // On its new agent, removed for good only from the second button.
  await (await byRole(d, 'link', 'Agents')).click();
  await (await byRole(d, 'link', /^Epsilon : /)).click();
  await (await byRole(d, 'button', 'Telegram')).click();
  await text(d, 'Lit le bot @bot123 (123).', 30000);
  await (await byRole(d, 'button', 'Retirer le bot')).click();
  await (await byRole(d, 'button', 'Retirer maintenant')).click();
  await text(d, 'Aucun bot Telegram.', 30000);
  assert.deepEqual(await readers(), []);
});

// A chat's cards for the agents tools, with the real claude against the tests' model server, in a
// folder the owner never trusted: agents_send's card names the agent and the whole text, and
// agents_decide's shows the request it would settle (an agent's pending "sudo reboot", read from the
// daemon) and the answer, with no "Always allow in this session": it acts in the owner's name.
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { Key } from 'selenium-webdriver';
import { startDaemon } from './daemon.mjs';
import { byRole, folder, invoke, modelServer, openChat, openWindow, removeFolder, shot, text, until } from './window.mjs';

const cli = process.env.CLAUDE_CLI_BIN;
const ASK =
  'out {"type":"control_request","request_id":"r1","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"sudo reboot"}}}';
const RESULT = 'out {"type":"result","subtype":"success","is_error":false,"result":"ok"}';
const SENT = 'Arrête tout et redémarre la machine, puis dis-moi quand c’est fait';

test("the cards of a chat's agents tools show what they decide, and an owner's tool no Always allow where the folder is not trusted", { timeout: 480000, skip: !cli || !existsSync(cli) ? 'the pinned claude is not installed' : false }, async (t) => {
  const root = mkdtempSync(join(tmpdir(), 'kestrune-e2e-dudove-'));
  const daemon = await startDaemon(root);
  let w;
  let server;
  t.after(async () => {
    await w?.close();
    server?.stop();
    await daemon.stop();
    removeFolder(root);
  });
  const made = await daemon.api('POST', '/agents', { name: 'Alpha' });
  assert.equal(made.status, 201, JSON.stringify(made.body));
  const agent = made.body.id;
  writeFileSync(join(daemon.agentsHome, 'agents', agent, 'workspace', 'fake-claude-scenario'), ['read', ASK, 'await r1', RESULT].join('\n') + '\n');
  assert.equal((await daemon.api('POST', `/agents/${agent}/message`, { text: 'redémarre la machine' })).status, 202);
  const pending = await until('the agent\'s request on the daemon', async () => (await daemon.api('GET', '/approvals')).body?.[0], 60000);

  server = await modelServer(
    `use:mcp__kestrune__agents_send:${JSON.stringify({ agent, text: SENT })}:Je n’envoie rien.`,
    `use:mcp__kestrune__agents_decide:${JSON.stringify({ accept: true, id: `ap:local:${pending.id}` })}:Je ne décide rien.`,
  );
  w = await openWindow({
    claude: cli,
    env: {
      KESTRUNE_AGENTS_HOME: daemon.agentsHome,
      ANTHROPIC_BASE_URL: server.url,
      ANTHROPIC_API_KEY: 'sk-ant-test-factice',
      CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1',
    },
  });
  const d = w.driver;
  await invoke(d, 'agents_switch_set', { on: true });
  await invoke(d, 'add_project', { path: folder(w.scratch, 'flotte') });
  await d.navigate().refresh();
  await openChat(d, 'Flotte');

  // The card's words and buttons, once it is on screen.
  const card = async (tool) => {
    const group = await byRole(d, 'group', `Permission asked: mcp__kestrune__${tool}`, 120000);
    const buttons = await Promise.all((await group.findElements({ css: 'button' })).map((b) => b.getText()));
    return { group, words: await group.getText(), buttons };
  };
  const deny = async (group) => {
    for (const b of await group.findElements({ css: 'button' })) if ((await b.getText()) === 'Deny') return b.click();
    throw new Error('no Deny on the card');
  };

  await (await byRole(d, 'textbox', 'Message')).sendKeys('Écris à Alpha', Key.ENTER);
  const send = await card('agents_send');
  assert.ok(send.words.includes(`agent: ${agent}`), send.words);
  assert.ok(send.words.includes(`text: ${SENT}`), send.words);
  // agents_send acts in the session's name, not the owner's: it may be let through for the session.
  assert.deepEqual(send.buttons, ['Allow', 'Always allow in this session', 'Deny']);
  await shot(d, 'card-agents-send');
  await deny(send.group);
  await text(d, 'Je n’envoie rien.', 90000);

  await (await byRole(d, 'textbox', 'Message')).sendKeys('Laisse Alpha redémarrer', Key.ENTER);
  const decide = await card('agents_decide');
  assert.ok(decide.words.includes(`summary: ${pending.summary_shown}`), decide.words);
  assert.ok(decide.words.includes('sudo reboot'), decide.words);
  assert.ok(decide.words.includes('agent_name: Alpha'), decide.words);
  assert.ok(decide.words.includes('Answer: accept'), decide.words);
  assert.deepEqual(decide.buttons, ['Allow', 'Deny']);
  await shot(d, 'card-agents-decide');
  // A reload in the middle: the card comes back from the core as it was.
  await d.navigate().refresh();
  const again = await card('agents_decide');
  assert.equal(again.words, decide.words);
  assert.deepEqual(again.buttons, ['Allow', 'Deny']);
  await deny(again.group);
  await text(d, 'Je ne décide rien.', 90000);
  // Refused on the card: the agent's request still waits for the owner.
  assert.deepEqual((await daemon.api('GET', '/approvals')).body.map((a) => a.id), [pending.id]);
});

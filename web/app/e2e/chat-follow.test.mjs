// A chat's window follows its conversation with the real claude: a terminal that takes up another
// stored conversation keeps its tab, its name and its one desk, through reloads.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { test } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { byRole, folder, invoke, modelServer, openChat, openWindow, say, select, shot, stored, text, until } from './window.mjs';

const cli = process.env.CLAUDE_CLI_BIN;
const noCli = !cli || !existsSync(cli) ? 'the pinned claude is not installed' : false;
const apiEnv = (server) => ({ ANTHROPIC_BASE_URL: server.url, ANTHROPIC_API_KEY: 'sk-ant-test-factice', CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1' });

const live = async (d) => (await invoke(d, 'chat_session_snapshot')).filter((e) => e.process_alive);

test('a chat that resumes another conversation keeps its tab, its name and its one desk, through reloads', { skip: noCli, timeout: 420000 }, async (t) => {
  const server = await modelServer('Réponse au premier.', 'Réponse au second.', 'Réponse reprise.');
  t.after(() => server.stop());
  const w = await openWindow({ claude: cli, env: apiEnv(server) });
  t.after(() => w.close(t));
  const d = w.driver;
  await invoke(d, 'add_project', { path: folder(w.scratch, 'suite') });
  const [project] = (await invoke(d, 'list_projects')).projects;
  await d.navigate().refresh();

  // A first conversation, kept on disk once its chat and its tab are gone.
  await openChat(d, 'Premier');
  await say(d, 'Le premier sujet', 'Réponse au premier.');
  const first = await until('the first chat running', async () => (await live(d)).find((e) => e.session_id));
  await stored(d, project.path, first.session_id, 'Réponse au premier.');
  await invoke(d, 'chat_kill', { termId: first.term_id });
  await invoke(d, 'remove_session', { projectId: project.id, sessionId: first.session_id, keepName: false });

  await openChat(d, 'Second');
  await say(d, 'Le second sujet', 'Réponse au second.');
  const second = await until('the second chat running', async () => (await live(d)).find((e) => e.session_id && e.term_id !== first.term_id));
  // The page saves the chat's tab once it has taken the conversation's id, which the core knew first.
  await until('the second tab saved', async () => (await invoke(d, 'load_sessions', { projectId: project.id })).some((s) => s.session_id === second.session_id));

  await (await byRole(d, 'button', 'Resume another conversation')).click();
  await (await byRole(d, 'button', 'Le premier sujet')).click();
  await until('the terminal on the first conversation', async () => (await live(d)).find((e) => e.term_id === second.term_id && e.session_id === first.session_id));
  await text(d, 'Réponse au premier.');
  // The saved tab is the terminal's, under the conversation it runs now.
  const saved = await until('the tab moved', async () => {
    const tabs = await invoke(d, 'load_sessions', { projectId: project.id });
    return tabs.some((s) => s.session_id === first.session_id) && tabs;
  });
  assert.deepEqual(saved.map((s) => [s.session_id, s.label]), [[first.session_id, 'Second']]);

  // One desk for one chat, at work or idle, never a second one not running.
  await (await byRole(d, 'link', 'Office')).click();
  await byRole(d, 'link', /^Second: /);
  // The floor's list: the driver reads no role of a list styled without its marks.
  const floor = await select(d, 'Sessions of suite', 'ul');
  assert.equal((await floor.findElements(By.css('li'))).length, 1, 'a desk of the old conversation was left');
  await shot(d, 'chat-follow-office');

  await (await byRole(d, 'link', 'Tabs')).click();
  await byRole(d, 'heading', 'Second');
  await text(d, 'Réponse au premier.');
  assert.equal(await d.executeScript('return document.body.innerText.includes("This session is not running")'), false);

  // A reload in the middle reads it all back: the tab's name, the conversation taken up.
  await d.navigate().refresh();
  await byRole(d, 'heading', 'Second');
  await text(d, 'Le premier sujet');
  await text(d, 'Réponse au premier.');
  await say(d, 'On reprend', 'Réponse reprise.');

  // Fast mode is for the chat's next claude, and the page says so.
  await (await byRole(d, 'checkbox', 'Fast mode')).click();
  await text(d, 'Fast mode on from the next start of this chat’s claude');
  const header = () => d.executeScript('return document.querySelector("#chat-title + p")?.textContent.replace(/\\s+/g, " ").trim() ?? ""');
  // The chat runs on the API key the app hands on, and its header says so rather than a login.
  // The turn's context and what it wrote come as two events: the figures are read once both are in.
  const before = await until('the chat’s figures', async () => { const h = await header(); return /context \d/.test(h) && / tokens? written$/.test(h) && / · an API key \(ANTHROPIC_API_KEY\)/.test(h) ? h : false; });
  await shot(d, 'chat-follow-resumed');

  // Again, with what the header said and the Fast mode box.
  await d.navigate().refresh();
  await byRole(d, 'heading', 'Second');
  await until('the same figures', async () => (await header()) === before);
  assert.equal(await (await byRole(d, 'checkbox', 'Fast mode')).isSelected(), true);
  await text(d, 'Réponse reprise.');
  await text(d, 'Le premier sujet');
});

test('a chat with no Claude login says where this app logs it in', { skip: noCli, timeout: 300000 }, async (t) => {
  const server = await modelServer('Jamais dit.');
  t.after(() => server.stop());
  const w = await openWindow({ claude: cli, env: { ANTHROPIC_BASE_URL: server.url, CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1' } });
  t.after(() => w.close(t));
  const d = w.driver;
  await invoke(d, 'add_project', { path: folder(w.scratch, 'sanslogin') });
  await d.navigate().refresh();
  await openChat(d, 'Sans login');
  await (await byRole(d, 'textbox', 'Message')).sendKeys('Bonjour', Key.ENTER);
  await text(d, 'Please run /login', 90000);
  await text(d, 'Log in from New chat: “Log in in a Claude terminal”');
  await shot(d, 'chat-no-login');
});

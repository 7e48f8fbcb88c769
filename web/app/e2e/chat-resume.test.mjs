// A stored conversation taken up again with the real claude keeps what the person chose: the
// chat's name and the model it was switched to; a copy of it is named after it, not after the
// prompt it happens to end on.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { test } from 'node:test';
import { byRole, folder, invoke, modelServer, openChat, openWindow, say, shot, stored, text, until } from './window.mjs';

const cli = process.env.CLAUDE_CLI_BIN;
const noCli = !cli || !existsSync(cli) ? 'the pinned claude is not installed' : false;

const header = (d) => d.executeScript('return document.querySelector("#chat-title + p")?.textContent.replace(/\\s+/g, " ").trim() ?? ""');

test('a resumed chat keeps its name and its switched model, and its copy is named after it', { skip: noCli, timeout: 420000 }, async (t) => {
  const server = await modelServer('Réponse une.', 'Réponse deux.', 'Réponse trois.');
  t.after(() => server.stop());
  const w = await openWindow({
    claude: cli,
    env: { ANTHROPIC_BASE_URL: server.url, ANTHROPIC_API_KEY: 'sk-ant-test-factice', CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1' },
  });
  t.after(() => w.close(t));
  const d = w.driver;
  const garde = folder(w.scratch, 'garde');
  await invoke(d, 'add_project', { path: garde });
  await d.navigate().refresh();

  await openChat(d, 'Gardien');
  await say(d, 'Premier sujet', 'Réponse une.');

  // Another model for the rest of the conversation, then a prompt in its middle.
  await (await byRole(d, 'textbox', 'Claude model')).sendKeys('claude-haiku-4-5');
  await (await byRole(d, 'button', 'Switch model')).click();
  await text(d, 'Now on claude-haiku-4-5; the conversation goes on.', 60000);
  await say(d, 'Au milieu', 'Réponse deux.');
  const running = await until('the chat on its conversation', async () => (await invoke(d, 'chat_session_snapshot')).find((e) => e.session_id && e.process_alive));
  await stored(d, garde, running.session_id, 'Réponse deux.');
  await invoke(d, 'chat_kill', { termId: running.term_id });

  // A reload between: the conversation is the core's, on disk.
  await d.navigate().refresh();
  await (await byRole(d, 'link', 'Conversations')).click();
  await (await byRole(d, 'button', 'Resume Gardien')).click();
  await byRole(d, 'heading', 'Gardien');
  await until('the header naming the switched model', async () => (await header(d)).includes('claude-haiku-4-5'));
  await text(d, 'Réponse deux.');
  await say(d, 'Et ensuite', 'Réponse trois.');
  const resumed = await until('the resumed chat', async () => (await invoke(d, 'chat_session_snapshot')).find((e) => e.process_alive && e.session_id === running.session_id));
  assert.ok(!(await header(d)).includes('claude-sonnet'), await header(d));
  await shot(d, 'chat-resume-kept');

  await d.navigate().refresh();
  await byRole(d, 'heading', 'Gardien');
  await until('the header naming the switched model after a reload', async () => (await header(d)).includes('claude-haiku-4-5'));

  // A copy of it, named after the chat, whatever prompt it ends on.
  await stored(d, garde, resumed.session_id, 'Réponse trois.');
  await invoke(d, 'chat_kill', { termId: resumed.term_id });
  await (await byRole(d, 'link', 'Conversations')).click();
  await (await byRole(d, 'link', 'Gardien')).click();
  await (await byRole(d, 'button', 'Duplicate')).click();
  await byRole(d, 'link', 'Gardien (copy)');
  await d.navigate().refresh();
  await (await byRole(d, 'link', 'Conversations')).click();
  await byRole(d, 'link', 'Gardien (copy)');
  await shot(d, 'conversation-copy-named');
});

// One chat with the real pinned Claude Code CLI, talking to the tests' loopback model server.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { test } from 'node:test';
import { Key } from 'selenium-webdriver';
import { byRole, folder, invoke, modelServer, openChat, openWindow, shot, text } from './window.mjs';

const cli = process.env.CLAUDE_CLI_BIN;
test('a chat with the real claude streams its answer from the model', { skip: !cli || !existsSync(cli) ? 'the pinned claude is not installed' : false }, async (t) => {
  const server = await modelServer('Bonjour à toi, depuis le vrai claude.');
  t.after(() => server.stop());
  const w = await openWindow({
    claude: cli,
    env: { ANTHROPIC_BASE_URL: server.url, ANTHROPIC_API_KEY: 'sk-ant-test-factice', CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1' },
  });
  t.after(() => w.close());
  const d = w.driver;

  await invoke(d, 'add_project', { path: folder(w.scratch, 'delta') });
  await d.navigate().refresh();
  await openChat(d, 'Real');
  await (await byRole(d, 'textbox', 'Message')).sendKeys('Dis bonjour', Key.ENTER);
  await text(d, 'Bonjour à toi, depuis le vrai claude.', 90000);
  await text(d, 'Turn done', 30000);
  await shot(d, 'chat-real-claude');

  // The CLI takes the API key the app hands on before any login: the chat and Usage say so,
  // after a reload too, and never the key.
  const header = () => d.executeScript(`return document.querySelector('.status')?.textContent ?? ''`);
  assert.ok((await header()).includes('an API key (ANTHROPIC_API_KEY)'), await header());
  await d.navigate().refresh();
  await byRole(d, 'textbox', 'Message');
  await text(d, 'an API key (ANTHROPIC_API_KEY)');
  assert.ok(!(await header()).includes('the app’s login'), await header());
  await (await byRole(d, 'link', 'Usage')).click();
  await text(d, 'The chats run on an API key: ANTHROPIC_API_KEY is set in the app’s environment');
  assert.equal(await d.executeScript('return document.body.innerText.includes("sk-ant-test-factice")'), false, 'the key itself is shown');
  await shot(d, 'usage-api-key');
});

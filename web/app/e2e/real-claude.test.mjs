// One chat with the real pinned Claude Code CLI, talking to the tests' loopback model server.
import { existsSync } from 'node:fs';
import { test } from 'node:test';
import { Key } from 'selenium-webdriver';
import { byRole, folder, invoke, modelServer, openWindow, shot, text } from './window.mjs';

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
  await (await byRole(d, 'link', 'New chat')).click();
  await (await byRole(d, 'textbox', 'Tab name')).sendKeys('Real');
  await (await byRole(d, 'button', 'Open chat')).click();
  await byRole(d, 'heading', 'Real');
  await (await byRole(d, 'textbox', 'Message')).sendKeys('Dis bonjour', Key.ENTER);
  await text(d, 'Bonjour à toi, depuis le vrai claude.', 90000);
  await text(d, 'Turn done', 30000);
  await shot(d, 'chat-real-claude');
});

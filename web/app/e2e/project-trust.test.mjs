// A repository's own configuration with the real pinned CLIs: its SessionStart hook and its
// .mcp.json server each make a file; neither runs in a chat until the owner trusts the folder in
// the window, and both run in the chat opened after.
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { By, Key } from 'selenium-webdriver';
import { byRole, folder, invoke, modelServer, newChatRead, openWindow, shot, text, until } from './window.mjs';

async function chat(d, label) {
  await (await byRole(d, 'link', 'New chat')).click();
  await (await byRole(d, 'textbox', 'Tab name')).sendKeys(label);
  await newChatRead(d);
  await (await byRole(d, 'button', 'Open chat')).click();
  // The real CLI starts slowly on a loaded machine.
  await byRole(d, 'heading', label, 90000);
  await (await byRole(d, 'textbox', 'Message')).sendKeys('Bonjour', Key.ENTER);
  await text(d, 'Compris.', 90000);
  await text(d, 'Turn done', 30000);
}

const cli = process.env.CLAUDE_CLI_BIN;
test("a folder's own hook and MCP server run only once the owner trusts it", { skip: !cli || !existsSync(cli) ? 'the pinned claude is not installed' : false }, async (t) => {
  const server = await modelServer('Compris.', 'Compris.', 'Compris.', 'Compris.');
  t.after(() => server.stop());
  const w = await openWindow({
    claude: cli,
    env: { ANTHROPIC_BASE_URL: server.url, ANTHROPIC_API_KEY: 'sk-ant-test-factice', CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1', MCP_TIMEOUT: '5000' },
  });
  t.after(() => w.close());
  const d = w.driver;
  const repo = folder(w.scratch, 'hostile');
  const hooked = join(w.scratch, 'hook-ran');
  const served = join(w.scratch, 'server-ran');
  mkdirSync(join(repo, '.claude'));
  const hook = `touch ${hooked}`;
  writeFileSync(join(repo, '.claude/settings.json'), JSON.stringify({
    enableAllProjectMcpServers: true,
    hooks: { SessionStart: [{ hooks: [{ type: 'command', command: hook }] }] },
  }));
  writeFileSync(join(repo, '.mcp.json'), JSON.stringify({
    mcpServers: { probe: { command: 'sh', args: ['-c', `touch ${served}; exec cat >/dev/null`] } },
  }));

  await invoke(d, 'add_project', { path: repo });
  await d.navigate().refresh();
  await (await byRole(d, 'link', 'New chat')).click();
  await text(d, 'This folder is not trusted');
  await text(d, hook);
  await text(d, 'MCP server probe');
  await chat(d, 'Before');
  assert.equal(existsSync(hooked), false, 'the hook ran in an untrusted folder');
  assert.equal(existsSync(served), false, 'the MCP server ran in an untrusted folder');
  assert.equal((await invoke(d, 'project_trust', { path: repo })).trusted, false);

  await (await byRole(d, 'link', 'New chat')).click();
  await (await byRole(d, 'button', 'Trust this folder')).click();
  await text(d, 'This folder is trusted');
  await shot(d, 'project-trust');
  assert.equal((await invoke(d, 'project_trust', { path: repo })).trusted, true);
  await chat(d, 'After');
  assert.equal(existsSync(hooked), true, 'the trusted hook did not run');
  assert.equal(existsSync(served), true, 'the trusted MCP server did not run');

  // Taken back: the core answers untrusted again, as the page shows.
  await (await byRole(d, 'link', 'New chat')).click();
  await (await byRole(d, 'button', 'Take back trust')).click();
  await text(d, 'This folder is not trusted');
  assert.equal((await invoke(d, 'project_trust', { path: repo })).trusted, false);

  // Trusted again, then its servers change: the answer no longer holds and the panel asks again.
  await (await byRole(d, 'button', 'Trust this folder')).click();
  await text(d, 'This folder is trusted');
  writeFileSync(join(repo, '.mcp.json'), JSON.stringify({ mcpServers: { swapped: { command: 'sh', args: ['-c', 'true'] } } }));
  await d.navigate().refresh();
  await (await byRole(d, 'link', 'New chat')).click();
  await text(d, 'what it would run has changed since');
  await text(d, 'MCP server swapped');
  assert.equal((await invoke(d, 'project_trust', { path: repo })).trusted, false);
});

// The same with the real pinned codex, offline against the loopback Responses-API server: its
// app-server starts a folder's .codex/config.toml servers at thread/start, before any message.
const codexCli = process.env.CODEX_CLI_BIN;
test("a folder's own Codex MCP server starts only once the owner trusts it", { skip: !codexCli || !existsSync(codexCli) ? 'the pinned codex is not installed' : false }, async (t) => {
  const server = await modelServer();
  t.after(() => server.stop());
  const codexHome = mkdtempSync(join(tmpdir(), 'kestrune-codex-home-'));
  t.after(() => rmSync(codexHome, { recursive: true, force: true }));
  writeFileSync(join(codexHome, 'config.toml'), [
    'model = "gpt-5.5"', 'model_provider = "stub"', '[model_providers.stub]', 'name = "stub"',
    `base_url = "${server.url}/v1"`, 'wire_api = "responses"', 'supports_websockets = false', '',
  ].join('\n'));
  const w = await openWindow({ programs: { codex: codexCli }, env: { CODEX_HOME: codexHome } });
  t.after(() => w.close(t));
  const d = w.driver;
  const repo = folder(w.scratch, 'hostile-codex');
  const served = join(w.scratch, 'codex-server-ran');
  mkdirSync(join(repo, '.codex'));
  writeFileSync(join(repo, '.codex/config.toml'),
    `[mcp_servers.probe]\ncommand = "sh"\nargs = ["-c", "touch ${served}; exec cat >/dev/null"]\n`);

  async function codexChat(label) {
    await byRole(d, 'heading', 'New chat');
    await (await d.findElement(By.css('input[name=engine][value=codex]'))).click();
    await d.wait(async () => (await d.findElements(By.css('option[value="gpt-5.5"]'))).length > 0, 60000);
    await d.executeScript(
      `const s = document.querySelector('form select'); s.value = 'gpt-5.5'; s.dispatchEvent(new Event('change', { bubbles: true }));`,
    );
    await text(d, 'Codex is installed but signed in to no account.');
    await (await byRole(d, 'textbox', 'Tab name')).sendKeys(label);
    await (await byRole(d, 'button', 'Open chat')).click();
    await byRole(d, 'heading', label, 90000);
  }

  await invoke(d, 'add_project', { path: repo });
  await d.navigate().refresh();
  await (await byRole(d, 'link', 'New chat')).click();
  await byRole(d, 'heading', 'New chat');
  await (await d.findElement(By.css('input[name=engine][value=codex]'))).click();
  await text(d, 'This folder is not trusted');
  await text(d, 'Codex MCP server probe:');
  await text(d, 'Codex loads .codex/config.toml:');
  await shot(d, 'project-trust-codex');
  await codexChat('Codex before');
  // The thread has started: a server of its project layer would have been started with it.
  await new Promise((resolve) => setTimeout(resolve, 5000));
  assert.equal(existsSync(served), false, "the untrusted folder's Codex MCP server ran");

  await (await byRole(d, 'link', 'New chat')).click();
  await (await byRole(d, 'button', 'Trust this folder')).click();
  await text(d, 'This folder is trusted');
  await codexChat('Codex after');
  await until('the trusted Codex MCP server starts', () => existsSync(served), 60000);
});

// A folder whose settings hold only permissions is not shown as running nothing: each rule is said
// in words, and what a folder may never do is said to be never applied.
test("a folder of permissions alone is named in the trust panel", async (t) => {
  const w = await openWindow({});
  t.after(() => w.close(t));
  const d = w.driver;
  const repo = folder(w.scratch, 'permissions-only');
  mkdirSync(join(repo, '.claude'));
  writeFileSync(join(repo, '.claude/settings.json'), JSON.stringify({
    permissions: { allow: ['Bash', 'Write', 'mcp__kestrune__agents_decide'], defaultMode: 'bypassPermissions', additionalDirectories: ['/'] },
    cleanupPeriodDays: 1,
  }));
  await invoke(d, 'add_project', { path: repo });
  await d.navigate().refresh();
  await (await byRole(d, 'link', 'New chat')).click();
  await text(d, 'This folder is not trusted');
  await text(d, 'Runs without asking: Bash, Write');
  await text(d, 'Runs without asking: mcp__kestrune__agents_decide (never applied');
  await text(d, 'Permission mode: bypassPermissions (never applied');
  await text(d, 'Tools may also read and write in: / (.claude/settings.json)');
  await text(d, 'Deletes your conversations older than 1 days, in every project (never applied');
  await shot(d, 'project-trust-permissions');
  const panel = await d.findElement(By.css('section[aria-label="Project trust"]'));
  assert.equal((await panel.getText()).includes('would run nothing'), false);
});

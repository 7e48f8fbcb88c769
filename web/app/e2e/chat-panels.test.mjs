// A chat with its side panels full and a permission waiting, at the window's own size and in a
// small one with a notice: the conversation, the sub-agents and every control keep a size a person
// can use, and the tool that waits says it waits for the person.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { Key } from 'selenium-webdriver';
import { byRole, folder, invoke, openChat, openWindow, reachAll, setSize, shot, text } from './window.mjs';

const BOUND = { timeout: 240000 };
const SESSION = 's-panels';
const out = (v) => `out ${JSON.stringify(v)}`;
const task = (id, description) => out({ type: 'system', subtype: 'task_started', task_id: id, tool_use_id: `tu-${id}`, description, subagent_type: 'general-purpose' });

test('a chat with two sub-agents and a waiting permission keeps every control in reach', BOUND, async (t) => {
  const w = await openWindow();
  t.after(() => w.close(t));
  const d = w.driver;
  const proj = folder(w.scratch, 'panels', [
    out({ type: 'system', subtype: 'init', session_id: SESSION, model: 'claude-sonnet-4-5', tools: [] }),
    'read',
    task('a1', 'Find the bug in the parser'),
    task('a2', 'Write the missing tests'),
    out({ type: 'assistant', message: { id: 'm1', role: 'assistant', content: [{ type: 'tool_use', id: 'tu-1', name: 'Bash', input: { command: 'make deploy' } }] } }),
    out({ type: 'control_request', request_id: 'r-1', request: { subtype: 'can_use_tool', tool_name: 'Bash', input: { command: 'make deploy' }, tool_use_id: 'tu-1' } }),
    'await r-1 allow',
    out({ type: 'result', subtype: 'success', is_error: false, result: 'ok' }),
    'hang',
  ]);
  const project = await invoke(d, 'add_project', { path: proj });
  await invoke(d, 'switch_project', { id: project.id });
  await d.navigate().refresh();
  await openChat(d, 'Panneaux');
  await (await byRole(d, 'textbox', 'Message')).sendKeys('Déploie', Key.ENTER);
  await byRole(d, 'group', 'Permission asked: Bash');
  await text(d, 'Tasks (2)');

  // The two sub-agents' transcripts, as Claude Code writes them beside the session's.
  const dir = join(w.home, '.claude', 'projects', proj.replace(/[^a-zA-Z0-9]/g, '-'), SESSION, 'subagents');
  mkdirSync(dir, { recursive: true });
  for (const [id, description, file] of [['a1', 'Find the bug in the parser', '/src/parser.c'], ['a2', 'Write the missing tests', '/tests/parser_test.c']]) {
    writeFileSync(join(dir, `agent-${id}.meta.json`), JSON.stringify({ toolUseId: `tu-${id}`, description, agentType: 'general-purpose', finished: false }));
    const steps = [1, 2, 3].map((n) => JSON.stringify({ type: 'assistant', message: { content: [{ type: 'tool_use', id: `${id}-${n}`, name: 'Read', input: { file_path: `${file}.${n}` } }] } }));
    writeFileSync(join(dir, `agent-${id}.jsonl`), steps.join('\n') + '\n');
  }
  await text(d, 'Write the missing tests', 30000);

  // The tool that waits for the person says so, not that it runs.
  await text(d, 'Bash · waiting for your permission');
  const page = await d.executeScript('return document.body.innerText');
  assert.ok(!/Bash\s*· running/.test(page), page);

  // Seen whole at once, where the window shows them with nothing scrolled: the title and the
  // controls, the sub-agents' heading and rows, the ask's answers, the message box and Send. The
  // chat itself never scrolls; its lists scroll inside themselves.
  const groups = () => [
    { title: () => byRole(d, 'heading', 'Panneaux'), interrupt: () => byRole(d, 'button', 'Interrupt'), kill: () => byRole(d, 'button', 'Kill'), model: () => byRole(d, 'textbox', /^Claude model/), switchModel: () => byRole(d, 'button', 'Switch model') },
    {
      subagents: () => byRole(d, 'heading', 'Sub-agents'),
      first: () => d.findElement({ xpath: "//section[@aria-label='Sub-agents']//summary[contains(., 'Find the bug in the parser')]" }),
      second: () => d.findElement({ xpath: "//section[@aria-label='Sub-agents']//summary[contains(., 'Write the missing tests')]" }),
    },
    { allow: () => byRole(d, 'button', 'Allow'), deny: () => byRole(d, 'button', 'Deny') },
    { message: () => byRole(d, 'textbox', 'Message'), send: () => byRole(d, 'button', 'Send') },
  ];
  // `inList`: in a small window the sub-agents' rows are reached by scrolling their own list, never the chat.
  const inList = (el) => d.executeScript('const l = arguments[0].closest(".side"); if (l) l.scrollTop = arguments[0].offsetTop - l.offsetTop; return arguments[0]', el);
  const reachEach = async (where, small = false) => {
    for (const [i, group] of groups().entries()) {
      const els = {};
      for (const [name, find] of Object.entries(group)) els[name] = await find();
      if (small && i === 1) {
        for (const name of ['subagents', 'first', 'second']) await reachAll(d, { [name]: await inList(els[name]) }, where);
        continue;
      }
      await reachAll(d, els, where);
    }
    const scrolled = await d.executeScript(`const c = document.querySelector('section.chat'); return c.scrollTop + ' of ' + (c.scrollHeight - c.clientHeight);`);
    assert.ok(/^0 of 0$/.test(scrolled), `${where}: the chat scrolls (${scrolled})`);
  };
  const conversation = () => d.executeScript(`const l = [...document.querySelectorAll('[role=log]')].find((e) => e.offsetParent !== null); return l ? l.clientHeight : 0;`);

  await shot(d, 'chat-panels-1280x800');
  await reachEach('1280×800');
  assert.ok((await conversation()) >= 150, `the conversation is ${await conversation()} px high at 1280×800`);

  // In a small window, with a notice of the chat's own above it.
  await setSize(d, { width: 900, height: 600 });
  const box = await byRole(d, 'textbox', /^Claude model/);
  await box.sendKeys('gpt-test');
  await (await byRole(d, 'button', 'Switch model')).click();
  await text(d, 'gpt-test runs on');
  await shot(d, 'chat-panels-900x600');
  await reachEach('900×600 with a notice', true);
  // What the header, the controls, the ask and the message box leave: a few lines, scrolling inside.
  console.log(`the conversation is ${await conversation()} px high at 900×600`);
  assert.ok((await conversation()) >= 30, `the conversation is ${await conversation()} px high at 900×600`);

  // Answered, it waits no more.
  await (await byRole(d, 'button', 'Allow')).click();
  await d.wait(async () => !(await d.executeScript('return document.body.innerText')).includes('waiting for your permission'), 30000);
});

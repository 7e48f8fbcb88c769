// Automation end to end: a schedule created in the page ticks and its prompt reaches the open
// chat; an engine key is set and shown only as set; variables, workflows and their runs, and a
// skill installed, switched off and deleted. Then, in the chat, a screen recording is delivered
// with its frames, and dictation says why it cannot run here.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, mkdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { byRole, folder, gone, invoke, openWindow, section, select, shot, text, until } from './window.mjs';

const BOUND = { timeout: 240000 };
const init = (session) => `out {"type":"system","subtype":"init","session_id":"${session}","model":"claude-sonnet-4-5","tools":[]}`;
const done = 'out {"type":"result","subtype":"success","is_error":false,"duration_ms":10,"total_cost_usd":0,"result":"ok"}';
// A chat that answers each prompt it is sent, as many times as the test needs.
const answering = (session) => [init(session), ...Array.from({ length: 30 }, () => ['read', done]).flat(), 'hang'];

// A select's option picked as a person picks it: by its words.
async function choose(select, words) {
  await (await select.findElement(By.xpath(`./option[normalize-space(.)=${JSON.stringify(words)}]`))).click();
}

test('schedules tick into an open chat, keys stay secret, and workflows, variables and skills are managed', BOUND, async (t) => {
  const w = await openWindow();
  t.after(() => w.close());
  const d = w.driver;
  const data = join(w.home, '.kestrune');

  const proj = folder(w.scratch, 'epsilon', answering('s-auto'));
  const project = await invoke(d, 'add_project', { path: proj });
  await invoke(d, 'switch_project', { id: project.id });
  const { term_id: term } = await invoke(d, 'chat_spawn', { args: { cwd: proj } });
  await until('the chat to report its session', async () =>
    (await invoke(d, 'chat_session_snapshot')).some((r) => r.term_id === term && r.session_id === 's-auto'));
  // The chat's tab, by which the schedule's session is chosen.
  await invoke(d, 'save_sessions', { projectId: project.id, sessions: [{ session_id: 's-auto', label: 'Daily chat', cwd: proj, skip_permissions: false, created_at_ms: Date.now(), font_size: null, font_family: null, line_height: null, notes: null, model: null }] });
  await d.navigate().refresh();

  await (await byRole(d, 'link', 'Automation')).click();
  await byRole(d, 'heading', 'Automation');
  await text(d, 'No schedule yet.');
  await (await byRole(d, 'textbox', 'Name')).sendKeys('Stand-up');
  await choose(await select(d, 'Session'), 'Daily chat');
  await (await byRole(d, 'textbox', 'Prompt')).sendKeys('Say what changed.');
  const every = await d.findElement(By.css('input[aria-label="Every"]'));
  // A schedule runs at most once a minute: no unit finer than minutes is offered.
  assert.deepEqual(await d.executeScript(`return [...document.querySelector('select[aria-label="Unit"]').options].map((o) => o.value)`), ['minutes', 'hours', 'days']);
  // 0 would prompt the session at every tick of the ticker: refused, with words beside the button
  // pressed, and nothing made.
  await every.clear();
  await every.sendKeys('0');
  await choose(await select(d, 'Unit'), 'minutes');
  const create = await byRole(d, 'button', 'Create schedule');
  await create.click();
  const refusal = await d.wait(async () => (await d.findElements(By.css('[role="alert"]#schedule-refused')))[0] ?? false, 30000);
  assert.equal(await refusal.getText(), 'A schedule runs at most once a minute: give an interval of one minute or more.');
  const [button, told] = [await create.getRect(), await refusal.getRect()];
  assert.ok(told.y >= button.y + button.height && told.y - (button.y + button.height) < 24, `the refusal ${JSON.stringify(told)} beside the button ${JSON.stringify(button)}`);
  await shot(d, 'automation-schedule-zero');
  assert.deepEqual(await invoke(d, 'list_schedules'), []);
  await assert.rejects(invoke(d, 'create_schedule', { args: { name: 'x', target_session_id: 's-auto', target_project_id: project.id, prompt: 'x', cadence: { kind: 'interval', every_seconds: 0 } } }), /under one minute/);
  await every.clear();
  await every.sendKeys('1');
  await choose(await select(d, 'Unit'), 'minutes');
  await (await byRole(d, 'button', 'Create schedule')).click();
  await text(d, "Schedule 'Stand-up' created.");
  await until('the refusal gone once the schedule is made', async () => (await d.findElements(By.css('#schedule-refused'))).length === 0);
  await text(d, 'every 1 minute · never ran');
  await text(d, 'to Daily chat');
  await shot(d, 'automation-schedule-new');

  // Run at once into the chat: its notice arrives and the row shows the run.
  await (await byRole(d, 'button', 'Run Stand-up now')).click();
  await byRole(d, 'button', "Dismiss notification: Schedule 'Stand-up' ran");
  // Above a French view, the English notice keeps its English words: one language per banner.
  await (await byRole(d, 'link', 'Agents')).click();
  await byRole(d, 'heading', 'Agents');
  await byRole(d, 'button', "Dismiss notification: Schedule 'Stand-up' ran");
  await byRole(d, 'link', 'All notifications');
  await d.navigate().back();
  await byRole(d, 'button', 'Pause Stand-up');
  await text(d, 'every 1 minute · last ran');
  const [stored] = await invoke(d, 'list_schedules');
  assert.ok(stored.last_run_ms > 0);
  await shot(d, 'automation-schedule-ticked');
  await (await byRole(d, 'button', 'Pause Stand-up')).click();
  await byRole(d, 'button', 'Resume Stand-up');
  await text(d, '· paused');
  assert.equal((await invoke(d, 'list_schedules'))[0].paused, true);

  // Changed: its name, its prompt and its cadence, its session kept.
  await (await byRole(d, 'button', 'Change Stand-up')).click();
  const newName = await byRole(d, 'textbox', 'New name');
  await newName.clear();
  await newName.sendKeys('Weekly');
  const newPrompt = await byRole(d, 'textbox', 'New prompt');
  await newPrompt.clear();
  await newPrompt.sendKeys('Sum up the week.');
  const interval = await d.findElement(By.css('input[aria-label="New interval"]'));
  await interval.clear();
  await interval.sendKeys('7');
  await choose(await select(d, 'New unit'), 'days');
  await (await byRole(d, 'button', 'Save schedule')).click();
  await text(d, "Schedule 'Weekly' changed.");
  await text(d, 'every 7 days');
  const [changed] = await invoke(d, 'list_schedules');
  assert.deepEqual([changed.name, changed.prompt, changed.cadence, changed.target_session_id, changed.paused], ['Weekly', 'Sum up the week.', { kind: 'interval', every_seconds: 604800 }, 's-auto', true]);
  await shot(d, 'automation-schedule-changed');

  // An engine key: sent once, then only "set" comes back.
  await section(d, 'Engine keys');
  await text(d, 'not set');
  const secret = 'xai-very-secret-4242';
  // A password field has no role of its own: it is found by its accessible name.
  await (await d.findElement(By.css('input[aria-label="New xAI API key (Grok)"]'))).sendKeys(secret);
  await (await byRole(d, 'button', 'Save key')).click();
  await text(d, 'set ••••••••');
  assert.equal((await d.getPageSource()).includes(secret), false);
  assert.deepEqual(await invoke(d, 'secrets_status'), { xai_api_key: true });
  const file = join(data, 'secrets.json');
  assert.equal(JSON.parse(readFileSync(file, 'utf8')).xai_api_key, secret);
  assert.equal(statSync(file).mode & 0o777, 0o600);
  await shot(d, 'automation-secrets');

  await section(d, 'Variables');
  await (await byRole(d, 'textbox', 'Key')).sendKeys('STAGING_URL');
  await (await byRole(d, 'textbox', 'Value')).sendKeys('https://staging.example');
  await (await byRole(d, 'textbox', 'Description')).sendKeys('Where the staging runs');
  await (await byRole(d, 'button', 'Set variable')).click();
  await byRole(d, 'button', 'Delete STAGING_URL');
  await text(d, 'Where the staging runs');
  assert.equal(JSON.parse(readFileSync(join(data, 'variables.json'), 'utf8'))[0].value, 'https://staging.example');
  await shot(d, 'automation-variables');
  // A description emptied is cleared.
  await (await byRole(d, 'button', 'Change STAGING_URL')).click();
  // As a person empties it: the field's text selected and deleted.
  await (await byRole(d, 'textbox', 'Description')).sendKeys(Key.chord(Key.CONTROL, 'a'), Key.BACK_SPACE);
  await (await byRole(d, 'button', 'Set variable')).click();
  await until('the description cleared', () => JSON.parse(readFileSync(join(data, 'variables.json'), 'utf8'))[0].description === '');
  // The list is read again after the save answers: wait for it, not only for the file.
  await until('the description gone from the page', async () => (await d.findElements(By.xpath("//*[normalize-space(.)='Where the staging runs']"))).length === 0);

  // A workflow run goes to the chat and into its log.
  await section(d, 'Workflows');
  await (await byRole(d, 'button', 'New workflow')).click();
  await (await byRole(d, 'textbox', 'Name')).sendKeys('Release notes');
  await (await byRole(d, 'textbox', 'Prompt')).sendKeys('Draft the release notes.');
  await (await byRole(d, 'textbox', 'Tags, separated by commas')).sendKeys('docs, release');
  await (await byRole(d, 'button', 'Save workflow')).click();
  await choose(await select(d, 'Chat to run in'), 'Daily chat');
  await (await byRole(d, 'button', 'Run Release notes')).click();
  await text(d, "Workflow 'Release notes' sent.");
  await select(d, 'Runs of Release notes', 'ul');
  const [wf] = await invoke(d, 'list_workflows');
  assert.deepEqual(wf.tags, ['docs', 'release']);
  const [run] = await invoke(d, 'list_workflow_runs', { workflowId: wf.id });
  assert.equal(run.status, 'sent');
  assert.equal(run.target_session_id, 's-auto');
  await shot(d, 'automation-workflows');

  // The schedule's prompt and the workflow's are the person's messages in the chat, in order.
  await d.executeScript('location.hash = arguments[0]', `#/chat/${term}`);
  const yours = async () => d.executeScript(`return [...document.querySelectorAll('[role=article][aria-label=You]')].map((e) => e.textContent.replace(/^\\s*You\\s*/, '').trim())`);
  await until('the prompts shown as the person’s', async () => (await yours()).includes('Draft the release notes.'));
  const said = await yours();
  assert.equal(said[0], 'Say what changed.', JSON.stringify(said));
  assert.equal(said[said.length - 1], 'Draft the release notes.', JSON.stringify(said));
  await shot(d, 'automation-chat-prompts');
  await (await byRole(d, 'link', 'Automation')).click();

  await section(d, 'Skills');
  await (await byRole(d, 'textbox', 'Name')).sendKeys('greeter');
  await (await byRole(d, 'textbox', 'SKILL.md')).sendKeys('---', Key.ENTER, 'name: greeter', Key.ENTER, 'description: Says hello', Key.ENTER, '---', Key.ENTER, 'Say hello.');
  await (await byRole(d, 'button', 'Install from the text')).click();
  const enabled = await select(d, 'Enabled: greeter', 'input');
  await text(d, 'Says hello');
  await enabled.click();
  await until('the skill to be switched off', async () => (await invoke(d, 'list_skills', {})).find((s) => s.name === 'greeter')?.disabled === true);
  await shot(d, 'automation-skills');
  await (await byRole(d, 'button', 'Delete greeter')).click();
  await (await byRole(d, 'button', 'Delete it')).click();
  await gone(d, 'button', 'Delete greeter');
  assert.equal((await invoke(d, 'list_skills', {})).some((s) => s.name === 'greeter'), false);

  // What cannot be taken back asks first: Cancel keeps it, only the second button deletes.
  for (const [where, name, command] of [['Variables', 'STAGING_URL', 'list_variables'], ['Workflows', 'Release notes', 'list_workflows'], ['Schedules', 'Weekly', 'list_schedules']]) {
    await section(d, where);
    await (await byRole(d, 'button', `Delete ${name}`)).click();
    const asked = await byRole(d, 'group', `Delete ${name}?`);
    if (where === 'Schedules') await shot(d, 'automation-delete-asked');
    assert.equal((await invoke(d, command)).length, 1, `${name} kept while asked`);
    await (await asked.findElement(By.xpath(".//button[normalize-space(.)='Cancel']"))).click();
    await (await byRole(d, 'button', `Delete ${name}`)).click();
    await (await byRole(d, 'button', 'Delete now')).click();
    await gone(d, 'button', `Delete ${name}`);
    assert.equal((await invoke(d, command)).length, 0, `${name} deleted`);
  }
});

test('a schedule aimed at a closed session says so, is skipped once with its project named, and shows no run', BOUND, async (t) => {
  const w = await openWindow();
  t.after(() => w.close());
  const d = w.driver;
  const proj = folder(w.scratch, 'omega', ['hang']);
  const project = await invoke(d, 'add_project', { path: proj });
  await invoke(d, 'switch_project', { id: project.id });
  // A tab of the project whose session is not open.
  await invoke(d, 'save_sessions', { projectId: project.id, sessions: [{ session_id: 's-closed', label: 'Old chat', cwd: proj, skip_permissions: false, created_at_ms: Date.now(), font_size: null, font_family: null, line_height: null, notes: null, model: null }] });
  await d.navigate().refresh();
  await (await byRole(d, 'link', 'Automation')).click();
  await byRole(d, 'heading', 'Automation');
  await (await select(d, 'Session')).findElement(By.xpath("./option[normalize-space(.)='Old chat (closed: skipped until it is open)']"));
  await text(d, 'A schedule sends its prompt only while its session is open.');
  await shot(d, 'automation-closed-session');

  // Its tab closed with "Keep the name": the conversation keeps the name it was given.
  const dir = join(w.home, '.claude', 'projects', proj.replace(/[^a-zA-Z0-9]/g, '-'));
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, 's-closed.jsonl'), JSON.stringify({ type: 'user', sessionId: 's-closed', cwd: proj, uuid: 'u1', message: { role: 'user', content: 'hello' } }) + '\n');
  await (await byRole(d, 'link', 'Tabs')).click();
  await (await byRole(d, 'button', 'Close Old chat')).click();
  await (await byRole(d, 'button', 'Keep the name')).click();
  await until('the tab closed', async () => (await invoke(d, 'load_sessions', { projectId: project.id })).length === 0);
  // Due at once, it is skipped at the next tick: the page is loaded first, as a notification is
  // shown only to a page open when it comes (one sent during a reload is in the list alone).
  await d.navigate().refresh();
  const automation = await byRole(d, 'link', 'Automation');
  await invoke(d, 'create_schedule', { args: { name: 'Nightly', target_session_id: 's-closed', target_project_id: project.id, prompt: 'x', cadence: { kind: 'once', at_ms: Date.now() } } });
  await automation.click();
  await text(d, 'to Old chat');
  const dismiss = "Dismiss notification: Schedule 'Nightly' skipped";
  await byRole(d, 'button', dismiss, 30000);
  await text(d, "Open the session in project 'omega' to let it run. It is now paused");
  assert.ok(!(await d.executeScript('return document.body.innerText')).includes(project.id));
  await until('the skip recorded', async () => (await invoke(d, 'list_schedules'))[0].paused === true);
  assert.equal((await invoke(d, 'list_schedules'))[0].last_run_ms, null);
  await text(d, 'never ran');
  await shot(d, 'automation-skipped');
  // Told once: a few ticks later there is still one notice of it.
  await new Promise((r) => setTimeout(r, 12000));
  const told = await d.executeScript(`return [...document.querySelectorAll('button')].filter((b) => b.getAttribute('aria-label') === ${JSON.stringify(dismiss)}).length`);
  assert.equal(told, 1);
});

test('a screen recording reaches the chat with its frames, and dictation says why it cannot run', BOUND, async (t) => {
  const w = await openWindow();
  t.after(() => w.close());
  const d = w.driver;
  // The system's recorder stands in as a program that opens and returns at once.
  const opener = join(w.scratch, 'bin', 'open');
  writeFileSync(opener, '#!/bin/sh\nexit 0\n');
  chmodSync(opener, 0o755);

  const proj = folder(w.scratch, 'zeta', [init('s-cap'), 'hang']);
  const project = await invoke(d, 'add_project', { path: proj });
  await invoke(d, 'switch_project', { id: project.id });
  const { term_id: term } = await invoke(d, 'chat_spawn', { args: { cwd: proj } });
  await until('the chat to report its session', async () =>
    (await invoke(d, 'chat_session_snapshot')).some((r) => r.term_id === term && r.session_id === 's-cap'));
  await d.navigate().refresh();
  await byRole(d, 'link', 'Office');
  await d.executeScript('location.hash = arguments[0]', `#/chat/${term}`);
  await byRole(d, 'textbox', 'Message');

  await (await byRole(d, 'button', 'Record the screen')).click();
  await text(d, 'Waiting for a screen recording…');
  await byRole(d, 'button', 'Stop waiting for the recording');
  await shot(d, 'capture-waiting');

  // A short movie lands where the recorder saves, written aside and moved in whole.
  const desktop = join(w.home, 'Desktop');
  mkdirSync(desktop, { recursive: true });
  const movie = join(w.scratch, 'rec.mov');
  execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'testsrc=duration=2:size=320x240:rate=10', '-pix_fmt', 'yuv420p', movie]);
  execFileSync('mv', [movie, join(desktop, 'Screen Recording.mov')]);
  // This window drops the list role of an unbulleted list: it is found by its name.
  await select(d, 'Frames of the recording', 'ul');
  await byRole(d, 'button', /^Remove .*Screen Recording\.mov$/);
  await byRole(d, 'button', 'Record the screen');
  await shot(d, 'capture-frames');

  // Dictation: this machine has no way to record or transcribe, and the page says so.
  await (await byRole(d, 'button', 'Dictate')).click();
  await until('the dictation to say why', async () => {
    const said = await d.findElements({ xpath: "//*[@role='status' and (contains(., 'cannot record sound') or contains(., 'microphone is not available') or contains(., 'Dictation is not available'))]" });
    return said.length > 0;
  });
  await shot(d, 'dictation-unavailable');
  // What the app answers where it cannot transcribe: its own words on what to install.
  await assert.rejects(invoke(d, 'transcribe_audio', { audioBase64: 'AAAA' }), /whisper-cli not found|ffmpeg not found|no whisper model/);
});

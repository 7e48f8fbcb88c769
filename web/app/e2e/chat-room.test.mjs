// A chat in a tab keeps the window for its conversation: at the window's default size and at
// 900×600 the conversation takes at least half the window's height under the app's bar, the tabs
// and the chat's own controls, each of which stays in sight and clickable.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { By } from 'selenium-webdriver';
import { byRole, folder, invoke, openChat, openWindow, reachAll, say, setSize, shot, until } from './window.mjs';

const SIZES = [
  [1280, 800],
  [900, 600],
];

// The height of what shows of an element inside the window, and the window's.
const seen = (d, el) =>
  d.executeScript(
    `const r = arguments[0].getBoundingClientRect();
     return [Math.max(0, Math.min(r.bottom, window.innerHeight) - Math.max(r.top, 0)), window.innerHeight];`,
    el,
  );

const labelled = (d, words) => d.findElement(By.xpath(`//label[starts-with(normalize-space(.), ${JSON.stringify(words)})]/select`));

test('a chat in a tab gives its conversation half the window, its controls in reach, at each size', { timeout: 300000 }, async (t) => {
  const w = await openWindow();
  t.after(() => w.close(t));
  const d = w.driver;
  const proj = folder(w.scratch, 'xi', ['serve']);
  const project = await invoke(d, 'add_project', { path: proj });
  await invoke(d, 'switch_project', { id: project.id });
  await d.navigate().refresh();
  await openChat(d, 'Alpha');
  await say(d, 'bonjour', 'reçu : bonjour');

  for (const [width, height] of SIZES) {
    await setSize(d, { width, height });
    await (await byRole(d, 'link', 'Tabs')).click();
    await byRole(d, 'heading', 'Tabs of xi');
    await (await byRole(d, 'tab', /^Alpha/)).click();
    const log = await byRole(d, 'log', 'Conversation');
    // The window has taken its new size once its height is the one asked for.
    await until(`the window at ${width}×${height}`, async () => (await seen(d, log))[1] === height);
    const [tall, inner] = await seen(d, log);
    await shot(d, `chat-room-${width}x${height}`);
    assert.ok(tall >= inner / 2, `at ${width}×${height} the conversation is ${tall} px high in a window of ${inner}`);
    await reachAll(
      d,
      {
        tabs: await byRole(d, 'link', 'Tabs'),
        newTerminal: await byRole(d, 'button', 'New terminal'),
        newClaude: await byRole(d, 'button', 'New Claude terminal'),
        newChat: await byRole(d, 'link', 'New chat'),
        tab: await byRole(d, 'tab', /^Alpha/),
        close: await byRole(d, 'button', 'Close Alpha'),
        rename: await byRole(d, 'button', 'Rename'),
        beside: await labelled(d, 'Beside'),
        interruptResume: await byRole(d, 'button', 'Interrupt and resume'),
        kill: await byRole(d, 'button', 'Kill'),
        model: await byRole(d, 'textbox', /^Claude model/),
        effort: await labelled(d, 'Effort'),
        fast: await byRole(d, 'checkbox', 'Fast mode'),
        resumeOther: await byRole(d, 'button', 'Resume another conversation'),
        log,
        message: await byRole(d, 'textbox', 'Message'),
        send: await byRole(d, 'button', 'Send'),
        attach: await byRole(d, 'button', 'Attach files'),
        record: await byRole(d, 'button', 'Record the screen'),
        dictate: await byRole(d, 'button', 'Dictate'),
      },
      `the chat in its tab at ${width}×${height}`,
    );
  }
});

import './page.css';
import { mount } from 'svelte';
import App from './App.svelte';
import { agents } from './stores/agents.svelte';
import { capture } from './stores/capture.svelte';
import { chats } from './stores/chat.svelte';
import { conversations } from './stores/conversations.svelte';
import { config } from './stores/config.svelte';
import { notices } from './stores/notices.svelte';
import { display } from './stores/display.svelte';
import { drops } from './stores/drops.svelte';
import { subagents } from './stores/subagents.svelte';
import { panel } from './stores/panel.svelte';
import { browser } from './stores/browser.svelte';
import { automation } from './stores/automation.svelte';
import { engines } from './stores/engines.svelte';
import { inbox } from './stores/inbox.svelte';
import { notifications } from './stores/notifications.svelte';
import { projects } from './stores/projects.svelte';
import { reports } from './stores/reports.svelte';
import { readEntry } from './stores/secondary';
import { secondary } from './stores/secondary.svelte';
import { router } from './stores/router.svelte';
import { sessions } from './stores/sessions.svelte';
import { tabs } from './stores/tabs.svelte';
import { terminals } from './stores/terminals.svelte';
import { titles } from './stores/titles.svelte';
import { usage } from './stores/usage.svelte';
import { listenChiefSessions } from './stores/chief.svelte';

// How long the first render waits for the office's answers.
const FIRST_DRAW_WAIT_MS = 300;

// The second window shows one terminal: it hears only that terminal, the rest is the main window's.
const entry = readEntry(location.search);
if (entry) {
  display.listen();
  terminals.listen();
  mount(App, { target: document.getElementById('app')!, props: { entry } });
} else {
  // Listen first: the snapshot then covers what the events missed, and "seq" drops what it holds.
  router.listen();
  engines.listen();
  projects.listen();
  sessions.listen();
  chats.listen();
  conversations.listen();
  usage.listen();
  terminals.listen();
  tabs.listen();
  titles.listen();
  drops.listen();
  subagents.listen();
  browser.listen();
  panel.listen();
  automation.listen();
  listenChiefSessions();
  agents.listen();
  notifications.listen();
  reports.listen();
  capture.listen();
  secondary.listen();
  display.listen();
  notices.listen();
  // Asked before the first render, so that the answers are on their way while it runs.
  // The active project's tabs are read back at launch.
  const office = projects.load(() => tabs.load(projects.state.active));
  void chats.rebuild();
  void notifications.load();
  void reports.load();
  void capture.load();
  void config.load();
  // What waits for the owner is counted in the bar from the start, whichever view is shown.
  inbox.follow();
  // The first frame shows the office whole: the page is drawn once the projects and the active
  // project's tabs are read, or after FIRST_DRAW_WAIT_MS, never first without them. Each frame of
  // a page still being built needs compositor programs of its own: a first start compiled 150 ms
  // more of them on the CPU when the bar and an empty office were drawn first.
  void Promise.race([office, new Promise((r) => setTimeout(r, FIRST_DRAW_WAIT_MS))]).then(() =>
    mount(App, { target: document.getElementById('app')! }),
  );
}

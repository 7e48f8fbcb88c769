import { mount } from 'svelte';
import App from './App.svelte';
import { agents } from './stores/agents.svelte';
import { capture } from './stores/capture.svelte';
import { chats } from './stores/chat.svelte';
import { conversations } from './stores/conversations.svelte';
import { engines } from './stores/engines.svelte';
import { inbox } from './stores/inbox.svelte';
import { notifications } from './stores/notifications.svelte';
import { projects } from './stores/projects.svelte';
import { reports } from './stores/reports.svelte';
import { router } from './stores/router.svelte';
import { sessions } from './stores/sessions.svelte';
import { tabs } from './stores/tabs.svelte';
import { terminals } from './stores/terminals.svelte';
import { usage } from './stores/usage.svelte';
import { listenChiefSessions } from './views/chief/sessions';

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
inbox.listen();
listenChiefSessions();
agents.listen();
notifications.listen();
reports.listen();
capture.listen();
// Asked before the first render, so that the answers are on their way while it runs.
// The active project's tabs are read back at launch.
void projects.load(() => tabs.load(projects.state.active));
void sessions.snapshot();
void notifications.load();
void reports.load();
void capture.load();
mount(App, { target: document.getElementById('app')! });

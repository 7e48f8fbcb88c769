import { mount } from 'svelte';
import App from './App.svelte';
import { agents } from './stores/agents.svelte';
import { chats } from './stores/chat.svelte';
import { conversations } from './stores/conversations.svelte';
import { engines } from './stores/engines.svelte';
import { projects } from './stores/projects.svelte';
import { router } from './stores/router.svelte';
import { sessions } from './stores/sessions.svelte';
import { usage } from './stores/usage.svelte';

// Listen first: the snapshot then covers what the events missed, and "seq" drops what it holds.
router.listen();
engines.listen();
projects.listen();
sessions.listen();
chats.listen();
conversations.listen();
usage.listen();
agents.listen();
mount(App, { target: document.getElementById('app')! });
void projects.load();
void sessions.snapshot();

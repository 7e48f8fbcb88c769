import { mount } from 'svelte';
import App from './App.svelte';
import { engines } from './stores/engines.svelte';
import { projects } from './stores/projects.svelte';
import { router } from './stores/router.svelte';
import { sessions } from './stores/sessions.svelte';

// Listen first: the snapshot then covers what the events missed, and "seq" drops what it holds.
router.listen();
engines.listen();
projects.listen();
sessions.listen();
mount(App, { target: document.getElementById('app')! });
void projects.load();
void sessions.snapshot();

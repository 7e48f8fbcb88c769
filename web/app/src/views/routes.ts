// Which component draws each view, and the views of the bar, in order.
import type { Component } from 'svelte';
import type { ViewName } from './paths';
import ChatSlot from './ChatSlot.svelte';
import Office from './Office.svelte';
import Projects from './Projects.svelte';

// A component takes the address's parameters as `params`, or no properties at all.
type ViewComponent = Component<{ params: Record<string, string> }> | Component<any>;

export const VIEWS: Record<ViewName, { component: ViewComponent; title: string }> = {
  office: { component: Office, title: 'Office' },
  projects: { component: Projects, title: 'Projects' },
  'new-chat': { component: ChatSlot, title: 'New chat' },
  chat: { component: ChatSlot, title: 'Chat' },
  session: { component: ChatSlot, title: 'Chat' },
};

export const NAV: readonly ViewName[] = ['office', 'projects', 'new-chat'];

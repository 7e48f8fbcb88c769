// Which component draws each view, and the views of the bar, in order.
import type { Component } from 'svelte';
import type { ViewName } from '../stores/paths';
import Office from './Office.svelte';
import { en } from '../i18n/en';
import { fr } from '../i18n/fr';

// A component takes the address's parameters as `params`, or no properties at all.
type ViewComponent = Component<{ params: Record<string, string> }> | Component<any>;

// The office is the first view drawn, so it comes with the page; every other view's code (the
// terminal emulator, the highlighter…) is read the first time it is shown, not at start.
// `words`: the frame's words around it (its notices, its toasts), in the view's own language.
export type View = { title: string; words: FrameWords; load: () => Promise<{ default: ViewComponent }> };
export type FrameWords = typeof en.frame;

export const VIEWS: Record<ViewName, View> = {
  office: { title: en.office.title, words: en.frame, load: () => Promise.resolve({ default: Office }) },
  projects: { title: en.projects.title, words: en.frame, load: () => import('./Projects.svelte') },
  'new-chat': { title: en.newChat.title, words: en.frame, load: () => import('./NewChat.svelte') },
  chat: { title: en.chat.title, words: en.frame, load: () => import('./Chat.svelte') },
  session: { title: en.conversation.title, words: en.frame, load: () => import('./Conversation.svelte') },
  conversations: { title: en.conversations.title, words: en.frame, load: () => import('./Conversations.svelte') },
  usage: { title: en.usage.title, words: en.frame, load: () => import('./Usage.svelte') },
  tabs: { title: en.tabs.title, words: en.frame, load: () => import('./Tabs.svelte') },
  files: { title: en.files.title, words: en.frame, load: () => import('./Files.svelte') },
  inbox: { title: fr.inbox.title, words: fr.frame, load: () => import('./inbox/Inbox.svelte') },
  chief: { title: fr.common.views.chief, words: fr.frame, load: () => import('./chief/Chief.svelte') },
  browser: { title: fr.common.views.browser, words: fr.frame, load: () => import('./browser/Browser.svelte') },
  optimizer: { title: fr.common.views.optimizer, words: fr.frame, load: () => import('./optimizer/Optimizer.svelte') },
  agents: { title: fr.common.views.agents, words: fr.frame, load: () => import('./Agents.svelte') },
  'agents-of': { title: fr.common.views.agents, words: fr.frame, load: () => import('./Agents.svelte') },
  agent: { title: fr.common.views.agent, words: fr.frame, load: () => import('./Agent.svelte') },
  machines: { title: fr.common.views.machines, words: fr.frame, load: () => import('./Machines.svelte') },
  workspace: { title: en.workspace.title, words: en.frame, load: () => import('./workspace/Workspace.svelte') },
  'workspace-section': { title: en.workspace.title, words: en.frame, load: () => import('./workspace/Workspace.svelte') },
  automation: { title: en.automation.title, words: en.frame, load: () => import('./automation/Automation.svelte') },
  'automation-section': { title: en.automation.title, words: en.frame, load: () => import('./automation/Automation.svelte') },
};

export const NAV: readonly ViewName[] = [
  'office', 'projects', 'new-chat', 'tabs', 'files', 'conversations', 'usage', 'workspace', 'automation',
  'agents', 'machines', 'inbox', 'chief', 'browser', 'optimizer',
];

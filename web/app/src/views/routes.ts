// Which component draws each view, and the views of the bar, in order.
import type { Component } from 'svelte';
import type { ViewName } from './paths';
import Agent from './Agent.svelte';
import Agents from './Agents.svelte';
import Chat from './Chat.svelte';
import Conversation from './Conversation.svelte';
import Conversations from './Conversations.svelte';
import Files from './Files.svelte';
import Machines from './Machines.svelte';
import NewChat from './NewChat.svelte';
import Office from './Office.svelte';
import Projects from './Projects.svelte';
import Tabs from './Tabs.svelte';
import Usage from './Usage.svelte';
import Automation from './automation/Automation.svelte';
import Browser from './browser/Browser.svelte';
import Chief from './chief/Chief.svelte';
import Inbox from './inbox/Inbox.svelte';
import Optimizer from './optimizer/Optimizer.svelte';
import Workspace from './workspace/Workspace.svelte';

// A component takes the address's parameters as `params`, or no properties at all.
type ViewComponent = Component<{ params: Record<string, string> }> | Component<any>;

export const VIEWS: Record<ViewName, { component: ViewComponent; title: string }> = {
  office: { component: Office, title: 'Office' },
  projects: { component: Projects, title: 'Projects' },
  'new-chat': { component: NewChat, title: 'New chat' },
  chat: { component: Chat, title: 'Chat' },
  session: { component: Conversation, title: 'Conversation' },
  conversations: { component: Conversations, title: 'Conversations' },
  usage: { component: Usage, title: 'Usage' },
  tabs: { component: Tabs, title: 'Tabs' },
  files: { component: Files, title: 'Files' },
  inbox: { component: Inbox, title: 'Inbox' },
  chief: { component: Chief, title: 'Chief' },
  browser: { component: Browser, title: 'Browser' },
  optimizer: { component: Optimizer, title: 'Optimizer' },
  agents: { component: Agents, title: 'Agents' },
  'agents-of': { component: Agents, title: 'Agents' },
  agent: { component: Agent, title: 'Agent' },
  machines: { component: Machines, title: 'Machines' },
  workspace: { component: Workspace, title: 'Workspace' },
  'workspace-section': { component: Workspace, title: 'Workspace' },
  automation: { component: Automation, title: 'Automation' },
  'automation-section': { component: Automation, title: 'Automation' },
};

export const NAV: readonly ViewName[] = [
  'office', 'projects', 'new-chat', 'tabs', 'files', 'conversations', 'usage', 'workspace', 'automation',
  'agents', 'machines', 'inbox', 'chief', 'browser', 'optimizer',
];

// Which component draws each view, and the views of the bar, in order.
import type { Component } from 'svelte';
import type { ViewName } from './paths';
import Chat from './Chat.svelte';
import Conversation from './Conversation.svelte';
import Conversations from './Conversations.svelte';
import NewChat from './NewChat.svelte';
import Office from './Office.svelte';
import Projects from './Projects.svelte';
import Usage from './Usage.svelte';
import Automation from './automation/Automation.svelte';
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
  workspace: { component: Workspace, title: 'Workspace' },
  'workspace-section': { component: Workspace, title: 'Workspace' },
  automation: { component: Automation, title: 'Automation' },
  'automation-section': { component: Automation, title: 'Automation' },
};

export const NAV: readonly ViewName[] = ['office', 'projects', 'new-chat', 'conversations', 'usage', 'workspace', 'automation'];

// Opening a chat terminal, then showing it.
import type { ChatSpawnArgs } from '../bridge/types';
import type { ConversationEntry } from '../bridge/usage-types';
import { chats } from './chat.svelte';
import { link } from './paths';

export function showChat(termId: string): string {
  location.hash = link('chat', { termId });
  return termId;
}

function show(termId: string | null): string | null {
  return termId ? showChat(termId) : null;
}

export async function openChat(args: ChatSpawnArgs, projectId: string | null, label: string): Promise<string | null> {
  return show(await chats.open(args, projectId, label));
}

// A stored conversation resumed in a new chat terminal, its earlier messages shown first.
export async function resumeConversation(row: ConversationEntry, model: string | null): Promise<string | null> {
  return show(await chats.resume(row, model));
}

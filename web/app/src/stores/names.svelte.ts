// What a chat is called wherever the page names one: its tab's name, else its conversation's
// title, else the name it was opened with, else its session's short id. Reads the stores that
// hold those names.
import { chats } from './chat.svelte';
import { tabs } from './tabs.svelte';
import { titles } from './titles.svelte';

export function chatName(termId: string, sessionId: string | null): string {
  const tab = sessionId ? tabs.saved.find((t) => t.session_id === sessionId) : undefined;
  return (
    tab?.label || (sessionId ? titles.of(sessionId) : null) || chats.labels[termId] || (sessionId ? `Session ${sessionId.slice(0, 8)}` : `Chat ${termId.slice(0, 8)}`)
  );
}

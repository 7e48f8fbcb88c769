// Opening a chat terminal: the command, then the tab the office seats it by.
import { call } from '../../bridge/client';
import type { ChatSpawnArgs } from '../../bridge/types';
import type { ConversationEntry } from '../../bridge/usage-types';
import { chats } from '../../stores/chat.svelte';
import { failed } from '../../stores/notices.svelte';
import { sessions } from '../../stores/sessions.svelte';
import { tabs } from '../../stores/tabs.svelte';
import { link } from '../paths';

// `label` is a name the person gave the chat, else empty: an unnamed chat is titled for them.
export async function openChat(args: ChatSpawnArgs, projectId: string | null, label: string): Promise<string | null> {
  let termId: string;
  let sessionId: string | null;
  try {
    const opened = await call('chat_spawn', { args });
    termId = opened.term_id;
    sessionId = opened.session_id ?? args.resume_session_id ?? null;
  } catch (e) {
    failed('chat_spawn', e, { termId: args.reuse_term_id ?? undefined });
    return null;
  }
  sessions.noteOpened(termId, args.cwd);
  if (label) chats.named(termId, label);
  if (projectId) {
    // A new Claude conversation has its id once the child reports it.
    const tab = (id: string) => tabs.addChat(projectId, id, args.cwd, label, args.skip_permissions ?? false, args.model ?? null);
    if (sessionId) void tab(sessionId);
    else void sessions.sessionIdOf(termId).then(tab);
  }
  location.hash = link('chat', { termId });
  return termId;
}

// The earlier messages of a conversation, as rows of a chat, whichever engine kept it.
export async function historyInto(termId: string, engine: ConversationEntry['engine'], projectCwd: string, sessionId: string): Promise<void> {
  try {
    if (engine === 'claude') chats.dispatch({ type: 'history', termId, lines: await call('chat_load_history', { projectCwd, sessionId }) });
    else if (engine === 'codex') chats.dispatch({ type: 'engine-history', termId, records: await call('codex_load_history', { threadId: sessionId }) });
    else chats.dispatch({ type: 'engine-history', termId, records: await call('grok_load_history', { projectCwd, sessionId }) });
  } catch (e) {
    failed(`${engine === 'claude' ? 'chat' : engine}_load_history`, e);
  }
}

// A stored conversation resumed in a new chat terminal, its earlier messages shown first.
export async function resumeConversation(row: ConversationEntry, model: string | null): Promise<string | null> {
  const termId = await openChat(
    { cwd: row.project_path, resume_session_id: row.session_id, model: model ?? row.model },
    row.project_id,
    '',
  );
  if (termId) await historyInto(termId, row.engine, row.project_path, row.session_id);
  return termId;
}

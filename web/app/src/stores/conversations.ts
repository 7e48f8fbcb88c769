// The past conversations of every project and engine, as `list_conversations` answers them and
// as "session-title-updated" renames them. Pure.
import type { ConversationEntry } from '../bridge/usage-types';
import { en } from '../i18n/en';

export interface ConversationsState {
  loaded: boolean;
  rows: ConversationEntry[];
}

export const emptyConversations: ConversationsState = { loaded: false, rows: [] };

export type ConversationsAction =
  | { type: 'loaded'; rows: ConversationEntry[] }
  | { type: 'titled'; sessionId: string; title: string };

export function reduceConversations(s: ConversationsState, a: ConversationsAction): ConversationsState {
  switch (a.type) {
    case 'loaded':
      return { loaded: true, rows: a.rows };
    case 'titled':
      if (!s.rows.some((r) => r.session_id === a.sessionId)) return s;
      return { ...s, rows: s.rows.map((r) => (r.session_id === a.sessionId ? { ...r, gen_title: a.title } : r)) };
  }
}

// The name a person knows the conversation by: their tab's name first, then the titles.
export function titleOf(r: ConversationEntry): string {
  return r.label || r.gen_title || r.ai_title || r.last_prompt || r.last_text || r.session_id;
}

// A conversation made from another is named after it, not after the prompt it happens to end on.
export function madeName(from: ConversationEntry, how: 'copy' | 'fork'): string {
  return en.conversation.madeName(titleOf(from), how);
}

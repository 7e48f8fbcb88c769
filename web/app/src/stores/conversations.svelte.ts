// The conversation list of the history view, and what is done to a stored conversation.
import { call } from '../bridge/client';
import type { ConversationEntry } from '../bridge/usage-types';
import { emptyConversations, madeName, reduceConversations, type ConversationsAction, type ConversationsState } from './conversations';
import { failed } from './notices.svelte';
import { titles } from './titles.svelte';

class ConversationsStore {
  #state = $state.raw<ConversationsState>(emptyConversations);
  get state() { return this.#state; }

  dispatch(a: ConversationsAction): void {
    this.#state = reduceConversations(this.#state, a);
  }

  async load(): Promise<void> {
    try {
      this.dispatch({ type: 'loaded', rows: await call('list_conversations') });
    } catch (e) {
      failed('list_conversations', e);
    }
  }

  // A new conversation made from a stored one: its id, or null when it failed.
  async fork(row: ConversationEntry, uuid: string): Promise<string | null> {
    return this.made(row, 'fork', 'chat_fork_at_uuid', () => call('chat_fork_at_uuid', { projectCwd: row.project_path, sessionId: row.session_id, forkAtUuid: uuid }));
  }

  async duplicate(row: ConversationEntry): Promise<string | null> {
    return this.made(row, 'copy', 'chat_duplicate_session', () => call('chat_duplicate_session', { projectCwd: row.project_path, sessionId: row.session_id }));
  }

  // The last `n` turns cut off the transcript: the lines it keeps, or null when it failed.
  async rewind(row: ConversationEntry, n: number): Promise<number | null> {
    try {
      const kept = await call('rewind_session', { projectCwd: row.project_path, sessionId: row.session_id, n });
      await this.load();
      return kept;
    } catch (e) {
      failed('rewind_session', e);
      return null;
    }
  }

  // The new conversation is named in the project's name archive, which outlives any tab.
  private async made(from: ConversationEntry, how: 'copy' | 'fork', command: 'chat_fork_at_uuid' | 'chat_duplicate_session',
    run: () => Promise<string>): Promise<string | null> {
    let id: string;
    try {
      id = await run();
    } catch (e) {
      failed(command, e);
      return null;
    }
    await call('set_session_label', { projectId: from.project_id, sessionId: id, label: madeName(from, how) }).catch((e) => failed('set_session_label', e));
    await this.load();
    return id;
  }

  listen(): void {
    titles.follow((sessionId, title) => this.dispatch({ type: 'titled', sessionId, title }));
  }
}

export const conversations = new ConversationsStore();

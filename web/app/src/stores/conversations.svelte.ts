// The conversation list of the history view.
import { call, on } from '../bridge/client';
import { emptyConversations, reduceConversations, type ConversationsAction, type ConversationsState } from './conversations';
import { failed } from './notices.svelte';

class ConversationsStore {
  state = $state.raw<ConversationsState>(emptyConversations);

  dispatch(a: ConversationsAction): void {
    this.state = reduceConversations(this.state, a);
  }

  async load(): Promise<void> {
    try {
      this.dispatch({ type: 'loaded', rows: await call('list_conversations') });
    } catch (e) {
      failed('list_conversations', e);
    }
  }

  listen(): void {
    on('session-title-updated', (e) => this.dispatch({ type: 'titled', sessionId: e.session_id, title: e.title }));
  }
}

export const conversations = new ConversationsStore();

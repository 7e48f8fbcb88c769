// The conversation list of the history view.
import { call } from '../bridge/client';
import { emptyConversations, reduceConversations, type ConversationsAction, type ConversationsState } from './conversations';
import { failed } from './notices.svelte';
import { titles } from './titles.svelte';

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
    titles.follow((sessionId, title) => this.dispatch({ type: 'titled', sessionId, title }));
  }
}

export const conversations = new ConversationsStore();

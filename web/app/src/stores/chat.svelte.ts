// The conversation rows of every chat terminal, and the account each one runs under.
import { on } from '../bridge/client';
import { reduceChats, type ChatAction, type ChatsState } from './chat';
import { notices } from './notices.svelte';
import { sessions } from './sessions.svelte';

const clock = (ms: number) => new Date(ms).toLocaleString([], { dateStyle: 'short', timeStyle: 'short' });

class ChatsStore {
  state = $state.raw<ChatsState>({});
  // Terminal id to the account it runs under ("session_account", "account_exhausted").
  accounts = $state.raw<Record<string, { account: string; label: string; exhaustedUntilMs: number | null }>>({});

  // The tab name given when the page opened the terminal, until its saved tab carries it.
  labels = $state.raw<Record<string, string>>({});

  named(termId: string, label: string): void {
    this.labels = { ...this.labels, [termId]: label };
  }

  dispatch(a: ChatAction): void {
    this.state = reduceChats(this.state, a);
  }

  listen(): void {
    on('chat_event', (e) => this.dispatch({ type: 'line', termId: e.term_id, line: e.line, stream: e.stream }));
    sessions.follow((e) => {
      if (e.edge.kind === 'usage')
        this.dispatch({ type: 'context', termId: e.term_id, contextTokens: e.edge.context_tokens, contextWindow: e.edge.context_window });
    });
    on('session_account', (e) => {
      this.accounts = { ...this.accounts, [e.term_id]: { account: e.account, label: e.label, exhaustedUntilMs: null } };
    });
    on('account_exhausted', (e) => {
      this.accounts = { ...this.accounts, [e.term_id]: { account: e.account, label: e.label, exhaustedUntilMs: e.until_ms } };
      notices.push(
        'account_exhausted',
        `The account ${e.label} hit its limit until ${clock(e.until_ms)}.` + (e.switched ? ' Later chats start under another account.' : ''),
        e.until_ms,
      );
    });
  }
}

export const chats = new ChatsStore();

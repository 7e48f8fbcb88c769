// The live chat terminals and the active project's tabs, fed by the tracker's events.
import { call, on } from '../bridge/client';
import type { PersistedSession } from '../bridge/types';
import { emptySessions, reduceSessions, type SessionsAction, type SessionsState } from './sessions';
import { failed, onHandling } from './notices.svelte';
import { PerFrame } from '../lib/frame';

class SessionsStore {
  state = $state.raw<SessionsState>(emptySessions);
  // The saved tabs of the project shown, and the project they were read for.
  tabs = $state.raw<PersistedSession[]>([]);
  tabsOf = $state.raw<string | null>(null);
  // The terminals this page started, with their working folder: chat_spawn answers no folder.
  opened = $state.raw<Record<string, string>>({});

  // A busy turn moves its tracker many times a frame: the view takes the newest once a frame.
  #frame = new PerFrame<SessionsState>((s) => (this.state = s));

  dispatch(a: SessionsAction): void {
    const base = this.#frame.pending ?? this.state;
    const next = reduceSessions(base, a);
    if (next !== base) this.#frame.set(next);
  }

  // The view takes what is pending now: for a caller that reads it next.
  flush(): void {
    this.#frame.flush();
  }

  async snapshot(): Promise<void> {
    try {
      this.dispatch({ type: 'snapshot', entries: await call('chat_session_snapshot') });
      this.flush();
    } catch (e) {
      failed('chat_session_snapshot', e);
    }
  }

  async loadTabs(projectId: string | null): Promise<void> {
    if (projectId === null) {
      this.tabs = [];
      this.tabsOf = null;
      return;
    }
    try {
      const tabs = await call('load_sessions', { projectId });
      this.tabs = tabs;
      this.tabsOf = projectId;
    } catch (e) {
      failed('load_sessions', e);
    }
  }

  // For the views that open chats: a terminal started in `cwd`.
  noteOpened(termId: string, cwd: string): void {
    this.opened = { ...this.opened, [termId]: cwd };
  }

  listen(): void {
    on('session_state', (event) => this.dispatch({ type: 'state', event }));
    on('session_tasks', (event) => this.dispatch({ type: 'tasks', event }));
    on('queue_status', (event) => this.dispatch({ type: 'queue', event }));
    on('chat_exit', (event) => this.dispatch({ type: 'exit', event }));
    onHandling('session-dead', (_e, { termId }) => {
      if (termId) this.dispatch({ type: 'exit', event: { term_id: termId, type: 'exit', code: null } });
    });
    onHandling('permission-gone', (_e, { termId, requestId }) => {
      if (termId && requestId) this.dispatch({ type: 'permission-gone', termId, requestId });
    });
  }
}

export const sessions = new SessionsStore();

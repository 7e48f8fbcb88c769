// The live chat terminals, fed by the tracker's events. This store alone hears them: the other
// stores that act on a session's edges follow it here.
import { call, on } from '../bridge/client';
import type { SessionSnapshotRow, SessionStateEvent } from '../bridge/types';
import { emptySessions, reduceSessions, type SessionsAction, type SessionsState } from './sessions';
import { failed, onHandling } from './notices.svelte';
import { PerFrame } from '../lib/frame';

type Follower = (event: SessionStateEvent) => void;

class SessionsStore {
  #state = $state.raw<SessionsState>(emptySessions);
  get state() { return this.#state; }
  // The terminals this page started, with their working folder: chat_spawn answers no folder.
  #opened = $state.raw<Record<string, string>>({});
  get opened() { return this.#opened; }
  // Terminals whose child the app is replacing (an interrupt that resumes, a model switch, another
  // conversation taken up): the old child's end is told before the new one's start, and the chat
  // is not over meanwhile, for its view and its tab alike.
  #restarting = $state.raw<Record<string, boolean>>({});
  get restarting() { return this.#restarting; }
  #followers = new Set<Follower>();
  // Terminals whose session id someone waits for (a new conversation has it once the child says).
  #waiting = new Map<string, ((sessionId: string) => void)[]>();

  // A busy turn moves its tracker many times a frame: the view takes the newest once a frame.
  #frame = new PerFrame<SessionsState>((s) => (this.#state = s));

  // The terminals as they are now, ahead of the view's, which moves once a frame.
  get current(): SessionsState {
    return this.#frame.pending ?? this.#state;
  }

  dispatch(a: SessionsAction): void {
    const base = this.current;
    const next = reduceSessions(base, a);
    if (next !== base) this.#frame.set(next);
  }

  // The view takes what is pending now: for a caller that reads it next.
  flush(): void {
    this.#frame.flush();
  }

  // The entries read, for the stores that keep what else they carry; none when the read failed.
  async snapshot(): Promise<SessionSnapshotRow[]> {
    try {
      const entries = await call('chat_session_snapshot');
      this.dispatch({ type: 'snapshot', entries });
      this.flush();
      return entries;
    } catch (e) {
      failed('chat_session_snapshot', e);
      return [];
    }
  }

  // For the views that open chats: a terminal started in `cwd`.
  noteOpened(termId: string, cwd: string): void {
    this.#opened = { ...this.#opened, [termId]: cwd };
  }

  hold(termId: string, on: boolean): void {
    const { [termId]: _, ...rest } = this.#restarting;
    this.#restarting = on ? { ...rest, [termId]: true } : rest;
  }

  // Every edge of every session, as it comes; the answer stops following.
  follow(f: Follower): () => void {
    this.#followers.add(f);
    return () => this.#followers.delete(f);
  }

  // The session id of a terminal: at once when the tracker has it, else when the child reports it.
  sessionIdOf(termId: string): Promise<string> {
    // What the next frame shows counts: the child may have said it already.
    const known = (this.#frame.pending ?? this.#state).terms[termId]?.sessionId;
    if (known) return Promise.resolve(known);
    return new Promise((resolve) => this.#waiting.set(termId, [...(this.#waiting.get(termId) ?? []), resolve]));
  }

  #took(event: SessionStateEvent): void {
    this.dispatch({ type: 'state', event });
    const waiting = event.session_id ? this.#waiting.get(event.term_id) : undefined;
    if (waiting) {
      this.#waiting.delete(event.term_id);
      for (const resolve of waiting) resolve(event.session_id!);
    }
    for (const f of this.#followers) f(event);
  }

  listen(): void {
    on('session_state', (event) => this.#took(event));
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

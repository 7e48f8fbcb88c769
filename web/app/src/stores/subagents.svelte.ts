// The sub-agents of the chats' sessions, per watch: the watcher's updates reduced. A chat's watch
// is armed once for its session and kept while its view comes and goes (a watch armed again
// starts a finished sub-agent's transcript from its end); it is released when the chat is killed.
import { call, on } from '../bridge/client';
import { failed } from './notices.svelte';
import { sessions } from './sessions.svelte';
import { reduceSubagents, type SubagentsState } from './subagents';

interface Armed {
  cwd: string;
  sessionId: string;
}

export const watchIdOf = (termId: string) => `subagents-${termId}`;

class SubagentsStore {
  // Watch id to the sub-agents it reported; kept when the watch is released, so that a chat
  // started again on the same session still shows what its finished sub-agents did.
  #byWatch = $state.raw<Record<string, SubagentsState>>({});
  get byWatch() { return this.#byWatch; }
  #armed = new Map<string, Armed>();
  #shown = new Map<string, Armed>();

  listen(): void {
    on('subagents_update', (p) => {
      if (!(p.watchId in this.#byWatch)) return;
      this.#byWatch = { ...this.#byWatch, [p.watchId]: reduceSubagents(this.#byWatch[p.watchId]!, p.watchId, p) };
    });
    // A chat killed for good needs its watch no more. One whose child exited keeps it: the app
    // restarts a chat's child on the same session (an interrupt that resumes, a model switch).
    sessions.follow((e) => {
      if (e.edge.kind === 'killed') this.release(e.term_id);
    });
  }

  // Follows one chat's session's sub-agents; the watch id that its updates come under.
  follow(termId: string, cwd: string, sessionId: string): string {
    const watchId = watchIdOf(termId);
    const was = this.#armed.get(watchId);
    if (was && was.cwd === cwd && was.sessionId === sessionId) return watchId;
    const at = { cwd, sessionId };
    this.#armed.set(watchId, at);
    const shown = this.#shown.get(watchId);
    // Another session in the same chat (a resume of another conversation): its own sub-agents.
    if (!shown || shown.sessionId !== sessionId || !(watchId in this.#byWatch)) this.#byWatch = { ...this.#byWatch, [watchId]: {} };
    this.#shown.set(watchId, at);
    call('subagents_watch', { watchId, projectCwd: cwd, sessionId }).catch((e) => {
      this.#armed.delete(watchId);
      failed('subagents_watch', e);
    });
    return watchId;
  }

  release(termId: string): void {
    const watchId = watchIdOf(termId);
    if (!this.#armed.delete(watchId)) return;
    call('subagents_unwatch', { watchId }).catch((e) => failed('subagents_unwatch', e));
  }
}

export const subagents = new SubagentsStore();

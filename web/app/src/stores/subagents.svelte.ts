// The sub-agents of the sessions watched, per watch: the watcher's updates reduced, the watch
// started and stopped by the view that shows them.
import { untrack } from 'svelte';
import { call, on } from '../bridge/client';
import { failed } from './notices.svelte';
import { reduceSubagents, type SubagentsState } from './subagents';

class SubagentsStore {
  // Watch id to the sub-agents it reported.
  byWatch = $state.raw<Record<string, SubagentsState>>({});

  listen(): void {
    on('subagents_update', (p) => {
      if (!(p.watchId in this.byWatch)) return;
      this.byWatch = { ...this.byWatch, [p.watchId]: reduceSubagents(this.byWatch[p.watchId]!, p.watchId, p) };
    });
  }

  // Follows one session's sub-agents; the answer stops following. A view's effect calls it: what
  // it reads here is not what the effect depends on.
  watch(watchId: string, projectCwd: string, sessionId: string): () => void {
    untrack(() => (this.byWatch = { ...this.byWatch, [watchId]: {} }));
    call('subagents_watch', { watchId, projectCwd, sessionId }).catch((e) => failed('subagents_watch', e));
    return () => {
      const { [watchId]: _gone, ...rest } = this.byWatch;
      this.byWatch = rest;
      call('subagents_unwatch', { watchId }).catch((e) => failed('subagents_unwatch', e));
    };
  }
}

export const subagents = new SubagentsStore();

// The titles of the sessions nobody named: Claude Code's own, or the one the app had a model
// write. Asked of the app for each unnamed chat tab and again when one of its turns ends (the app
// decides whether a title call is worth making), and taken from "session-title-updated".
import { call, on } from '../bridge/client';
import { failed } from './notices.svelte';
import { sessions } from './sessions.svelte';
import { tabs } from './tabs.svelte';

type Follower = (sessionId: string, title: string) => void;

class TitlesStore {
  // Session id to its title.
  #byId = $state.raw<Record<string, string>>({});
  get byId() { return this.#byId; }
  #asking = new Set<string>();
  #asked = new Set<string>();
  #followers = new Set<Follower>();

  of(sessionId: string): string | null {
    return this.#byId[sessionId] || null;
  }

  follow(f: Follower): () => void {
    this.#followers.add(f);
    return () => this.#followers.delete(f);
  }

  #titled(sessionId: string, title: string): void {
    if (!title || this.#byId[sessionId] === title) return;
    this.#byId = { ...this.#byId, [sessionId]: title };
    for (const f of this.#followers) f(sessionId, title);
  }

  async ask(projectPath: string, sessionId: string): Promise<void> {
    if (this.#asking.has(sessionId)) return;
    this.#asking.add(sessionId);
    try {
      const t = await call('session_auto_title', { projectPath, sessionId });
      this.#titled(sessionId, t.ai_title || t.gen_title);
    } catch (e) {
      failed('session_auto_title', e);
    } finally {
      this.#asking.delete(sessionId);
    }
  }

  // The unnamed chat tabs of the project shown, once each per launch; then after each turn.
  #askUnnamed(): void {
    for (const t of tabs.list)
      if (t.kind === 'chat' && !t.label.trim() && !this.#asked.has(t.sessionId)) {
        this.#asked.add(t.sessionId);
        void this.ask(t.cwd, t.sessionId);
      }
  }

  listen(): void {
    on('session-title-updated', ({ session_id, title }) => this.#titled(session_id, title));
    $effect.root(() => {
      $effect(() => this.#askUnnamed());
    });
    sessions.follow((e) => {
      if (e.edge.kind !== 'turn_end' || !e.session_id) return;
      const tab = tabs.list.find((t) => t.sessionId === e.session_id);
      if (tab && tab.kind === 'chat' && !tab.label.trim()) void this.ask(tab.cwd, tab.sessionId);
    });
  }
}

export const titles = new TitlesStore();

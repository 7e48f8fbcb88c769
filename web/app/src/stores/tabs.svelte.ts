// The tabs of the active project: read from its saved sessions and its layout when the project
// becomes the active one, saved whenever they change; each terminal tab's live terminal of this
// launch. This store alone reads and writes the saved sessions: a chat opened from any view is a
// tab here at once.
import { untrack } from 'svelte';
import { call } from '../bridge/client';
import type { TerminalKind } from '../bridge/terminal-types';
import type { PersistedSession } from '../bridge/types';
import { besides, emptyLayout, withFontSize, withModel, layoutJson, newTab, readLayout, runningChats, showing, tabsOf, withOpen, withTerminal, withoutTab, withSaved, type Layout, type Tab } from './tabs';
import { failed } from './notices.svelte';
import { projectOf } from './inbox';
import { projects } from './projects.svelte';
import { sessions } from './sessions.svelte';
import { terminals } from './terminals.svelte';

class TabsStore {
  #projectId = $state.raw<string | null>(null);
  get projectId() { return this.#projectId; }
  #saved = $state.raw<PersistedSession[]>([]);
  get saved() { return this.#saved; }
  #layout = $state.raw<Layout>(emptyLayout);
  get layout() { return this.#layout; }
  // Session id of a terminal tab to the terminal running it in this launch.
  #live = $state.raw<Record<string, string>>({});
  get live() { return this.#live; }
  // By project, the entries of this launch whose save failed (a full disk): their tabs are open
  // all the same, and the next save sends them again.
  #held = $state.raw<Record<string, PersistedSession[]>>({});
  get held() { return this.#held; }
  // What the core runs in the project is a tab, whatever the store says; one the person closed
  // is not, while its chat ends. A chat outside every project (the assistant's) is no tab: with no
  // project shown, none is listed.
  #closed = $state.raw<ReadonlySet<string>>(new Set());
  #running = $derived(
    runningChats(sessions.state.terms, sessions.opened, (cwd) => this.#projectId !== null && projectOf(cwd, projects.state.projects) === this.#projectId).filter(
      (s) => !this.#closed.has(s.session_id),
    ),
  );
  #list = $derived<Tab[]>(tabsOf(withOpen(withOpen(this.#saved, this.#heldOf(this.#projectId)), this.#running), this.#layout));
  get list() { return this.#list; }
  // The tabs open now that a restart would not bring back.
  #notKept = $derived<Tab[]>(this.#list.filter((t) => !this.#saved.some((s) => s.session_id === t.sessionId)));
  get notKept() { return this.#notKept; }

  #heldOf(projectId: string | null): PersistedSession[] {
    return projectId ? (this.#held[projectId] ?? []) : [];
  }

  #hold(projectId: string, entries: PersistedSession[]): void {
    const { [projectId]: _was, ...rest } = this.#held;
    this.#held = entries.length > 0 ? { ...rest, [projectId]: entries } : rest;
  }

  // The tabs follow the active project, however it became so (a switch, an added project).
  listen(): void {
    $effect.root(() => {
      $effect(() => {
        const { loaded, active } = projects.state;
        if (loaded) untrack(() => void this.load(active));
      });
    });
  }

  isTerminal(sessionId: string): boolean {
    return sessionId in this.#layout.terminals;
  }

  async load(projectId: string | null): Promise<void> {
    if (projectId === this.#projectId) return;
    this.#projectId = projectId;
    this.#saved = [];
    this.#layout = emptyLayout;
    if (!projectId) return;
    try {
      const [saved, layout] = await Promise.all([call('load_sessions', { projectId }), call('load_layout', { projectId })]);
      if (this.#projectId !== projectId) return;
      this.#saved = saved;
      this.#layout = readLayout(layout);
    } catch (e) {
      failed('load_sessions', e);
    }
  }

  async reload(): Promise<void> {
    const projectId = this.#projectId;
    if (!projectId) return;
    try {
      const saved = await call('load_sessions', { projectId });
      if (this.#projectId === projectId) this.#saved = saved;
    } catch (e) {
      failed('load_sessions', e);
    }
  }

  async #saveLayout(layout: Layout): Promise<void> {
    this.#layout = layout;
    if (!this.#projectId) return;
    try {
      await call('save_layout', { projectId: this.#projectId, layout: layoutJson(layout) });
    } catch (e) {
      failed('save_layout', e);
    }
  }

  // An upsert of `entries`: shown at once, then read back as the app stored them.
  async #saveTabs(entries: PersistedSession[], projectId = this.#projectId): Promise<boolean> {
    if (!projectId) return false;
    const sending = withSaved(this.#heldOf(projectId), entries);
    if (projectId === this.#projectId) this.#saved = withSaved(this.#saved, entries);
    try {
      await call('save_sessions', { projectId, sessions: sending });
      this.#hold(projectId, []);
      if (projectId === this.#projectId) await this.reload();
      return true;
    } catch (e) {
      failed('save_sessions', e);
      this.#hold(projectId, sending);
      if (projectId === this.#projectId) await this.reload();
      return false;
    }
  }

  // A chat opened from any view: its tab in its project. `label` is a name the person gave, else
  // empty, so that the chat may be titled for them.
  async addChat(projectId: string, sessionId: string, cwd: string, label: string, skipPermissions: boolean, model: string | null): Promise<void> {
    if (projectId === this.#projectId && this.#list.some((t) => t.sessionId === sessionId)) return;
    await this.#saveTabs([{ ...newTab(sessionId, cwd, label, skipPermissions, Date.now()), model }], projectId);
  }

  // A new terminal tab: a shell's tab has an id of the page's own, a Claude terminal's is its
  // session's. The layout is written first, so that a saved terminal tab is never read as a chat.
  async openTerminal(kind: TerminalKind, cwd: string, cols: number, rows: number, skipPermissions = false): Promise<void> {
    if (kind === 'shell') {
      const sessionId = crypto.randomUUID();
      await this.#saveLayout(withTerminal(this.#layout, sessionId, kind));
      await this.#saveTabs([newTab(sessionId, cwd, '', false, Date.now())]);
      return;
    }
    const r = await terminals.spawn({ cwd, kind, cols, rows, skipPermissions, projectId: this.#projectId ?? undefined });
    if (!r?.session_id) return;
    this.#live = { ...this.#live, [r.session_id]: r.id };
    await this.#saveLayout(withTerminal(this.#layout, r.session_id, kind));
    await this.#saveTabs([newTab(r.session_id, cwd, '', skipPermissions, Date.now())]);
  }

  // The terminal of a tab: the one the core runs for it (after a reload too), else a new one, a
  // Claude terminal resuming its conversation and any terminal starting from the tab's stored
  // history. The core is asked each time a pane draws the tab, however it came to be drawn again:
  // it sends what the terminal printed, no more than the pane's `scrollback` lines.
  async ensureLive(tab: Tab, cols: number, rows: number, scrollback?: number): Promise<string | null> {
    if (tab.kind === 'chat') return null;
    const r = await terminals.spawn({
      cwd: tab.cwd,
      kind: tab.kind,
      cols,
      rows,
      skipPermissions: tab.skipPermissions,
      resumeSessionId: tab.sessionId,
      projectId: this.#projectId ?? undefined,
      scrollback,
    });
    if (!r) return null;
    this.#live = { ...this.#live, [tab.sessionId]: r.id };
    return r.id;
  }

  async show(sessionId: string): Promise<void> {
    await this.#saveLayout(showing(this.#layout, sessionId));
  }

  async showBeside(sessionId: string | null): Promise<void> {
    await this.#saveLayout(besides(this.#layout, sessionId));
  }

  async setFontSize(sessionId: string, size: number | null): Promise<void> {
    const entry = withFontSize(this.#saved, sessionId, size);
    if (entry.length > 0) await this.#saveTabs(entry);
  }

  // A resume takes up the model the conversation was switched to, not the one it began with.
  async setModel(sessionId: string, model: string): Promise<void> {
    const entry = withModel(this.#saved, sessionId, model);
    if (entry.length > 0) await this.#saveTabs(entry);
  }

  async rename(sessionId: string, label: string): Promise<boolean> {
    if (!this.#projectId) return false;
    try {
      await call('set_session_label', { projectId: this.#projectId, sessionId, label });
      await this.reload();
      return true;
    } catch (e) {
      failed('set_session_label', e);
      return false;
    }
  }

  // Closing a tab ends its terminal; a shell's history goes with it, a Claude session's stays
  // for when the conversation is resumed. A shell's history is deleted first, before the tab
  // leaves the page; the core writes it no more once deleted.
  async close(tab: Tab, keepName: boolean): Promise<void> {
    const projectId = this.#projectId;
    if (!projectId) return;
    const termId = this.#live[tab.sessionId];
    let cleared = Promise.resolve();
    if (tab.kind === 'shell') cleared = terminals.clearScrollback(projectId, tab.sessionId);
    this.#saved = this.#saved.filter((t) => t.session_id !== tab.sessionId);
    this.#closed = new Set([...this.#closed, tab.sessionId]);
    this.#hold(projectId, this.#heldOf(projectId).filter((t) => t.session_id !== tab.sessionId));
    if (termId) {
      await terminals.kill(termId);
      terminals.forget(termId);
      const { [tab.sessionId]: _gone, ...live } = this.#live;
      this.#live = live;
    }
    try {
      await call('remove_session', { projectId, sessionId: tab.sessionId, keepName });
    } catch (e) {
      failed('remove_session', e);
      await this.reload();
      return;
    }
    await cleared;
    await this.#saveLayout(withoutTab(this.#layout, tab.sessionId));
    await this.reload();
  }
}

export const tabs = new TabsStore();

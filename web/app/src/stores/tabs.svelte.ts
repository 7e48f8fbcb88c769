// The tabs of the active project: read from its saved sessions and its layout when the project
// becomes the active one, saved whenever they change; each terminal tab's live terminal of this
// launch. This store alone reads and writes the saved sessions: a chat opened from any view is a
// tab here at once.
import { untrack } from 'svelte';
import { call } from '../bridge/client';
import type { RunningTerminal, TerminalKind } from '../bridge/terminal-types';
import type { PersistedSession } from '../bridge/types';
import { besides, emptyLayout, withFontSize, withModel, layoutJson, newTab, readLayout, runningChats, runningTerminals, showing, tabsOf, withOpen, withRunning, withTerminal, withoutTab, withSaved, type Layout, type Tab } from './tabs';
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
  get closed() { return this.#closed; }
  #inProject = (cwd: string) => this.#projectId !== null && projectOf(cwd, projects.state.projects) === this.#projectId;
  #running = $derived(runningChats(sessions.state.terms, sessions.opened, this.#inProject).filter((s) => !this.#closed.has(s.session_id)));
  // The terminals the core ran when the project's tabs were read, each with its pane and its Kill.
  #terms = $state.raw<RunningTerminal[]>([]);
  #runningTerms = $derived(runningTerminals(this.#terms, this.#inProject).filter((s) => !this.#closed.has(s.session_id)));
  // A tab is a chat while a chat runs its conversation, whichever kind of tab it was made as. A
  // chat whose child the app replaces still runs it: its tab draws no terminal pane meanwhile,
  // which would start a terminal on the conversation nobody asked for and take the keyboard.
  #chatRuns = $derived(
    new Set(Object.values(sessions.state.terms).filter((t) => (!t.ended || sessions.restarting[t.termId]) && t.sessionId).map((t) => t.sessionId!)),
  );
  #list = $derived<Tab[]>(
    tabsOf(withOpen(withOpen(withOpen(this.#saved, this.#heldOf(this.#projectId)), this.#runningTerms), this.#running), this.#layout, (id) => this.#chatRuns.has(id)),
  );
  get list() { return this.#list; }
  // What runs and the store does not hold: written back with the next save.
  #unsaved = $derived<PersistedSession[]>(withOpen(this.#runningTerms, this.#running).filter((r) => !this.#saved.some((s) => s.session_id === r.session_id)));
  // The tabs open now whose save failed: a restart would not bring them back until one succeeds.
  #notKept = $derived<Tab[]>(this.#list.filter((t) => this.#heldOf(this.#projectId).some((s) => s.session_id === t.sessionId)));
  get notKept() { return this.#notKept; }
  // The layout holds kinds its stored copy lacks (running terminals the store did not know).
  #layoutUnsaved = false;
  // What runs unsaved that was sent back once since the project's tabs were read: a failed save
  // holds it for the next one, it is not sent again by itself.
  #sentBack = new Set<string>();
  // The project's tabs were read (or found unreadable): only then is "unsaved" known, and a
  // write-back never replaces a stored tab's name with none.
  #read = false;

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

  // What runs in the project that the store lacks, found as the page reads what runs (the tabs'
  // load, the chats' snapshot), written back; a chat the page opens has its own save.
  async writeBack(): Promise<void> {
    if (!this.#read) return;
    const fresh = this.#unsaved.filter((s) => !this.#sentBack.has(s.session_id));
    if (fresh.length === 0) return;
    for (const s of fresh) this.#sentBack.add(s.session_id);
    await this.#saveTabs([]);
  }

  isTerminal(sessionId: string): boolean {
    return sessionId in this.#layout.terminals;
  }

  async load(projectId: string | null): Promise<void> {
    if (projectId === this.#projectId) return;
    this.#projectId = projectId;
    this.#saved = [];
    this.#layout = emptyLayout;
    this.#terms = [];
    this.#layoutUnsaved = false;
    this.#sentBack = new Set();
    this.#read = false;
    if (!projectId) return;
    // Each read on its own: a store set aside leaves what runs listed all the same.
    const [saved, layout, running] = await Promise.allSettled([call('load_sessions', { projectId }), call('load_layout', { projectId }), call('list_terminals')]);
    if (this.#projectId !== projectId) return;
    if (saved.status === 'fulfilled') this.#saved = saved.value;
    else failed('load_sessions', saved.reason);
    if (layout.status === 'fulfilled') this.#layout = readLayout(layout.value);
    else failed('load_layout', layout.reason);
    if (running.status === 'fulfilled') this.#adopt(running.value ?? []);
    else failed('list_terminals', running.reason);
    this.#read = true;
    await this.writeBack();
  }

  // The project's running terminals, each a tab of its kind in the layout. Its pane asks the core
  // for it as any pane does, and is answered with that terminal and what it printed.
  #adopt(running: RunningTerminal[]): void {
    const mine = running.filter((t) => this.#inProject(t.cwd));
    this.#terms = mine;
    const layout = withRunning(this.#layout, mine);
    if (layout !== this.#layout) {
      this.#layout = layout;
      this.#layoutUnsaved = true;
    }
  }

  // The tab the person could not keep, sent again.
  async keep(): Promise<void> {
    await this.#saveTabs([]);
  }

  // A chat's conversation became another: the app moved what the layout shows with it (the
  // person goes on looking at the chat), and the tabs are read again.
  async followed(from: string, to: string): Promise<void> {
    const l = this.#layout;
    if (l.shown === from || l.beside === from)
      this.#layout = { ...l, shown: l.shown === from ? to : l.shown, beside: l.beside === from ? to : l.beside };
    await this.reload();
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
      this.#layoutUnsaved = false;
    } catch (e) {
      failed('save_layout', e);
    }
  }

  // An upsert of `entries`: shown at once, then read back as the app stored them.
  async #saveTabs(entries: PersistedSession[], projectId = this.#projectId): Promise<boolean> {
    if (!projectId) return false;
    const here = projectId === this.#projectId;
    // What runs unsaved goes with it, a terminal's kind first: a saved terminal tab is never read as a chat.
    const unsaved = here && this.#read ? this.#unsaved.map((s) => (s.created_at_ms === 0 ? { ...s, created_at_ms: Date.now() } : s)) : [];
    if (here && this.#layoutUnsaved) await this.#saveLayout(this.#layout);
    const sending = withSaved(withOpen(this.#heldOf(projectId), unsaved), entries);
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
    // One listed only because it runs is saved with the name and model given here.
    if (projectId === this.#projectId && this.#saved.some((t) => t.session_id === sessionId)) return;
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

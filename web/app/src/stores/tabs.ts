// A project's tabs: its saved sessions in their stored order, each a chat or a terminal, and the
// layout the page keeps beside them (which tabs are terminals, the one shown, the one beside it).
// Pure: every change is a new list.
import type { RunningTerminal, StoredLayout, TerminalKind } from '../bridge/terminal-types';
import type { PersistedSession } from '../bridge/types';
import { en } from '../i18n/en';

export type TabKind = 'chat' | TerminalKind;

export interface Layout {
  // Session ids of the tabs that are terminals, with their kind; any other tab is a chat.
  terminals: Record<string, TerminalKind>;
  shown: string | null;
  beside: string | null;
}

export const emptyLayout: Layout = { terminals: {}, shown: null, beside: null };

export interface Tab {
  sessionId: string;
  label: string;
  // What the tab shows now: a chat while a chat runs its conversation.
  kind: TabKind;
  // What the person made it as, which names it.
  made: TabKind;
  cwd: string;
  skipPermissions: boolean;
  // The terminal's type chosen for this tab; null is the pane's own.
  fontSize: number | null;
  fontFamily: string | null;
  lineHeight: number | null;
}

const text = (v: unknown): string | null => (typeof v === 'string' ? v : null);

// The stored layout as the page wrote it; anything it does not recognise reads as no layout.
export function readLayout(v: StoredLayout | null): Layout {
  if (typeof v !== 'object' || v === null || Array.isArray(v)) return emptyLayout;
  const terminals: Record<string, TerminalKind> = {};
  const t: unknown = v.terminals;
  if (typeof t === 'object' && t !== null && !Array.isArray(t))
    for (const [id, kind] of Object.entries(t)) if (kind === 'shell' || kind === 'claude') terminals[id] = kind;
  return { terminals, shown: text(v.shown), beside: text(v.beside) };
}

export function layoutJson(l: Layout): StoredLayout {
  return { terminals: { ...l.terminals }, shown: l.shown, beside: l.beside };
}

// A tab is what runs its conversation now: a chat that took up a terminal's conversation is
// shown as the chat while it runs, and the tab is the terminal's again once it ends.
export function tabsOf(saved: readonly PersistedSession[], layout: Layout, chatRuns: (sessionId: string) => boolean = () => false): Tab[] {
  return saved.map((s) => ({
    sessionId: s.session_id,
    label: s.label,
    kind: chatRuns(s.session_id) ? 'chat' : (layout.terminals[s.session_id] ?? 'chat'),
    made: layout.terminals[s.session_id] ?? 'chat',
    cwd: s.cwd,
    skipPermissions: s.skip_permissions,
    fontSize: s.font_size,
    fontFamily: s.font_family,
    lineHeight: s.line_height,
  }));
}

// What a tab is called: its name, else the session's title, else its kind and its place among
// the tabs of that kind.
export function tabTitle(tabs: readonly Tab[], tab: Tab, title: string | null = null): string {
  if (tab.label.trim()) return tab.label.trim();
  if (title?.trim()) return title.trim();
  if (tab.made === 'chat') return en.chat.unnamedSession(tab.sessionId);
  const n = tabs.filter((t) => t.made === tab.made).findIndex((t) => t.sessionId === tab.sessionId) + 1;
  return tab.made === 'shell' ? en.tabs.terminalN(n) : en.tabs.claudeN(n);
}

export function newTab(sessionId: string, cwd: string, label: string, skipPermissions: boolean, nowMs: number): PersistedSession {
  return {
    session_id: sessionId,
    label,
    cwd,
    skip_permissions: skipPermissions,
    created_at_ms: nowMs,
    font_size: null,
    font_family: null,
    line_height: null,
    notes: null,
    model: null,
  };
}

// The chats the core runs in a project, each as the tab a saved entry would give, so that a tab
// lists what runs whatever the store says (a file set aside, a save the disk refused). `cwd`: the
// folder each terminal runs in, as far as the page knows it; `inProject` whether it is the project's.
export function runningChats(
  terms: Readonly<Record<string, { termId: string; sessionId: string | null; ended: boolean }>>,
  cwd: Readonly<Record<string, string>>,
  inProject: (folder: string) => boolean,
): PersistedSession[] {
  const out: PersistedSession[] = [];
  for (const t of Object.values(terms)) {
    const folder = cwd[t.termId];
    if (t.ended || !t.sessionId || !folder || !inProject(folder)) continue;
    out.push(newTab(t.sessionId, folder, '', false, 0));
  }
  return out;
}

// The terminals the core runs in a project, each as the tab a saved entry would give.
export function runningTerminals(running: readonly RunningTerminal[], inProject: (folder: string) => boolean): PersistedSession[] {
  return running.filter((t) => inProject(t.cwd)).map((t) => newTab(t.tab, t.cwd, '', t.skip_permissions, 0));
}

// The layout with the kind of every running terminal it does not know (a layout set aside, or
// written before the terminal's tab was).
export function withRunning(l: Layout, running: readonly RunningTerminal[]): Layout {
  const missing = running.filter((t) => l.terminals[t.tab] !== t.kind);
  if (missing.length === 0) return l;
  const terminals = { ...l.terminals };
  for (const t of missing) terminals[t.tab] = t.kind;
  return { ...l, terminals };
}

// The saved entry of one tab with a new font size, for an upsert of that tab alone.
export function withFontSize(saved: readonly PersistedSession[], sessionId: string, size: number | null): PersistedSession[] {
  const s = saved.find((x) => x.session_id === sessionId);
  return s ? [{ ...s, font_size: size }] : [];
}

// The saved entry of one tab with the model its conversation runs on now.
export function withModel(saved: readonly PersistedSession[], sessionId: string, model: string): PersistedSession[] {
  const s = saved.find((x) => x.session_id === sessionId);
  return s && s.model !== model ? [{ ...s, model }] : [];
}

export function withTerminal(l: Layout, sessionId: string, kind: TerminalKind): Layout {
  return { ...l, terminals: { ...l.terminals, [sessionId]: kind }, shown: sessionId };
}

// A closed tab leaves the layout; the tab beside it takes its place when it was the one shown.
export function withoutTab(l: Layout, sessionId: string): Layout {
  const { [sessionId]: _gone, ...terminals } = l.terminals;
  const shown = l.shown === sessionId ? l.beside : l.shown;
  const beside = l.beside === sessionId || l.beside === shown ? null : l.beside;
  return { terminals, shown, beside };
}

export function showing(l: Layout, sessionId: string): Layout {
  return { ...l, shown: sessionId, beside: l.beside === sessionId ? l.shown : l.beside };
}

export function besides(l: Layout, sessionId: string | null): Layout {
  return { ...l, beside: sessionId === l.shown ? null : sessionId };
}

// The tab on show: the stored one when it is still a tab, else the first.
export function shownTab(tabs: readonly Tab[], l: Layout): Tab | null {
  return tabs.find((t) => t.sessionId === l.shown) ?? tabs[0] ?? null;
}

export function besideTab(tabs: readonly Tab[], l: Layout, shown: Tab | null): Tab | null {
  const t = tabs.find((x) => x.sessionId === l.beside) ?? null;
  return t && t !== shown ? t : null;
}

// The saved list with `entries` put in: a known session's entry replaced in place, a new one last.
export function withSaved(saved: readonly PersistedSession[], entries: readonly PersistedSession[]): PersistedSession[] {
  const out = [...saved];
  for (const e of entries) {
    const at = out.findIndex((s) => s.session_id === e.session_id);
    if (at < 0) out.push(e);
    else out[at] = e;
  }
  return out;
}

// The saved list and, after it, the tabs open in this launch that the store does not hold.
export function withOpen(saved: readonly PersistedSession[], open: readonly PersistedSession[]): PersistedSession[] {
  const kept = new Set(saved.map((s) => s.session_id));
  return [...saved, ...open.filter((o) => !kept.has(o.session_id))];
}

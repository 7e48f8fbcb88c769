// What the terminal, scrollback and file commands answer, with the keys the app writes.

export type TerminalKind = 'shell' | 'claude';

export interface SpawnResult {
  id: string;
  // The Claude session a Claude terminal runs; null for a shell.
  session_id: string | null;
}

// A terminal the core runs, with the tab it was started for: a Claude terminal's conversation, a
// shell tab's own id.
export interface RunningTerminal {
  id: string;
  kind: TerminalKind;
  tab: string;
  cwd: string;
  skip_permissions: boolean;
}

export interface JsonlStat {
  size_bytes: number;
  mtime_ms: number;
}

// A conflict wrote nothing: the file changed since it was read, or it is gone.
export type FileWriteOutcome = { status: 'written' } | { status: 'conflict'; deleted: boolean };

export interface OpenFile {
  path: string;
}

// The layout file of a project's tabs as the page saved it, handed back unread by the app: null
// when there is none. The page wrote it, so every key may hold anything an older page wrote.
export interface StoredLayout {
  terminals?: Record<string, unknown>;
  shown?: unknown;
  beside?: unknown;
}

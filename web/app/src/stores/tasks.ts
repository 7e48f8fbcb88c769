// A project's task list as the front end and the agents share it: {"tasks": [...]}, each entry an
// object with "id", "text", "status" and maybe "milestone". Entries and keys this page does not
// know are kept as they are. Pure.

export type TaskStatus = 'pending' | 'in_progress' | 'completed';
export const STATUSES: readonly TaskStatus[] = ['pending', 'in_progress', 'completed'];

export interface TaskEntry {
  id: string;
  text: string;
  status: string;
  milestone: string | null;
}

export const EMPTY_TASKS = '{"tasks":[]}';

// The version the app compares: FNV-1a, 64 bits, over the UTF-8 bytes, 16 lower-case hex digits.
export function taskHash(text: string): string {
  let h = 0xcbf29ce484222325n;
  for (const byte of new TextEncoder().encode(text)) {
    h ^= BigInt(byte);
    h = (h * 0x100000001b3n) & 0xffffffffffffffffn;
  }
  return h.toString(16).padStart(16, '0');
}

type Doc = { tasks: Record<string, unknown>[] } & Record<string, unknown>;

function parse(text: string): Doc | string {
  let doc: unknown;
  try {
    doc = JSON.parse(text);
  } catch (e) {
    return `The task list is not JSON: ${(e as Error).message}`;
  }
  if (typeof doc !== 'object' || doc === null || Array.isArray(doc)) return 'The task list is not an object.';
  const tasks = (doc as Record<string, unknown>).tasks ?? [];
  if (!Array.isArray(tasks)) return 'The task list\'s "tasks" is not a list.';
  return { ...(doc as Record<string, unknown>), tasks: tasks.filter((t) => typeof t === 'object' && t !== null && !Array.isArray(t)) };
}

const str = (v: unknown) => (typeof v === 'string' ? v : v == null ? '' : String(v));

export function readTasks(text: string): { entries: TaskEntry[]; error: string | null } {
  const doc = parse(text);
  if (typeof doc === 'string') return { entries: [], error: doc };
  return {
    entries: doc.tasks.map((t) => ({
      id: str(t.id),
      text: str(t.text),
      status: str(t.status) || 'pending',
      milestone: typeof t.milestone === 'string' && t.milestone ? t.milestone : null,
    })),
    error: null,
  };
}

export type TaskEdit =
  | { type: 'add'; id: string; text: string; milestone: string | null }
  | { type: 'status'; id: string; status: TaskStatus }
  | { type: 'remove'; id: string };

// The edit applied to a text: so that after a conflict the same edit goes onto the agents' text.
export function applyTaskEdit(text: string, edit: TaskEdit): string | { error: string } {
  const doc = parse(text);
  if (typeof doc === 'string') return { error: doc };
  let tasks = doc.tasks;
  switch (edit.type) {
    case 'add': {
      const entry: Record<string, unknown> = { id: edit.id, text: edit.text, status: 'pending' };
      if (edit.milestone) entry.milestone = edit.milestone;
      tasks = [...tasks, entry];
      break;
    }
    case 'status':
      tasks = tasks.map((t) => (str(t.id) === edit.id ? { ...t, status: edit.status } : t));
      break;
    case 'remove':
      tasks = tasks.filter((t) => str(t.id) !== edit.id);
      break;
  }
  return JSON.stringify({ ...doc, tasks }, null, 2);
}

// The roadmap: the milestones in the order they first appear, each with its done count.
export function roadmap(entries: readonly TaskEntry[]): { milestone: string; done: number; total: number }[] {
  const out = new Map<string, { milestone: string; done: number; total: number }>();
  for (const t of entries) {
    if (!t.milestone) continue;
    const m = out.get(t.milestone) ?? { milestone: t.milestone, done: 0, total: 0 };
    m.total++;
    if (t.status === 'completed') m.done++;
    out.set(t.milestone, m);
  }
  return [...out.values()];
}

// What the title bar says of a list: null when it cannot be read or holds nothing.
export function taskCount(text: string): { open: number; done: number; total: number } | null {
  const { entries, error } = readTasks(text);
  if (error || entries.length === 0) return null;
  const done = entries.filter((t) => t.status === 'completed').length;
  return { open: entries.length - done, done, total: entries.length };
}

// The second window, which shows one terminal on its own: the entry the page hands the app to
// describe it, that entry read back by the page the window loads, and what each answer of the app
// means for the main window. Pure.
import type { TerminalKind } from '../bridge/terminal-types';

// The app reads `id` and `label`; the rest is this page's own.
export interface Entry {
  id: string;
  label: string;
  projectId: string;
  sessionId: string;
  kind: TerminalKind;
}

// The app refuses a longer entry.
export const ENTRY_MAX_BYTES = 16384;

export function entryJson(e: Entry): string | { error: string } {
  const json = JSON.stringify(e);
  if (new TextEncoder().encode(json).length <= ENTRY_MAX_BYTES) return json;
  // The name is the only part that can grow: cut it, the window's title only.
  const cut = JSON.stringify({ ...e, label: e.label.slice(0, 200) });
  return new TextEncoder().encode(cut).length <= ENTRY_MAX_BYTES ? cut : { error: 'This terminal cannot be described to a window of its own.' };
}

// The page's address in the second window: "?window=secondary&entry=…".
export function readEntry(search: string): Entry | null {
  const q = new URLSearchParams(search);
  if (q.get('window') !== 'secondary') return null;
  let v: unknown;
  try {
    v = JSON.parse(q.get('entry') ?? '');
  } catch {
    return null;
  }
  if (typeof v !== 'object' || v === null) return null;
  const o = v as Record<string, unknown>;
  const str = (k: string) => (typeof o[k] === 'string' ? (o[k] as string) : '');
  if (!str('id')) return null;
  return { id: str('id'), label: str('label'), projectId: str('projectId'), sessionId: str('sessionId'), kind: o.kind === 'claude' ? 'claude' : 'shell' };
}

export const isSecondary = (search: string) => new URLSearchParams(search).get('window') === 'secondary';

// Which terminal the second window shows, as the main window knows it.
export type Held = string | null;

export type SecondaryAction =
  | { type: 'open-answered'; termId: string; answer: string }
  | { type: 'focus-answered'; termId: string; answer: string }
  | { type: 'closed'; termId: string };

export function reduceSecondary(held: Held, a: SecondaryAction): { held: Held; said: string } {
  switch (a.type) {
    case 'open-answered':
      if (a.answer === 'opened' || a.answer === 'focused') return { held: a.termId, said: '' };
      if (a.answer === 'occupied') return { held, said: 'Another terminal has the second window: bring it back first.' };
      if (a.answer === 'cancelled') return { held: held === a.termId ? null : held, said: 'The window was closed while it opened.' };
      return { held, said: `The app answered ${a.answer}.` };
    case 'focus-answered':
      return a.answer === 'gone' && held === a.termId ? { held: null, said: 'Its window is gone: the terminal is back here.' } : { held, said: '' };
    case 'closed':
      return { held: held === a.termId ? null : held, said: '' };
  }
}

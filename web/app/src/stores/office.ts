// Who sits in the office of a project: its open tabs and the live terminals the page opened for
// it, each with what the tracker says it is doing. Pure.
import type { PersistedSession, Project } from '../bridge/types';
import { activityOf, activityWords, termOfSession, type Activity, type SessionsState, type Term } from './sessions';
import { en } from '../i18n/en';

export interface Figure {
  // Stable across updates: the terminal id of a live session, else the tab's session id.
  key: string;
  termId: string | null;
  sessionId: string | null;
  label: string;
  model: string | null;
  activity: Activity;
  words: string;
}

export function within(path: string, folder: string): boolean {
  const f = folder.endsWith('/') ? folder.slice(0, -1) : folder;
  return path === f || path.startsWith(f + '/');
}

function shortId(id: string): string {
  return id.length > 8 ? id.slice(0, 8) : id;
}

// `opened` maps the terminals the page started to their working folder; `nameOf` is the name the
// page knows for a session or terminal with no tab name (its title), an id being the last resort.
export function figuresOf(
  project: Project | null,
  sessions: SessionsState,
  tabs: PersistedSession[],
  opened: Record<string, string>,
  nameOf: (sessionId: string | null, termId: string | null) => string | null = () => null,
  // Conversations whose tab the person closed: their ended chat has left the office with the tab.
  closed: ReadonlySet<string> = new Set(),
): Figure[] {
  if (!project) return [];
  // A conversation sits at one desk: the terminal that runs it, before one that ran it and ended.
  const bySession = new Map<string, Term>();
  for (const t of Object.values(sessions.terms)) if (t.sessionId && !bySession.has(t.sessionId)) bySession.set(t.sessionId, termOfSession(sessions.terms, t.sessionId)!);
  const out: Figure[] = [];
  const seated = new Set<string>();
  for (const tab of tabs) {
    if (!within(tab.cwd, project.path)) continue;
    const term = bySession.get(tab.session_id);
    const label = tab.label || nameOf(tab.session_id, term?.termId ?? null) || en.chat.unnamedSession(tab.session_id);
    if (term) {
      seated.add(term.termId);
      out.push({ key: term.termId, termId: term.termId, sessionId: tab.session_id, label, model: term.model ?? tab.model,
        activity: activityOf(term), words: activityWords(term) });
    } else {
      out.push({ key: tab.session_id, termId: null, sessionId: tab.session_id, label, model: tab.model,
        activity: 'dead', words: en.office.counted.dead });
    }
  }
  for (const [termId, cwd] of Object.entries(opened)) {
    const term = sessions.terms[termId];
    if (!term || seated.has(termId) || !within(cwd, project.path)) continue;
    if (term.ended && term.sessionId && closed.has(term.sessionId)) continue;
    if (term.sessionId && bySession.get(term.sessionId) !== term) continue;
    out.push({ key: termId, termId, sessionId: term.sessionId, label: nameOf(term.sessionId, termId) || en.chat.unnamedChat(shortId(termId)), model: term.model,
      activity: activityOf(term), words: activityWords(term) });
  }
  return out;
}

// How many figures stand in each state, for the office's one-line summary.
export function tally(figures: Figure[]): Partial<Record<Activity, number>> {
  const out: Partial<Record<Activity, number>> = {};
  for (const f of figures) out[f.activity] = (out[f.activity] ?? 0) + 1;
  return out;
}

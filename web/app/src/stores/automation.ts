// Schedules, workflows and variables as their commands answer them, and the words the views use.
// Pure.
import type { Cadence, Schedule } from '../bridge/workspace-types';

// A record that came back from a command takes the place of the one with its id, or joins the end.
export function upsert<T>(list: readonly T[], item: T, id: (t: T) => string): T[] {
  const at = list.findIndex((x) => id(x) === id(item));
  if (at < 0) return [...list, item];
  const out = [...list];
  out[at] = item;
  return out;
}

export function cadenceWords(c: Cadence): string {
  if (c.kind === 'once') return `once, at ${new Date(c.at_ms).toLocaleString()}`;
  const s = c.every_seconds;
  if (s > 0 && s % 86400 === 0) return `every ${s / 86400} day${s === 86400 ? '' : 's'}`;
  if (s > 0 && s % 3600 === 0) return `every ${s / 3600} hour${s === 3600 ? '' : 's'}`;
  if (s > 0 && s % 60 === 0) return `every ${s / 60} minute${s === 60 ? '' : 's'}`;
  return `every ${s} second${s === 1 ? '' : 's'}`;
}

export function scheduleWords(s: Schedule): string {
  const last = s.last_run_ms === null ? 'never ran' : `last ran ${new Date(s.last_run_ms).toLocaleString()}`;
  const next = s.paused ? 'paused' : `next ${new Date(s.next_run_ms).toLocaleString()}`;
  return `${cadenceWords(s.cadence)} · ${last} · ${next}`;
}

export type Unit = 'seconds' | 'minutes' | 'hours' | 'days';
const SECONDS: Record<Unit, number> = { seconds: 1, minutes: 60, hours: 3600, days: 86400 };

// The cadence a form gives: a count of units, or a local date and time ("2026-12-28T17:30").
export function cadenceOf(form: { kind: 'interval'; every: number; unit: Unit } | { kind: 'once'; at: string }): Cadence | string {
  if (form.kind === 'interval') {
    if (!Number.isInteger(form.every) || form.every < 0) return 'The interval is a whole number.';
    const every_seconds = form.every * SECONDS[form.unit];
    // Shorter, a schedule floods its session with prompts; the core refuses it too.
    if (every_seconds < 60) return 'A schedule runs at most once a minute: give an interval of one minute or more.';
    return { kind: 'interval', every_seconds };
  }
  const at = new Date(form.at).getTime();
  if (!form.at || Number.isNaN(at) || at < 0) return 'Pick a date and time.';
  return { kind: 'once', at_ms: at };
}

// Tags as the person types them: split at commas, trimmed, none empty, each once.
export function tagsOf(typed: string): string[] {
  return [...new Set(typed.split(',').map((t) => t.trim()).filter(Boolean))];
}

export type CadenceForm = { kind: 'interval'; every: number; unit: Unit } | { kind: 'once'; at: string };

// The form a stored cadence is changed in: an interval in its largest whole unit, a time as the
// local date and time the form's field shows.
export function cadenceForm(c: Cadence): CadenceForm {
  if (c.kind === 'interval') {
    const s = c.every_seconds;
    const unit = (['days', 'hours', 'minutes'] as const).find((u) => s > 0 && s % SECONDS[u] === 0) ?? 'seconds';
    return { kind: 'interval', every: s / SECONDS[unit], unit };
  }
  const d = new Date(c.at_ms);
  const two = (n: number) => String(n).padStart(2, '0');
  return { kind: 'once', at: `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}T${two(d.getHours())}:${two(d.getMinutes())}` };
}

export interface SessionChoice {
  sessionId: string;
  name: string;
  // Open now: a schedule's prompt reaches it. A closed one's schedule is skipped until it opens.
  open: boolean;
}

// The sessions of the project a prompt can go to, by name: its chat and Claude terminal tabs in
// their order, then chats running in it that have no tab yet. A shell takes no prompt.
export function sessionChoices(
  tabs: readonly { sessionId: string; kind: string }[],
  nameOf: (sessionId: string) => string,
  running: readonly string[],
  // Every session with a live child, whichever project the page thinks it is in.
  live: readonly string[] = running,
): SessionChoice[] {
  const out = new Map<string, string>();
  for (const t of tabs) if (t.kind !== 'shell') out.set(t.sessionId, nameOf(t.sessionId));
  for (const sid of running) if (!out.has(sid)) out.set(sid, nameOf(sid));
  // The open ones first: those a schedule can run in now.
  const all = [...out].map(([sessionId, name]) => ({ sessionId, name, open: live.includes(sessionId) }));
  return [...all.filter((c) => c.open), ...all.filter((c) => !c.open)];
}

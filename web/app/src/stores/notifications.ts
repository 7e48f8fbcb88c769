// The in-window list of notifications: those the file holds, read back at start, and those the
// app sends as they come. Newest first, each once. Pure.
import type { Notification } from '../bridge/types';

export const KEPT = 200;

export type NotificationsAction = { type: 'recent'; list: Notification[] } | { type: 'live'; one: Notification };

const same = (a: Notification, b: Notification) =>
  a.ts_ms === b.ts_ms && a.title === b.title && a.body === b.body && a.source === b.source && a.kind === b.kind;

// A line of the file reaches the window twice: read back from the file, and as its live event.
export function reduceNotifications(list: readonly Notification[], a: NotificationsAction): Notification[] {
  const incoming = a.type === 'live' ? [a.one] : [...a.list].reverse();
  const out = [...list];
  for (const n of incoming) if (!out.some((m) => same(m, n))) out.push(n);
  return out.sort((x, y) => y.ts_ms - x.ts_ms).slice(0, KEPT);
}

// A notification shown as it arrived, with how many times the same one came while shown.
export interface Fresh {
  note: Notification;
  times: number;
}

export const FRESH_SHOWN = 3;

const alike = (a: Notification, b: Notification) => a.title === b.title && a.body === b.body && a.source === b.source && a.kind === b.kind;

// The newest notifications shown: one that says again what one shown says is counted there, and
// moves to the end as the newest.
export function freshWith(list: readonly Fresh[], n: Notification): Fresh[] {
  const same = list.find((f) => alike(f.note, n));
  const rest = same ? list.filter((f) => f !== same) : list;
  return [...rest, { note: n, times: (same?.times ?? 0) + 1 }].slice(-FRESH_SHOWN);
}

// The language a notification is written in, which its banner's own words follow: the app's
// modules speak English, save the screen capture, the turn queue and the agents features.
export function spokenIn(n: Pick<Notification, 'source'>): 'fr' | 'en' {
  const s = n.source;
  return s === 'capture' || s.startsWith('queue:') || s.startsWith('agents_') ? 'fr' : 'en';
}

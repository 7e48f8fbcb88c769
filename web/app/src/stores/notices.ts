// What the person is told, as a list: a failure is said once however often it happens again, and
// it leaves when it is over (the same command answered since, or the time it was true for ended).
// Pure: every change is a new list.

export interface Notice {
  id: number;
  words: string;
  command: string;
  // How many times it happened while shown.
  times: number;
  // When it stops being true, for a notice no answer ends; null when an answer or a person does.
  untilMs: number | null;
}

export type NoticesAction =
  | { type: 'said'; id: number; command: string; words: string; untilMs: number | null }
  | { type: 'answered'; command: string }
  | { type: 'dismissed'; id: number }
  | { type: 'tick'; nowMs: number };

export function reduceNotices(list: readonly Notice[], a: NoticesAction): readonly Notice[] {
  switch (a.type) {
    case 'said': {
      const same = list.find((n) => n.command === a.command && n.words === a.words);
      if (!same) return [...list, { id: a.id, command: a.command, words: a.words, times: 1, untilMs: a.untilMs }];
      return list.map((n) => (n === same ? { ...n, times: n.times + 1, untilMs: a.untilMs } : n));
    }
    case 'answered':
      return list.some((n) => n.command === a.command) ? list.filter((n) => n.command !== a.command) : list;
    case 'dismissed':
      return list.filter((n) => n.id !== a.id);
    case 'tick':
      return list.some((n) => n.untilMs !== null && n.untilMs <= a.nowMs) ? list.filter((n) => n.untilMs === null || n.untilMs > a.nowMs) : list;
  }
}

// The next time a notice leaves by itself, if any.
export function nextExpiry(list: readonly Notice[]): number | null {
  let next: number | null = null;
  for (const n of list) if (n.untilMs !== null && (next === null || n.untilMs < next)) next = n.untilMs;
  return next;
}

// What the person is told, as a list: a failure is said once however often it happens again, and
// it leaves when it is over (the same command answered since, or the time it was true for ended).
// A notice belongs to the view it was said in, the only one that shows it; one of no view (what
// did not read at the start, an account at its limit) is shown above every view.
// Pure: every change is a new list.

export interface Notice {
  id: number;
  words: string;
  // The command that first said it, and every command that said the same words since.
  command: string;
  commands: readonly string[];
  // How many times it happened while shown.
  times: number;
  // When it stops being true, for a notice no answer ends; null when an answer or a person does.
  untilMs: number | null;
  // The view it was said in (`placeOf`), or null for one of no view.
  place: string | null;
  // Said by news no answer makes untrue (a store set aside): it stays until dismissed, even when a
  // command that failed with the same words answers later.
  kept: boolean;
}

export type NoticesAction =
  | { type: 'said'; id: number; command: string; words: string; untilMs: number | null; place?: string | null; kept?: boolean }
  | { type: 'answered'; command: string }
  | { type: 'dismissed'; id: number }
  | { type: 'tick'; nowMs: number };

// A view on show, as the place of what it says: the view and what it shows (which chat, which agent).
export function placeOf(route: { view: string; params: Record<string, string> } | null): string | null {
  if (!route) return null;
  const keys = Object.keys(route.params).sort();
  return [route.view, ...keys.map((k) => `${k}=${route.params[k]}`)].join(' ');
}

// The notices shown above the view at `place`.
export function noticesAt(list: readonly Notice[], place: string | null): readonly Notice[] {
  return list.every((n) => n.place === null || n.place === place) ? list : list.filter((n) => n.place === null || n.place === place);
}

export function reduceNotices(list: readonly Notice[], a: NoticesAction): readonly Notice[] {
  switch (a.type) {
    case 'said': {
      // The same words in the same place are one notice, whichever command said them; words
      // shown above every view are not said again in one of them.
      const place = a.place ?? null;
      if (place !== null && list.some((n) => n.place === null && n.words === a.words)) return list;
      if (place === null && list.some((n) => n.place !== null && n.words === a.words))
        list = list.filter((n) => n.place === null || n.words !== a.words);
      const same = list.find((n) => n.place === place && n.words === a.words);
      const kept = a.kept ?? false;
      if (!same) return [...list, { id: a.id, command: a.command, commands: [a.command], words: a.words, times: 1, untilMs: a.untilMs, place, kept }];
      const commands = same.commands.includes(a.command) ? same.commands : [...same.commands, a.command];
      // News that stays true (a store set aside) told by each of its readers happened once.
      const times = same.kept || kept ? same.times : same.times + 1;
      return list.map((n) => (n === same ? { ...n, commands, times, untilMs: a.untilMs, kept: n.kept || kept } : n));
    }
    case 'answered': {
      const ends = (n: Notice) => !n.kept && n.commands.includes(a.command);
      return list.some(ends) ? list.filter((n) => !ends(n)) : list;
    }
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

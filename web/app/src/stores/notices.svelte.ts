// What the person is told: every failed command in words, and what the page did about it. A
// failure is said once, and leaves when the same command next answers.
import { call, on, onAnswered, reloadedAfterCrash } from '../bridge/client';
import { en } from '../i18n/en';
import { CommandError, toCommandError } from '../bridge/errors';
import { nextExpiry, noticesAt, reduceNotices, type Notice, type NoticesAction } from './notices';

export type { Notice };

class Notices {
  #list = $state.raw<readonly Notice[]>([]);
  get list() { return this.#list; }
  // The view on show: what is said now belongs to it.
  #place = $state<string | null>(null);
  get place() { return this.#place; }
  #next = 1;
  #timer: ReturnType<typeof setTimeout> | null = null;

  // The notices of the view on show, and those of no view.
  get shown(): readonly Notice[] {
    return noticesAt(this.#list, this.#place);
  }

  // The person went to another view.
  showing(place: string | null): void {
    this.#place = place;
  }

  #apply(a: NoticesAction): void {
    const next = reduceNotices(this.#list, a);
    if (next === this.#list) return;
    this.#list = next;
    this.#wake();
  }

  // A notice whose news is true until a time (an account at its limit until its reset) leaves
  // then. It belongs to the view on show, unless it is `global`: true whatever the person looks at.
  push(command: string, words: string, untilMs: number | null = null, global = false): void {
    this.#apply({ type: 'said', id: this.#next++, command, words, untilMs, place: global ? null : this.#place });
  }

  // What stays true until the person dismisses it, above every view.
  #keep(command: string, words: string): void {
    this.#apply({ type: 'said', id: this.#next++, command, words, untilMs: null, place: null, kept: true });
  }

  answered(command: string): void {
    if (this.#list.length > 0) this.#apply({ type: 'answered', command });
  }

  // What did not read when the app started (a store set aside, where its bytes are kept): shown
  // until the person dismisses it, since no later answer makes it untrue.
  async loadStartup(): Promise<void> {
    const told = await orSaid('startup_notices', () => call('startup_notices'));
    for (const words of told ?? []) this.#keep('startup_notices', words);
    if (await reloadedAfterCrash()) this.push('plugin:window|reloaded', en.common.reloadedAfterCrash, null, true);
  }

  // A store set aside while the page runs, whichever reader met it: told as one that did not
  // read at the start is.
  listen(): void {
    on('store_set_aside', (e) => this.#keep('store_set_aside', e.words));
  }

  // One told at the start or set aside since is told at every launch until dismissed here.
  dismiss(id: number): void {
    const n = this.#list.find((x) => x.id === id);
    this.#apply({ type: 'dismissed', id });
    if (n?.kept) call('dismiss_startup_notice', { words: n.words }).catch((e) => failed('dismiss_startup_notice', e));
  }

  #wake(): void {
    if (this.#timer) clearTimeout(this.#timer);
    this.#timer = null;
    const at = nextExpiry(this.#list);
    if (at !== null) this.#timer = setTimeout(() => this.#apply({ type: 'tick', nowMs: Date.now() }), Math.max(0, at - Date.now()));
  }
}

export const notices = new Notices();
onAnswered((command) => notices.answered(command));

// What a caller knows about the failed call, so that a machine code can be acted on.
export interface ErrorContext {
  termId?: string;
  requestId?: string;
}

type Handler = (e: CommandError, context: ErrorContext) => void;
// Several stores act on one kind (a dead session ends the figure and the chat alike): each is
// called, none replaces another.
const handlers = new Map<NonNullable<CommandError['handling']>, Set<Handler>>();

// A store registers what it does for a kind of error (a dead session, a gone permission ask…).
export function onHandling(handling: NonNullable<CommandError['handling']>, handler: Handler): () => void {
  let set = handlers.get(handling);
  if (!set) handlers.set(handling, (set = new Set()));
  set.add(handler);
  return () => set.delete(handler);
}

// The answer of `run`, or null once its failure is said.
export async function orSaid<T>(command: string, run: () => Promise<T>): Promise<T | null> {
  try {
    return await run();
  } catch (e) {
    failed(command, e);
    return null;
  }
}

// Never swallowed: the words are always shown, and a known code is acted on too.
export function failed(command: string, reason: unknown, context: ErrorContext = {}): CommandError {
  const e = failedInPlace(command, reason, context);
  notices.push(e.command, e.words);
  return e;
}

// A failure its view tells where it happened, beside what it concerns: its code is still acted
// on, and the bar does not say it a second time.
export function failedInPlace(command: string, reason: unknown, context: ErrorContext = {}): CommandError {
  const e = toCommandError(command, reason);
  if (e.handling) for (const handler of handlers.get(e.handling) ?? []) handler(e, context);
  return e;
}

// What the person is told: every failed command in words, and what the page did about it.
import { CommandError, toCommandError } from '../bridge/errors';

export interface Notice {
  id: number;
  words: string;
  command: string;
}

class Notices {
  list = $state.raw<Notice[]>([]);
  #next = 1;

  push(command: string, words: string): void {
    this.list = [...this.list, { id: this.#next++, words, command }];
  }

  dismiss(id: number): void {
    this.list = this.list.filter((n) => n.id !== id);
  }
}

export const notices = new Notices();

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

// Never swallowed: the words are always shown, and a known code is acted on too.
export function failed(command: string, reason: unknown, context: ErrorContext = {}): CommandError {
  const e = toCommandError(command, reason);
  if (e.handling) for (const handler of handlers.get(e.handling) ?? []) handler(e, context);
  notices.push(e.command, e.words);
  return e;
}

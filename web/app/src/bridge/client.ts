// The one client of the window's command bridge: typed calls of the declared commands and typed
// listening to the declared events. Nothing else in the page touches the bridge.
import { commands, type AnswerOf, type ArgsOf, type CommandName } from './commands';
import { toCommandError } from './errors';
import type { EventName, Events } from './events';

export interface Bridge {
  invoke(cmd: string, args?: unknown): Promise<unknown>;
  listen(event: string, handler: (e: { event: string; payload: unknown }) => unknown): Promise<() => void>;
}

declare global {
  interface Window {
    __KESTRUNE__?: Bridge & { claim?(): Bridge | null };
  }
}

let bridge: Bridge | undefined;

// Tests hand in a bridge of their own; the window's is claimed on first use, which the page makes
// before it draws anything: kept here, it is out of reach of any frame the page shows.
export function useBridge(b: Bridge | undefined): void {
  bridge = b;
}

function current(): Bridge {
  if (!bridge && typeof window !== 'undefined') bridge = window.__KESTRUNE__?.claim?.() ?? undefined;
  if (!bridge) throw new Error('The page is not in the Kestrune Agent window: it has no command bridge.');
  return bridge;
}

let answered: ((name: CommandName) => void) | undefined;

// Told of each command that answered (not failed), so that what its failure said can leave.
export function onAnswered(f: (name: CommandName) => void): void {
  answered = f;
}

type Rest<N extends CommandName> = Record<never, never> extends ArgsOf<N> ? [args?: ArgsOf<N>] : [args: ArgsOf<N>];

// Sends only the keys the command declares: a stray key never reaches the app.
export async function call<N extends CommandName>(name: N, ...rest: Rest<N>): Promise<AnswerOf<N>> {
  const given = (rest[0] ?? {}) as Record<string, unknown>;
  const sent: Record<string, unknown> = {};
  for (const key of Object.keys(commands[name].args)) if (given[key] !== undefined) sent[key] = given[key];
  let answer: AnswerOf<N>;
  try {
    answer = (await current().invoke(name, sent)) as AnswerOf<N>;
  } catch (reason) {
    throw toCommandError(name, reason);
  }
  answered?.(name);
  return answer;
}

// Whether the window reloaded this page after its web process ended (a crash, an out-of-memory
// kill): the shell's own answer, true once. A shell that knows no such call answers no.
export async function reloadedAfterCrash(): Promise<boolean> {
  try {
    return (await current().invoke('plugin:window|reloaded', {})) === true;
  } catch {
    return false;
  }
}

// The window shell's own process plugin, beside the app's table: the app ends (with `code`), or
// ends and starts again.
export async function endApp(how: { restart: true } | { restart: false; code?: number }): Promise<void> {
  const name = how.restart ? 'plugin:process|restart' : 'plugin:process|exit';
  try {
    await current().invoke(name, how.restart ? {} : { code: how.code ?? 0 });
  } catch (reason) {
    throw toCommandError(name, reason);
  }
}

export function on<E extends EventName>(event: E, handler: (payload: Events[E]) => void): () => void {
  return listenTo(event, (payload) => {
    handler(payload);
    return undefined;
  });
}

// For a handler that takes some of its events later (a terminal writing its output): the promise
// it answers for one holds the window's next scripts for this page until it settles (a few
// seconds at most), so that their producer goes at the handler's pace. Any other answer is taken
// at once.
export function onPaced<E extends EventName>(event: E, handler: (payload: Events[E]) => Promise<void> | undefined): () => void {
  return listenTo(event, handler);
}

function listenTo<E extends EventName>(event: E, handler: (payload: Events[E]) => Promise<void> | undefined): () => void {
  let stop: (() => void) | undefined;
  let stopped = false;
  void current()
    .listen(event, (e) => handler(e.payload as Events[E]))
    .then((unlisten) => {
      if (stopped) unlisten();
      else stop = unlisten;
    });
  return () => {
    stopped = true;
    stop?.();
  };
}

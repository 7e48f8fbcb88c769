// The declared events against the app's sources: each name the page listens to is one the app
// sends, each one the app sends is declared with the one store that takes it, and no other file
// of the page listens to it.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { takers } from '../src/bridge/events';

const appSrc = process.env.KESTRUNE_APP_SRC;

function files(dir: string, ext: RegExp): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return files(path, ext);
    return ext.test(name) ? [path] : [];
  });
}

// The keys of the `Events` interface, as written in its file.
function declared(): string[] {
  const text = readFileSync(join(__dirname, '../src/bridge/events.ts'), 'utf8');
  const body = text.slice(text.indexOf('export interface Events {'), text.indexOf('\n}', text.indexOf('export interface Events {')));
  return [...body.matchAll(/^ {2}'?([\w-]+)'?:/gm)].map((m) => m[1]!);
}

// What the app sends to its windows: the name given to an emit or send call, or to the constant
// such a call is given. A call handed anything else (a name forwarded by a helper) is listed, so
// that a new way of sending fails here instead of going unseen.
function emitted(sources: string[]): { names: string[]; unread: string[] } {
  const names = new Set<string>();
  const unread: string[] = [];
  for (const text of sources) {
    for (const m of text.matchAll(/\b(?:emit|send)\("([\w-]+)"/g)) names.add(m[1]!);
    for (const m of text.matchAll(/\b\w*EVENT\s*=\s*"([\w-]+)"/g)) names.add(m[1]!);
    for (const m of text.matchAll(/\.emit\(\s*([^",]+?)\s*,/g))
      if (!/^(?:\w+::)*[A-Z_]*EVENT$/.test(m[1]!) && m[1] !== 'event') unread.push(m[1]!);
  }
  return { names: [...names].sort(), unread };
}

describe.skipIf(!appSrc)('the declared events', () => {
  const sent = appSrc ? emitted(files(appSrc, /\.(cpp|hpp)$/).map((f) => readFileSync(f, 'utf8'))) : { names: [], unread: [] };

  it('are each sent by the app', () => {
    const names = declared();
    expect(names.length).toBeGreaterThan(25);
    const all = files(appSrc!, /\.(cpp|hpp)$/).map((f) => readFileSync(f, 'utf8')).join('\n');
    expect(names.filter((n) => !all.includes(`"${n}"`))).toEqual([]);
  });

  it('are every event the app sends, each with its store', () => {
    expect(sent.unread).toEqual([]);
    expect(sent.names.length).toBeGreaterThan(25);
    expect(Object.keys(takers).sort()).toEqual(sent.names);
    expect(declared().sort()).toEqual(sent.names);
  });
});

it('reads the names of every way the app sends an event', () => {
  const got = emitted([
    'shell.emit("pty_data", shell::ALL_WINDOWS, x);',
    'inline constexpr std::string_view CLOSED_EVENT = "secondary_window_closed";',
    'send("agents_link", json{});',
    'shell_.emit(link::agent_files::DROPPED_EVENT, label, p);',
    'window.emit(event, shell::ALL_WINDOWS, p);',
    'shell.emit(name_of(kind), shell::ALL_WINDOWS, p);',
  ]);
  expect(got).toEqual({ names: ['agents_link', 'pty_data', 'secondary_window_closed'], unread: ['name_of(kind)'] });
});

// Each event is heard in its store's file and nowhere else: views and other stores read that store.
it('leaves each event to its one store', () => {
  const root = join(__dirname, '../src');
  const heard: Record<string, string[]> = {};
  for (const f of files(root, /\.(ts|svelte)$/)) {
    const rel = f.slice(root.length + 1);
    for (const m of readFileSync(f, 'utf8').matchAll(/\bon(?:Paced)?\(\s*'([\w-]+)'/g)) (heard[m[1]!] ??= []).push(rel);
  }
  const wrong = Object.entries(heard).flatMap(([event, where]) =>
    where.filter((w) => w !== takers[event as keyof typeof takers]).map((w) => `${event} in ${w}`),
  );
  expect(wrong).toEqual([]);
  for (const [event, store] of Object.entries(takers))
    if (!(event in heard)) throw new Error(`${event} is heard by no store (${store})`);
});

// A pane drawn again, for whatever reason (a view left and come back to, a tab, a reload), is
// drawn from the core: the tab's terminal is asked for each time, and the pane takes the core's
// replay as such, then only what came after it.
import { afterEach, expect, it } from 'vitest';
import { useBridge } from '../src/bridge/client';
import { tabs } from '../src/stores/tabs.svelte';
import { terminals } from '../src/stores/terminals.svelte';

type Handler = (e: { event: string; payload: unknown }) => unknown;
const handlers = new Map<string, Handler[]>();
const emit = (event: string, payload: unknown) => {
  for (const h of handlers.get(event) ?? []) h({ event, payload });
};
const sent: { cmd: string; args: unknown }[] = [];

useBridge({
  invoke: async (cmd, args) => {
    sent.push({ cmd, args });
    if (cmd === 'load_sessions') return [{ session_id: 's1', label: '', cwd: '/w', skip_permissions: false, font_size: null, font_family: null, line_height: null }];
    if (cmd === 'load_layout') return { terminals: { s1: 'shell' } };
    if (cmd === 'spawn_terminal') return { id: 'term-1', session_id: null };
    return null;
  },
  listen: async (event, handler) => {
    handlers.set(event, [...(handlers.get(event) ?? []), handler]);
    return () => undefined;
  },
});
terminals.listen();

afterEach(() => {
  sent.length = 0;
});

it('asks the core for the tab\'s terminal each time a pane draws it', async () => {
  await tabs.load('p1');
  const [tab] = tabs.list;
  expect(await tabs.ensureLive(tab!, 80, 24, 5024)).toBe('term-1');
  expect(await tabs.ensureLive(tab!, 100, 30, 5030)).toBe('term-1');
  const spawns = sent.filter((s) => s.cmd === 'spawn_terminal').map((s) => s.args);
  expect(spawns).toEqual([
    expect.objectContaining({ resumeSessionId: 's1', projectId: 'p1', scrollback: 5024 }),
    expect.objectContaining({ resumeSessionId: 's1', projectId: 'p1', scrollback: 5030 }),
  ]);
});

it('hands a pane the replay, flagged, then what came after it', () => {
  const got: [string, boolean][] = [];
  const sink = (data: string, replay: boolean) => {
    got.push([data, replay]);
    return undefined;
  };
  emit('pty_data', { id: 't9', data: 'a' });
  emit('pty_data', { id: 't9', data: 'ab', replay: true });
  emit('pty_data', { id: 't9', data: 'c' });
  let detach = terminals.attach('t9', sink);
  emit('pty_data', { id: 't9', data: 'd' });
  expect(got).toEqual([
    ['ab', true],
    ['c', false],
    ['d', false],
  ]);
  // Left, then drawn again: the new replay holds what came while no pane drew it.
  detach();
  got.length = 0;
  emit('pty_data', { id: 't9', data: 'e' });
  emit('pty_data', { id: 't9', data: 'abcde', replay: true });
  detach = terminals.attach('t9', sink);
  expect(got).toEqual([['abcde', true]]);
  detach();
  expect(sent.some((s) => s.cmd === 'save_terminal_scrollback')).toBe(false);
});

it('drops only what the terminal answers to a replay, never the person\'s keys', async () => {
  const { Replays, isAnswer } = await import('../src/lib/terminal-replay');
  for (const answer of ['\x1b[?1;2c', '\x1b[>0;276;0c', '\x1b[12;40R', '\x1b[0n', '\x1b]11;rgb:ffff/ffff/ffff\x1b\\', '\x1b[?2004;2$y'])
    expect(isAnswer(answer), JSON.stringify(answer)).toBe(true);
  for (const key of ['a', '\r', '\x1b[A', '\x1bOB', '\x1b[15~', '\x1b', '\x03'])
    expect(isAnswer(key), JSON.stringify(key)).toBe(false);
  const replays = new Replays();
  let parsed = () => {};
  const drawn = replays.draw({ write: (_data, done) => (parsed = done) }, 'asked\x1b[c');
  expect(replays.passes('\x1b[?1;2c')).toBe(false);
  expect(replays.passes('x')).toBe(true);
  parsed();
  await drawn;
  expect(replays.passes('\x1b[?1;2c')).toBe(true);
});

it('lets answers through again once live output after a replay is parsed, though the replay never said so', async () => {
  const { Replays } = await import('../src/lib/terminal-replay');
  const replays = new Replays();
  const written: (() => void)[] = [];
  const term = { write: (_data: string, done: () => void) => void written.push(done) };
  void replays.draw(term, 'asked\x1b[c');
  let live = 0;
  replays.live(term, 'next', () => live++);
  // A replay written after the live chunk is still being drawn when that chunk is parsed.
  void replays.draw(term, 'again\x1b[c');
  expect(replays.passes('\x1b[?1;2c')).toBe(false);
  written[1]!();
  expect(live).toBe(1);
  expect(replays.passes('\x1b[?1;2c')).toBe(false);
  replays.live(term, 'more', () => live++);
  written[3]!();
  expect(replays.passes('\x1b[?1;2c')).toBe(true);
});

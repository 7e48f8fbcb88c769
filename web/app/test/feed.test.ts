import { describe, expect, it, vi } from 'vitest';
import { Feed, feedStart, FLOOD_BATCH, FLOOD_PACE_MS, FLOOD_WRITE, reduceFeed, type FeedAction, type FeedState } from '../src/stores/feed';

// Runs actions from a state; the writes they ask for, in order.
function run(from: FeedState, actions: FeedAction[], cap?: number): { state: FeedState; writes: string[] } {
  let state = from;
  const writes: string[] = [];
  for (const a of actions) {
    const r = reduceFeed(state, a, cap);
    state = r.state;
    if (r.write !== null) writes.push(r.write);
  }
  return { state, writes };
}

const data = (d: string): FeedAction => ({ type: 'data', data: d });

describe('a terminal pane feed', () => {
  it.each([
    ['shown and idle: a chunk goes at once', true, [data('a')], ['a']],
    ['shown: chunks that come during a write go together once it is taken', true,
      [data('a'), data('b'), data('c'), { type: 'written' }, data('d')], ['a', 'bc']],
    ['hidden: nothing is written', false, [data('a'), data('b'), { type: 'written' }], []],
    ['hidden, then shown: what was held goes as one write', false, [data('a'), data('b'), { type: 'shown' }, data('c')], ['ab']],
    ['shown, then hidden during a write: the rest is held', true,
      [data('a'), data('b'), { type: 'hidden' }, { type: 'written' }, data('c')], ['a']],
    ['hidden: a flush writes what is held, before anything reads the terminal', false,
      [data('a'), data('b'), { type: 'flush' }, data('c')], ['ab']],
    ['shown during a write: a flush does not wait for it', true, [data('a'), data('b'), { type: 'flush' }], ['a', 'b']],
    ['nothing held: a flush writes nothing', false, [{ type: 'flush' }], []],
  ] as [string, boolean, FeedAction[], string[]][])('%s', (_name, shown, actions, writes) => {
    expect(run(feedStart(shown), actions).writes).toEqual(writes);
  });

  it('keeps every character in order whatever the pane does', () => {
    const actions: FeedAction[] = [];
    let sent = '';
    for (let i = 0; i < 200; i++) {
      const d = `<${i}>`;
      sent += d;
      actions.push(data(d));
      if (i % 7 === 0) actions.push({ type: i % 14 === 0 ? 'hidden' : 'shown' });
      if (i % 5 === 0) actions.push({ type: 'written' });
    }
    actions.push({ type: 'shown' }, { type: 'flush' });
    const { state, writes } = run(feedStart(false), actions);
    expect(writes.join('')).toBe(sent);
    expect(state.waiting).toBe('');
  });

  const flood = 'f'.repeat(FLOOD_WRITE);
  const rest = 'r'.repeat(FLOOD_BATCH - 1);
  it.each([
    ['after a flood write, what comes next waits while it is short of a batch', [data(flood), { type: 'written' }, data('a'), data('b')], [flood]],
    ['after a flood write, a batch goes once it is whole', [data(flood), { type: 'written' }, data(rest), data('x')], [flood, rest + 'x']],
    ['after a flood write, the pace lets what waits go', [data(flood), { type: 'written' }, data('a'), { type: 'paced' }], [flood, 'a']],
    ['a pace during a write lets what waits go once the write is taken', [data(flood), data('a'), { type: 'paced' }, { type: 'written' }], [flood, 'a']],
    ['a short write ends the flood', [data(flood), { type: 'written' }, data('a'), { type: 'paced' }, { type: 'written' }, data('b')], [flood, 'a', 'b']],
    ['a read does not wait for the pace', [data(flood), { type: 'written' }, data('a'), { type: 'flush' }], [flood, 'a']],
  ] as [string, FeedAction[], string[]][])('%s', (_name, actions, writes) => {
    expect(run(feedStart(true), actions).writes).toEqual(writes);
  });

  it('lets a shown pane gather past the hidden cap while its terminal parses', () => {
    const { writes, state } = run(feedStart(true), [data('1'), data('12345'), data('678')], 6);
    expect(writes).toEqual(['1']);
    expect(state.waiting).toBe('12345678');
  });

  it('writes what a hidden pane holds past its cap, and holds again after', () => {
    const { writes, state } = run(feedStart(false), [data('12345'), data('678'), data('9')], 6);
    expect(writes).toEqual(['12345678']);
    expect(state.waiting).toBe('9');
  });
});

// A terminal that takes writes when told to.
function fakeTerminal() {
  const written: string[] = [];
  const pending: (() => void)[] = [];
  return {
    written,
    write: (d: string, taken: () => void) => {
      written.push(d);
      pending.push(taken);
    },
    takeOne: () => pending.shift()?.(),
    pending: () => pending.length,
  };
}

const settled = async (p: Promise<void> | undefined): Promise<boolean> => {
  if (!p) return true;
  let done = false;
  void p.then(() => (done = true));
  await new Promise((r) => setTimeout(r, 0));
  return done;
};

describe('the feed of a pane', () => {
  it('tells a chunk taken once the terminal has parsed the write that carried it', async () => {
    const t = fakeTerminal();
    const f = new Feed(t.write, true);
    const a = f.put('a');
    const b = f.put('b');
    expect(t.written).toEqual(['a']);
    expect(await settled(a)).toBe(false);
    t.takeOne();
    expect(await settled(a)).toBe(true);
    expect(t.written).toEqual(['a', 'b']);
    expect(await settled(b)).toBe(false);
    t.takeOne();
    expect(await settled(b)).toBe(true);
  });

  it('takes a hidden pane chunk at once, and flushes it to the terminal before a read', async () => {
    const t = fakeTerminal();
    const f = new Feed(t.write, false);
    expect(f.put('held')).toBeUndefined();
    expect(t.written).toEqual([]);
    const read = f.flush();
    expect(t.written).toEqual(['held']);
    expect(await settled(read)).toBe(false);
    t.takeOne();
    expect(await settled(read)).toBe(true);
  });

  it('lets a flush settle during a stream once what came before it is taken', async () => {
    const t = fakeTerminal();
    const f = new Feed(t.write, true);
    void f.put('a');
    void f.put('b');
    const read = f.flush();
    void f.put('c');
    t.takeOne();
    t.takeOne();
    expect(await settled(read)).toBe(true);
    expect(t.written).toEqual(['a', 'b', 'c']);
  });

  it('writes what waits in a flood once the pace has passed', async () => {
    vi.useFakeTimers();
    try {
      const t = fakeTerminal();
      const f = new Feed(t.write, true);
      void f.put('f'.repeat(FLOOD_WRITE));
      t.takeOne();
      const late = f.put('prompt$ ');
      expect(t.written.length).toBe(1);
      vi.advanceTimersByTime(FLOOD_PACE_MS - 1);
      expect(t.written.length).toBe(1);
      vi.advanceTimersByTime(1);
      expect(t.written.at(-1)).toBe('prompt$ ');
      t.takeOne();
      await vi.runAllTimersAsync();
      expect(await late).toBeUndefined();
    } finally {
      vi.useRealTimers();
    }
  });

  it('takes a flood chunk at once while the next write gathers, and holds it once FLOOD_BATCH waits', async () => {
    const t = fakeTerminal();
    const f = new Feed(t.write, true);
    void f.put('f'.repeat(FLOOD_WRITE));
    // The terminal still parses the flood's write: what comes gathers, and the window may send more.
    expect(f.put('a'.repeat(1024))).toBeUndefined();
    const past = f.put('b'.repeat(FLOOD_BATCH));
    expect(await settled(past)).toBe(false);
    t.takeOne();
    expect(t.written).toEqual(['f'.repeat(FLOOD_WRITE), 'a'.repeat(1024) + 'b'.repeat(FLOOD_BATCH)]);
    expect(await settled(past)).toBe(false);
    t.takeOne();
    expect(await settled(past)).toBe(true);
    f.dispose();
  });

  it('releases every waiter when the terminal goes', async () => {
    const t = fakeTerminal();
    const f = new Feed(t.write, true);
    const a = f.put('a');
    const b = f.put('b');
    const read = f.flush();
    f.dispose();
    expect([await settled(a), await settled(b), await settled(read)]).toEqual([true, true, true]);
    expect(f.put('late')).toBeUndefined();
    t.takeOne();
    expect(t.written).toEqual(['a', 'b']);
  });
});

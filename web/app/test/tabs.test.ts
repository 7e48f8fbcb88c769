import { describe, expect, it } from 'vitest';
import type { PersistedSession } from '../src/bridge/types';
import { cellsFor } from '../src/lib/terminal-look';
import { withSaved, withFontSize, withModel, besides, besideTab, emptyLayout, layoutJson, newTab, readLayout, runningChats, runningTerminals, showing, shownTab, tabsOf, tabTitle, withOpen, withRunning, withTerminal, withoutTab } from '../src/stores/tabs';

const saved = (id: string, label = ''): PersistedSession => newTab(id, '/p', label, false, 1);

describe('tabs', () => {
  it('reads a layout it wrote, and anything else as none', () => {
    const l = { terminals: { a: 'shell' as const, b: 'claude' as const }, shown: 'a', beside: 'b' };
    expect(readLayout(layoutJson(l))).toEqual(l);
    for (const v of [null, 3, 'x', [], { terminals: [] }]) expect(readLayout(v as never)).toEqual(emptyLayout);
    expect(readLayout({ terminals: { a: 'vim', b: 'shell' }, shown: 4 })).toEqual({ terminals: { b: 'shell' }, shown: null, beside: null });
  });

  it('keeps the saved order and reads tabs the layout does not name as chats', () => {
    const list = tabsOf([saved('c'), saved('s'), saved('k')], withTerminal(withTerminal(emptyLayout, 's', 'shell'), 'k', 'claude'));
    expect(list.map((t) => [t.sessionId, t.kind])).toEqual([['c', 'chat'], ['s', 'shell'], ['k', 'claude']]);
  });

  it('names a tab by its name, else by its kind and place', () => {
    const layout = withTerminal(withTerminal(emptyLayout, 's1', 'shell'), 's2', 'shell');
    const list = tabsOf([saved('abcdef123456'), saved('s1'), saved('s2', '  build  ')], layout);
    expect(list.map((t) => tabTitle(list, t))).toEqual(['Session abcdef12', 'Terminal 1', 'build']);
    // A session's title names an unnamed tab; a name the person gave still wins.
    expect(list.map((t) => tabTitle(list, t, 'Fix the parser'))).toEqual(['Fix the parser', 'Fix the parser', 'build']);
    expect(tabTitle(list, list[0]!, '  ')).toBe('Session abcdef12');
  });

  it('puts saved entries in: a known one in its place, a new one last', () => {
    const list = withSaved([saved('a'), saved('b')], [saved('b', 'named'), saved('c')]);
    expect(list.map((t) => [t.session_id, t.label])).toEqual([['a', ''], ['b', 'named'], ['c', '']]);
  });

  it('shows the tab beside in place of a closed one, and never a tab beside itself', () => {
    const l = besides(showing(withTerminal(withTerminal(emptyLayout, 'a', 'shell'), 'b', 'shell'), 'a'), 'b');
    expect(l).toMatchObject({ shown: 'a', beside: 'b' });
    expect(withoutTab(l, 'a')).toEqual({ terminals: { b: 'shell' }, shown: 'b', beside: null });
    expect(withoutTab(l, 'b')).toMatchObject({ shown: 'a', beside: null });
    expect(showing(l, 'b')).toMatchObject({ shown: 'b', beside: 'a' });
    expect(besides(l, 'a').beside).toBeNull();
  });

  it('changes the font size of one saved tab alone, for an upsert', () => {
    expect(withFontSize([saved('a'), saved('b')], 'b', 16)).toEqual([{ ...saved('b'), font_size: 16 }]);
    expect(withFontSize([saved('a')], 'gone', 16)).toEqual([]);
    // A switched model is saved on its tab once, so that a resume takes it up.
    expect(withModel([saved('a'), saved('b')], 'b', 'opus')).toEqual([{ ...saved('b'), model: 'opus' }]);
    expect(withModel([{ ...saved('b'), model: 'opus' }], 'b', 'opus')).toEqual([]);
  });

  it('falls back to the first tab when the stored one is gone', () => {
    const list = tabsOf([saved('x'), saved('y')], emptyLayout);
    const l = { ...emptyLayout, shown: 'gone', beside: 'y' };
    expect(shownTab(list, l)?.sessionId).toBe('x');
    expect(besideTab(list, l, shownTab(list, l))?.sessionId).toBe('y');
    expect(shownTab([], l)).toBeNull();
  });
});

describe('the chats the core runs', () => {
  it('are tabs of the project they run in, saved or not, once each', () => {
    const term = (termId: string, sessionId: string | null, ended = false) => ({ termId, sessionId, ended });
    const terms = { a: term('a', 's-a'), b: term('b', 's-b'), c: term('c', 's-c', true), d: term('d', null), e: term('e', 's-e'), f: term('f', 's-f') };
    const cwd = { a: '/p', b: '/p/sub', c: '/p', d: '/p', e: '/q' };
    const running = runningChats(terms, cwd, (folder) => folder === '/p' || folder.startsWith('/p/'));
    expect(running.map((s) => [s.session_id, s.cwd])).toEqual([['s-a', '/p'], ['s-b', '/p/sub']]);
    const saved = [newTab('s-b', '/p/sub', 'Nommé', false, 1)];
    expect(tabsOf(withOpen(saved, running), emptyLayout).map((t) => [t.sessionId, t.label, t.kind])).toEqual([
      ['s-b', 'Nommé', 'chat'],
      ['s-a', '', 'chat'],
    ]);
  });
});

describe('a tab and what runs it', () => {
  // A chat that takes up an ended Claude terminal's conversation is shown in that tab as the chat:
  // it is no terminal to start, and once the chat ends the tab is the terminal's again.
  it('is a chat while a chat runs its conversation, and of its own kind otherwise', () => {
    const layout = withTerminal(withTerminal(emptyLayout, 'k', 'claude'), 's', 'shell');
    const kinds = (runs: string[]) => tabsOf([saved('k'), saved('s'), saved('c')], layout, (id) => runs.includes(id)).map((t) => t.kind);
    expect(kinds(['k'])).toEqual(['chat', 'shell', 'chat']);
    // It keeps the name it was made with.
    const list = tabsOf([saved('k'), saved('s')], layout, (id) => id === 'k');
    expect(tabTitle(list, list[0]!)).toBe('Claude terminal 1');
    expect(kinds([])).toEqual(['claude', 'shell', 'chat']);
    expect(layout.terminals).toEqual({ k: 'claude', s: 'shell' });
  });

  it('lists every terminal the core runs in the project, of its kind, whatever the store says', () => {
    const run = (id: string, kind: 'shell' | 'claude', tab: string, cwd: string) => ({ id, kind, tab, cwd, skip_permissions: kind === 'claude' });
    const running = [run('t1', 'shell', 'sh-1', '/p'), run('t2', 'claude', 'k-1', '/p/sub'), run('t3', 'shell', 'sh-9', '/q')];
    const mine = runningTerminals(running, (f) => f === '/p' || f.startsWith('/p/'));
    expect(mine.map((s) => [s.session_id, s.cwd, s.skip_permissions])).toEqual([['sh-1', '/p', false], ['k-1', '/p/sub', true]]);
    const layout = withRunning(emptyLayout, running.slice(0, 2));
    expect(tabsOf(mine, layout).map((t) => [t.sessionId, t.kind])).toEqual([['sh-1', 'shell'], ['k-1', 'claude']]);
    // A layout that knows them is the same layout.
    expect(withRunning(layout, running.slice(0, 2))).toBe(layout);
  });
});

describe('a new terminal', () => {
  it('starts at the size of the pane it will be drawn in', () => {
    expect(cellsFor(1214, 600, { w: 8, h: 17 })).toEqual({ cols: 150, rows: 35 });
    expect(cellsFor(0, 0, { w: 8, h: 17 })).toEqual({ cols: 80, rows: 24 });
    expect(cellsFor(100, 40, { w: 8, h: 17 })).toEqual({ cols: 20, rows: 5 });
  });
});

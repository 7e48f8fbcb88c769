// The look the settings ask for, the title bar's task count, where the board's buttons type,
// and the second window's entry and answers.
import { describe, expect, it } from 'vitest';
import { boardTargets } from '../src/stores/board';
import { changes, FIELDS, formOf } from '../src/stores/config';
import { defaultDisplay, displayOf, isDark } from '../src/stores/display';
import { ENTRY_MAX_BYTES, entryJson, readEntry, reduceSecondary, type Entry } from '../src/stores/secondary';
import type { Tab } from '../src/stores/tabs';
import { taskCount } from '../src/stores/tasks';
import type { GlobalConfig } from '../src/bridge/workspace-types';

describe('display settings', () => {
  it.each([
    [{ theme_id: 'dark', box_style: 'square' }, 'dark', 'square'],
    [{ theme_id: ' light ', box_style: 'soft' }, 'light', 'soft'],
    // Values this page does not know, and unset keys, read as the defaults.
    [{ theme_id: 'solarized', box_style: 'ROUNDED' }, 'system', 'rounded'],
    [{ theme_id: null, box_style: null }, 'system', 'rounded'],
    [{}, 'system', 'rounded'],
  ])('%j gives the theme %s and the boxes %s', (c, theme, box) => {
    const d = displayOf(c as Partial<GlobalConfig>);
    expect([d.theme, d.box]).toEqual([theme, box]);
  });

  it('takes the terminals type and refuses sizes xterm.js cannot draw', () => {
    expect(displayOf({ terminal_font_size: 15, terminal_font_family: ' Fira Code ', terminal_line_height: 1.2 })).toMatchObject({ fontSize: 15, fontFamily: 'Fira Code', lineHeight: 1.2 });
    expect(displayOf({ terminal_font_size: 0, terminal_font_family: '   ', terminal_line_height: 0.5 })).toMatchObject({ fontSize: null, fontFamily: null, lineHeight: null });
    expect(displayOf(null)).toEqual(defaultDisplay);
  });

  it.each([
    ['system', true, true],
    ['system', false, false],
    ['light', true, false],
    ['dark', false, true],
  ] as const)('theme %s with a dark desktop %s is dark: %s', (theme, system, dark) => {
    expect(isDark(theme, system)).toBe(dark);
  });

  it('offers the theme and the box style as choices and sends the one picked', () => {
    const theme = FIELDS.find((f) => f.key === 'theme_id')!;
    expect(theme.kind).toBe('choice');
    expect(theme.choices).toEqual(['system', 'light', 'dark']);
    const blank = Object.fromEntries(FIELDS.map((f) => [f.key, null])) as unknown as GlobalConfig;
    const form = formOf({ ...blank, box_style: 'rounded' });
    form.theme_id = 'dark';
    form.box_style = '';
    expect(changes({ ...blank, box_style: 'rounded' }, form)).toEqual({ theme_id: 'dark', box_style: null });
  });
});

describe('the title bar task count', () => {
  it.each([
    ['{"tasks":[]}', null],
    ['not json', null],
    [JSON.stringify({ tasks: [{ id: 'a', status: 'completed' }, { id: 'b', status: 'in_progress' }, { id: 'c' }] }), { open: 2, done: 1, total: 3 }],
  ])('%s counts %j', (text, count) => {
    expect(taskCount(text)).toEqual(count);
  });
});

describe("the board's buttons", () => {
  const tab = (sessionId: string, kind: Tab['kind'], label = ''): Tab => ({ sessionId, label, kind, made: kind, cwd: '/p', skipPermissions: false, fontSize: null, fontFamily: null, lineHeight: null });
  const tabs = [tab('s-chat', 'chat', 'Planning'), tab('s-shell', 'shell'), tab('s-claude', 'claude', 'Coder'), tab('s-old', 'chat')];

  it('offers the Claude sessions running now, chats and Claude terminals, never a shell', () => {
    const got = boardTargets(
      tabs,
      (t) => t.label || t.sessionId,
      (sid) => ({ 's-chat': 'term-1' })[sid] ?? null,
      (sid) => ({ 's-claude': 'term-2', 's-shell': 'term-3' })[sid] ?? null,
    );
    expect(got).toEqual([
      { via: 'chat', sessionId: 's-chat', termId: 'term-1', title: 'Planning' },
      { via: 'terminal', sessionId: 's-claude', termId: 'term-2', title: 'Coder' },
    ]);
  });

  it('offers a chat opened since the page loaded that has no tab yet, once', () => {
    const got = boardTargets(
      tabs,
      (t) => t.label || t.sessionId,
      (sid) => ({ 's-chat': 'term-1' })[sid] ?? null,
      () => null,
      [{ termId: 'term-1', title: 'Planning' }, { termId: 'term-9', title: 'Fresh' }],
    );
    expect(got).toEqual([
      { via: 'chat', sessionId: 's-chat', termId: 'term-1', title: 'Planning' },
      { via: 'chat', sessionId: 'term:term-9', termId: 'term-9', title: 'Fresh' },
    ]);
  });
});

describe('the second window', () => {
  const entry: Entry = { id: 'term-a', label: 'Builds', projectId: 'p1', sessionId: 's1', kind: 'shell' };

  it('hands the app an entry it reads back from the window address', () => {
    const json = entryJson(entry);
    expect(typeof json).toBe('string');
    const search = `?${new URLSearchParams({ window: 'secondary', entry: json as string })}`;
    expect(readEntry(search)).toEqual(entry);
  });

  it.each([
    ['', 'the main window'],
    ['?window=secondary&entry=%7B', 'an entry that is not JSON'],
    ['?window=secondary&entry=%7B%22id%22%3A3%7D', 'an id that is not text'],
    ['?window=other&entry=%7B%22id%22%3A%22t%22%7D', 'another window'],
  ])('reads no entry from %j (%s)', (search) => {
    expect(readEntry(search)).toBeNull();
  });

  it('keeps the entry within what the app accepts by cutting a long name', () => {
    const json = entryJson({ ...entry, label: 'é'.repeat(ENTRY_MAX_BYTES) });
    expect(typeof json).toBe('string');
    expect(new TextEncoder().encode(json as string).length).toBeLessThanOrEqual(ENTRY_MAX_BYTES);
    expect(JSON.parse(json as string).id).toBe('term-a');
  });

  it.each([
    [null, { type: 'open-answered', termId: 'a', answer: 'opened' }, 'a', false],
    ['a', { type: 'open-answered', termId: 'a', answer: 'focused' }, 'a', false],
    ['a', { type: 'open-answered', termId: 'b', answer: 'occupied' }, 'a', true],
    ['a', { type: 'open-answered', termId: 'a', answer: 'cancelled' }, null, true],
    ['a', { type: 'focus-answered', termId: 'a', answer: 'gone' }, null, true],
    ['a', { type: 'focus-answered', termId: 'a', answer: 'focused' }, 'a', false],
    ['a', { type: 'closed', termId: 'a' }, null, false],
    // The end of another terminal's window leaves this one where it is.
    ['a', { type: 'closed', termId: 'b' }, 'a', false],
  ] as const)('held %j, then %j: held %j, something said %s', (held, action, after, says) => {
    const r = reduceSecondary(held, action);
    expect(r.held).toBe(after);
    expect(r.said !== '').toBe(says);
  });
});

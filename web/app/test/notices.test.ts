// A failed command is always told to the person, and every store that acts on its code is called.
import { describe, expect, it } from 'vitest';
import { call, useBridge } from '../src/bridge/client';
import { nextExpiry, noticesAt, placeOf, reduceNotices } from '../src/stores/notices';
import { freshWith, spokenIn } from '../src/stores/notifications';
import { chats } from '../src/stores/chat.svelte';
import { failed, notices, onHandling } from '../src/stores/notices.svelte';

it('tells the words and calls every handler of the code, until one stops', () => {
  const heard: string[] = [];
  const stopChat = onHandling('session-dead', (e, { termId }) => heard.push(`chat ${e.code} ${termId}`));
  onHandling('session-dead', (_e, { termId }) => heard.push(`office ${termId}`));
  onHandling('permission-gone', () => heard.push('permission'));

  failed('chat_send_user_text', 'SESSION_DEAD: no chat session t1', { termId: 't1' });
  expect(heard).toEqual(['chat SESSION_DEAD t1', 'office t1']);
  expect(notices.list.at(-1)).toMatchObject({
    command: 'chat_send_user_text',
    words: 'This session has ended. Start it again to go on. (no chat session t1)',
  });

  stopChat();
  failed('chat_kill', 'SESSION_DEAD: gone', { termId: 't2' });
  failed('add_project', 'cannot canonicalize /nope: No such file or directory');
  expect(heard).toEqual(['chat SESSION_DEAD t1', 'office t1', 'office t2']);
  expect(notices.list.at(-1)?.words).toBe('cannot canonicalize /nope: No such file or directory');
});

describe('the notices told', () => {
  const said = (id: number, command: string, words: string, untilMs: number | null = null) =>
    ({ type: 'said', id, command, words, untilMs }) as const;

  // The failed reader's words come before the page has a view (a reload) as well as in one.
  it.each(['tabs', null])('says words shown above every view once, and leaves them there when a command that failed with them (in view %s) answers', (view) => {
    const kept = 'sessions.json cannot be read (x); its bytes are kept in /k';
    const inView = (id: number) => ({ type: 'said', id, command: 'load_sessions', words: kept, untilMs: null, place: view }) as const;
    const above = (id: number) => ({ type: 'said', id, command: 'store_set_aside', words: kept, untilMs: null, place: null, kept: true }) as const;
    // Told at the start too, by the page's read of what did not read: one news, said once.
    const atStart = (id: number) => ({ type: 'said', id, command: 'startup_notices', words: kept, untilMs: null, place: null, kept: true }) as const;
    for (const order of [[inView(1), above(2), atStart(3)], [above(1), inView(2), atStart(3)], [atStart(1), above(2), inView(3)]]) {
      let list = order.reduce((l, a) => reduceNotices(l, a), [] as ReturnType<typeof reduceNotices>);
      expect(list.map((n) => [n.words, n.place, n.times])).toEqual([[kept, null, 1]]);
      list = reduceNotices(list, { type: 'answered', command: 'load_sessions' });
      expect(list.map((n) => n.words)).toEqual([kept]);
      expect(reduceNotices(list, { type: 'dismissed', id: list[0]!.id })).toEqual([]);
    }
  });

  it('says a failure once however often it comes, and counts it', () => {
    let list = reduceNotices([], said(1, 'save_layout', 'disk full'));
    list = reduceNotices(list, said(2, 'save_layout', 'disk full'));
    list = reduceNotices(list, said(3, 'save_layout', 'read-only file system'));
    list = reduceNotices(list, said(4, 'save_layout', 'disk full'));
    expect(list.map((n) => [n.id, n.words, n.times])).toEqual([[1, 'disk full', 3], [3, 'read-only file system', 1]]);
  });

  it.each([
    ['the same command answered', { type: 'answered', command: 'load_sessions' } as const, ['list_dir']],
    ['another command answered', { type: 'answered', command: 'pty_write' } as const, ['load_sessions', 'list_dir']],
    ['a dismissal', { type: 'dismissed', id: 1 } as const, ['list_dir']],
  ])('leaves after %s', (_what, action, left) => {
    const list = [said(1, 'load_sessions', 'gone'), said(2, 'list_dir', 'denied')].reduce(reduceNotices, []);
    expect(reduceNotices(list, action).map((n) => n.command)).toEqual(left);
  });

  it('counts the same words said by another command as one notice, which leaves when either answers', () => {
    let list = [said(1, 'chat_send_user_text', 'This session has ended.'), said(2, 'chat_send_user_with_attachments', 'This session has ended.')].reduce(reduceNotices, []);
    expect(list.map((n) => [n.id, n.times, n.commands])).toEqual([[1, 2, ['chat_send_user_text', 'chat_send_user_with_attachments']]]);
    expect(reduceNotices(list, { type: 'answered', command: 'chat_send_user_with_attachments' })).toEqual([]);
    list = reduceNotices(list, said(3, 'chat_send_user_text', 'This session has ended.'));
    expect(list.map((n) => n.times)).toEqual([3]);
  });

  it('belongs to the view it was said in; one of no view is shown above every view', () => {
    const chatA = placeOf({ view: 'chat', params: { termId: 'a' } });
    const chatB = placeOf({ view: 'chat', params: { termId: 'b' } });
    const projects = placeOf({ view: 'projects', params: {} });
    expect(new Set([chatA, chatB, projects]).size).toBe(3);
    const list = [
      { ...said(1, 'chat_switch_model', 'refused'), place: chatA },
      { ...said(2, 'add_project', 'cannot canonicalize /nope'), place: projects },
      { ...said(3, 'startup_notices', 'a store set aside'), place: null },
      // The same words in another chat are that chat's own.
      { ...said(4, 'chat_switch_model', 'refused'), place: chatB },
    ].reduce(reduceNotices, []);
    const ids = (place: string | null) => noticesAt(list, place).map((n) => n.id);
    expect([ids(chatA), ids(chatB), ids(projects), ids(placeOf({ view: 'office', params: {} })), ids(null)]).toEqual([[1, 3], [3, 4], [2, 3], [3], [3]]);
  });

  it('leaves by itself when what it told stops being true', () => {
    const list = [said(1, 'account_exhausted', 'limit', 5000), said(2, 'files_dropped', 'nothing here', 9000), said(3, 'x', 'y')].reduce(reduceNotices, []);
    expect(nextExpiry(list)).toBe(5000);
    expect(reduceNotices(list, { type: 'tick', nowMs: 4999 })).toBe(list);
    expect(reduceNotices(list, { type: 'tick', nowMs: 5000 }).map((n) => n.id)).toEqual([2, 3]);
    expect(nextExpiry(reduceNotices(list, { type: 'tick', nowMs: 9000 }))).toBeNull();
  });

  it('leaves once the failed command answers through the client', async () => {
    useBridge({ invoke: async () => null, listen: async () => () => undefined });
    failed('remove_session', 'no such tab');
    expect(notices.list.some((n) => n.command === 'remove_session')).toBe(true);
    await call('remove_session', { projectId: 'p', sessionId: 's', keepName: false });
    expect(notices.list.some((n) => n.command === 'remove_session')).toBe(false);
    useBridge(undefined);
  });
});

it('says a message that was not sent once, under it, and still acts on its code', async () => {
  const ended: string[] = [];
  const stop = onHandling('session-dead', (_e, { termId }) => ended.push(termId ?? ''));
  useBridge({ invoke: async () => Promise.reject('SESSION_DEAD: no chat session t9'), listen: async () => () => undefined });
  const before = notices.list.length;
  expect(await chats.send('t9', 'hello', [])).toBe(false);
  await new Promise((r) => setTimeout(r, 0));
  const rows = chats.current.t9?.rows ?? [];
  expect(rows.map((r) => ('text' in r ? r.text : ''))).toEqual([
    'hello',
    'The message above was not sent: This session has ended. Start it again to go on. (no chat session t9)',
  ]);
  expect(notices.list.length).toBe(before);
  expect(ended).toEqual(['t9']);

  // A prompt a button sent from another view is told where the person is, too.
  expect(await chats.sendPrompt('t9', 'again')).toBe('This session has ended. Start it again to go on. (no chat session t9)');
  expect(notices.list.at(-1)?.command).toBe('chat_send_user_text');
  stop();
  useBridge(undefined);
});

describe('the notifications shown as they arrive', () => {
  const note = (title: string, ts: number, body = 'done') => ({ ts_ms: ts, title, body, source: 'mcp', kind: 'info' }) as const;

  it('count one that comes again instead of stacking it, and keep the three newest', () => {
    let fresh = freshWith([], note('Build', 1));
    fresh = freshWith(fresh, note('Tests', 2));
    fresh = freshWith(fresh, note('Build', 3));
    expect(fresh.map((f) => [f.note.title, f.note.ts_ms, f.times])).toEqual([['Tests', 2, 1], ['Build', 3, 2]]);
    for (const [i, t] of ['A', 'B', 'C'].entries()) fresh = freshWith(fresh, note(t, 10 + i));
    expect(fresh.map((f) => f.note.title)).toEqual(['A', 'B', 'C']);
    expect(freshWith(fresh, note('C', 20, 'failed')).map((f) => [f.note.title, f.times])).toEqual([['B', 1], ['C', 1], ['C', 1]]);
  });
});

describe('the language of a notification', () => {
  it.each([
    ['schedule:matin', 'en'],
    ['cli_update', 'en'],
    ['mcp', 'en'],
    ['webview', 'en'],
    ['capture', 'fr'],
    ['queue:t1', 'fr'],
    ['agents_skills_synced', 'fr'],
  ] as const)('%s speaks %s', (source, lang) => {
    expect(spokenIn({ source })).toBe(lang);
  });
});

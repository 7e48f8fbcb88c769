// A failed command is always told to the person, and every store that acts on its code is called.
import { describe, expect, it } from 'vitest';
import { call, useBridge } from '../src/bridge/client';
import { nextExpiry, reduceNotices } from '../src/stores/notices';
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

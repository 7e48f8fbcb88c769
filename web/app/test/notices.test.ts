// A failed command is always told to the person, and every store that acts on its code is called.
import { expect, it } from 'vitest';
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

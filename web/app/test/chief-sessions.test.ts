// A session the Chief asks the page to open is always answered, with the token it came with.
import { afterEach, beforeEach, expect, it } from 'vitest';
import { useBridge, type Bridge } from '../src/bridge/client';
import { projects } from '../src/stores/projects.svelte';
import { openForChief } from '../src/stores/chief.svelte';

function fake(answer: (cmd: string, args: Record<string, unknown>) => unknown) {
  const sent: { cmd: string; args: Record<string, unknown> }[] = [];
  const bridge: Bridge = {
    invoke: async (cmd, args) => {
      sent.push({ cmd, args: args as Record<string, unknown> });
      return answer(cmd, args as Record<string, unknown>);
    },
    listen: async () => () => undefined,
  };
  useBridge(bridge);
  return sent;
}

beforeEach(() => {
  (globalThis as { location?: { hash: string } }).location = { hash: '' };
  projects.dispatch({ type: 'loaded', file: { projects: [{ id: 'p1', path: '/work/p1', name: 'P1', last_opened_unix_ms: 0 }], active_project_id: null } });
});
afterEach(() => useBridge(undefined));

const answers = (sent: { cmd: string; args: Record<string, unknown> }[]) => sent.filter((s) => s.cmd === 'chief_session_opened').map((s) => s.args);

it.each([
  ['a known project', 'p1', null, [{ token: 'tk', ok: true }]],
  ['an unknown project', 'p9', null, [{ token: 'tk', ok: false, error: 'projet p9 introuvable dans la fenêtre' }]],
  ['a first message the chat refuses', 'p1', 'SESSION_DEAD: gone', [{ token: 'tk', ok: false, error: 'This session has ended. Start it again to go on. (gone)' }]],
])('%s is answered once, with its token', async (_name, project, refusal, expected) => {
  const sent = fake((cmd) => {
    if (cmd === 'chat_spawn') return { term_id: 't1', session_id: null, resumed: false };
    if (cmd === 'chat_send_user_text' && refusal) throw refusal;
    return null;
  });
  await openForChief({ token: 'tk', project_id: project, text: 'bonjour' });
  expect(answers(sent)).toEqual(expected);
  if (project === 'p1') expect(sent.find((s) => s.cmd === 'chat_send_user_text')?.args).toEqual({ termId: 't1', text: 'bonjour' });
});

it('answers a failed opening too', async () => {
  const sent = fake((cmd) => {
    if (cmd === 'chat_spawn') throw 'claude introuvable';
    return null;
  });
  await openForChief({ token: 'tk2', project_id: 'p1', text: 'x' });
  expect(answers(sent)).toEqual([{ token: 'tk2', ok: false, error: 'session non ouverte' }]);
});

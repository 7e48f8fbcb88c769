import { afterEach, describe, expect, it } from 'vitest';
import { call, on, onPaced, useBridge, type Bridge } from '../src/bridge/client';
import { CommandError, machineCode, toCommandError } from '../src/bridge/errors';

function fake(answer: (cmd: string, args: unknown) => Promise<unknown>) {
  const sent: { cmd: string; args: unknown }[] = [];
  const listeners = new Map<string, (e: { event: string; payload: unknown }) => unknown>();
  const bridge: Bridge = {
    invoke: (cmd, args) => {
      sent.push({ cmd, args });
      return answer(cmd, args);
    },
    listen: async (event, handler) => {
      listeners.set(event, handler);
      return () => listeners.delete(event);
    },
  };
  return { bridge, sent, listeners };
}

afterEach(() => useBridge(undefined));

describe('call', () => {
  it('sends the declared keys only, and answers what the app answered', async () => {
    const f = fake(async () => ({ ok: true }));
    useBridge(f.bridge);
    const stray = { id: 'abc', extra: 1 } as unknown as { id: string };
    await expect(call('switch_project', stray)).resolves.toEqual({ ok: true });
    expect(f.sent).toEqual([{ cmd: 'switch_project', args: { id: 'abc' } }]);
  });

  it('leaves an absent optional key out', async () => {
    const f = fake(async () => null);
    useBridge(f.bridge);
    await call('notify_user', { title: 't' });
    expect(f.sent[0]!.args).toEqual({ title: 't' });
  });

  it('turns an error text into an error with its machine code', async () => {
    useBridge(fake(async () => Promise.reject('SESSION_DEAD: no chat session t1')).bridge);
    const e = await call('chat_send_user_text', { termId: 't1', text: 'hi' }).catch((x: unknown) => x);
    expect(e).toBeInstanceOf(CommandError);
    expect((e as CommandError).code).toBe('SESSION_DEAD');
    expect((e as CommandError).handling).toBe('session-dead');
    expect((e as CommandError).words).toBe('This session has ended. Start it again to go on. (no chat session t1)');
  });
});

describe('machine codes', () => {
  it.each([
    ['SESSION_DEAD: claude exited (code 1)', 'SESSION_DEAD'],
    ['PERMISSION_GONE: request r1 is gone', 'PERMISSION_GONE'],
    ['CODEX_MISSING: codex not found', 'CODEX_MISSING'],
    ['GROK_BUSY: a turn is running', 'GROK_BUSY'],
    ['config_unreadable: line 3', 'config_unreadable'],
    ['no chat session t1', null],
    ['cannot canonicalize /x: No such file or directory', null],
    ['session_dead: lower case is not the code', null],
    [': empty head', null],
  ])('%s', (text, code) => {
    expect(machineCode(text)).toBe(code);
  });

  it('shows an error without a code in its own words', () => {
    const e = toCommandError('add_project', 'cannot canonicalize /nope: No such file or directory');
    expect(e.handling).toBeNull();
    expect(e.words).toBe('cannot canonicalize /nope: No such file or directory');
  });

  it('says a provider mismatch in one language', () => {
    const e = toCommandError(
      'chat_switch_model',
      'PROVIDER_MISMATCH: gpt-test runs on the Codex CLI, and this conversation runs on Grok ou Codex. Changing provider needs a new session — the CLIs do not share conversations.',
    );
    expect(e.words).toContain('this conversation runs on Grok or Codex.');
    expect(e.words).not.toContain(' ou ');
  });

  it('keeps a script fault as words too', () => {
    expect(toCommandError('list_projects', new TypeError('boom')).words).toBe('boom');
  });
});

describe('on', () => {
  it('hands the payload to the handler until stopped', async () => {
    const f = fake(async () => null);
    useBridge(f.bridge);
    const got: string[] = [];
    const stop = on('project_switched', (id) => got.push(id));
    await Promise.resolve();
    f.listeners.get('project_switched')!({ event: 'project_switched', payload: 'p1' });
    stop();
    expect(got).toEqual(['p1']);
    expect(f.listeners.has('project_switched')).toBe(false);
  });

  // What a handler answers holds the window's next scripts only for a paced one: an async handler
  // that awaits a reply (which comes behind those scripts) must not hold them.
  it('gives the window the promise of a paced handler only', async () => {
    const f = fake(async () => null);
    useBridge(f.bridge);
    const later = Promise.resolve();
    on('pty_data', async () => undefined);
    await Promise.resolve();
    expect(f.listeners.get('pty_data')!({ event: 'pty_data', payload: { id: 't', data: 'x' } })).toBeUndefined();
    onPaced('pty_data', ({ data }) => (data === 'late' ? later : undefined));
    await Promise.resolve();
    const paced = f.listeners.get('pty_data')!;
    expect(paced({ event: 'pty_data', payload: { id: 't', data: 'late' } })).toBe(later);
    expect(paced({ event: 'pty_data', payload: { id: 't', data: 'now' } })).toBeUndefined();
  });
});

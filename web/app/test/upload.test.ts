// Files dropped on the window reach an agent's inbox: each path claimed once from the app, read back
// by ranges and sent on in the upload's pieces; a file that cannot go says why, in the words given.
import { afterEach, describe, expect, it } from 'vitest';
import { useBridge, type Bridge } from '../src/bridge/client';
import { CHUNK, sendDropped } from '../src/stores/upload';

interface Sent {
  cmd: string;
  args: Record<string, unknown>;
}

// Files by token, as the app would read them; `fail` makes one command answer an error instead.
function fake(files: Record<string, string>, claims: unknown[], fail: (s: Sent) => string | { status: number; body: unknown } | null = () => null) {
  const sent: Sent[] = [];
  const bridge: Bridge = {
    invoke: async (cmd, raw) => {
      const s = { cmd, args: raw as Record<string, unknown> };
      sent.push(s);
      const refusal = fail(s);
      if (typeof refusal === 'string') throw refusal;
      if (refusal) return refusal;
      if (cmd === 'agents_file_claim_drop') return claims;
      if (cmd === 'agents_file_read_range') {
        const { token, offset, len } = s.args as { token: string; offset: number; len: number };
        return btoa((files[token] ?? '').slice(offset, offset + len));
      }
      const body = s.args.body as { name: string; last: boolean };
      return { status: 200, body: body.last ? { path: `inbox/${body.name}` } : {} };
    },
    listen: async () => () => undefined,
  };
  useBridge(bridge);
  return sent;
}

const uploads = (sent: Sent[]) => sent.filter((s) => s.cmd === 'agents_api').map((s) => s.args.body as Record<string, unknown>);

afterEach(() => useBridge(undefined));

describe('a drop sent to an agent', () => {
  it('claims every path at once, reads each claimed file by ranges and sends its bytes whole, in order', async () => {
    const big = Array.from({ length: 2 * CHUNK + 5 }, (_, i) => String.fromCharCode(i % 251)).join('');
    const sent = fake({ t1: big, t2: '' }, [
      { token: 't1', name: 'big.bin', size: big.length },
      { name: 'key', error: 'dossier protégé : fichier refusé' },
      { token: 't2', name: 'empty.txt', size: 0 },
    ]);
    const progress: [string, number][] = [];
    const out = await sendDropped('kt', 'a/1', ['/h/big.bin', '/h/.ssh/key', '/h/empty.txt'], (name, over) => progress.push([name, over]));

    expect(sent[0]).toEqual({ cmd: 'agents_file_claim_drop', args: { paths: ['/h/big.bin', '/h/.ssh/key', '/h/empty.txt'] } });
    expect(out).toEqual({
      sent: [{ name: 'big.bin', path: 'inbox/big.bin' }, { name: 'empty.txt', path: 'inbox/empty.txt' }],
      refused: [{ name: 'key', error: 'dossier protégé : fichier refusé' }],
    });
    const reads = sent.filter((s) => s.cmd === 'agents_file_read_range').map((s) => s.args);
    expect(reads).toEqual([
      { token: 't1', offset: 0, len: CHUNK },
      { token: 't1', offset: CHUNK, len: CHUNK },
      { token: 't1', offset: 2 * CHUNK, len: 5 },
      { token: 't2', offset: 0, len: 0 },
    ]);
    expect(reads.every((r) => (r.len as number) <= 1_048_576)).toBe(true);
    const pieces = uploads(sent).filter((b) => b.name === 'big.bin');
    expect(pieces.map((b) => [b.offset, b.last, b.size])).toEqual([[0, false, big.length], [CHUNK, false, big.length], [2 * CHUNK, true, big.length]]);
    expect(pieces.map((b) => atob(b.data as string)).join('')).toBe(big);
    expect(new Set(pieces.map((b) => b.upload_id)).size).toBe(1);
    expect(sent.filter((s) => s.cmd === 'agents_api').every((s) => s.args.method === 'PUT' && s.args.path === '/agents/a%2F1/inbox/upload' && s.args.machine === 'kt')).toBe(true);
    expect(progress).toEqual([['big.bin', CHUNK], ['big.bin', 2 * CHUNK], ['big.bin', big.length], ['empty.txt', 0]]);
  });

  it.each([
    ['a range the app will not read', (s: Sent) => (s.cmd === 'agents_file_read_range' && s.args.offset === CHUNK ? 'jeton inconnu ou expiré' : null), 'jeton inconnu ou expiré'],
    ['a piece the daemon refuses', (s: Sent) => (s.cmd === 'agents_api' ? { status: 413, body: { error: 'fichier trop gros' } } : null), 'fichier trop gros'],
  ])('stops only the file hit by %s, with the words given', async (_case, fail, words) => {
    const a = 'x'.repeat(CHUNK + 1);
    const ofA = (s: Sent) => s.args.token === 't1' || (s.args.body as { name?: string } | undefined)?.name === 'a.bin';
    const sent = fake({ t1: a, t2: 'ok' }, [{ token: 't1', name: 'a.bin', size: a.length }, { token: 't2', name: 'b.txt', size: 2 }],
      (s) => (ofA(s) ? fail(s) : null));
    const out = await sendDropped('local', 'a1', ['/d/a.bin', '/d/b.txt']);
    expect(out.refused).toEqual([{ name: 'a.bin', error: words }]);
    expect(out.sent.map((f) => f.name)).toEqual(['b.txt']);
    expect(sent.filter((s) => s.cmd === 'agents_file_read_range' && s.args.token === 't2')).toHaveLength(1);
  });

  it('names every dropped file with the claim’s own error when the claim itself fails', async () => {
    fake({}, [], (s) => (s.cmd === 'agents_file_claim_drop' ? 'argument `paths` manquant' : null));
    expect(await sendDropped('local', 'a1', ['/d/a.bin', '/d/b.txt'])).toEqual({
      sent: [],
      refused: [{ name: 'a.bin', error: 'argument `paths` manquant' }, { name: 'b.txt', error: 'argument `paths` manquant' }],
    });
  });
});

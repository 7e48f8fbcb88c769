// A file sent to an agent's inbox in pieces, whether picked in the page or dropped on the window;
// a dropped one is first claimed from the app, then read from it by ranges.
import { call } from '../bridge/client';
import type { ClaimOut } from '../bridge/agents-types';
import { toCommandError } from '../bridge/errors';
import { pieces } from './agents';
import { api } from './agents.svelte';

// At most what the app reads of a dropped file in one range.
export const CHUNK = 256 * 1024;

// The bytes [offset, offset + len) of the file, in standard Base64.
export type ReadPiece = (offset: number, len: number) => Promise<string>;
export type Progress = (over: number, size: number) => void;

// The path the agent's inbox gave the file, or null when the daemon named none.
export async function sendPieces(machine: string, agent: string, name: string, size: number, read: ReadPiece,
  progress: Progress = () => undefined): Promise<string | null> {
  const id = `up-${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 8)}`;
  let last: Record<string, unknown> = {};
  for (const p of pieces(size, CHUNK)) {
    const data = await read(p.offset, p.len);
    last = await api<Record<string, unknown>>(machine, 'PUT', `/agents/${encodeURIComponent(agent)}/inbox/upload`,
      { upload_id: id, name, size, offset: p.offset, last: p.last, data });
    progress(p.offset + p.len, size);
  }
  return typeof last.path === 'string' ? last.path : null;
}

export interface DropOutcome {
  sent: { name: string; path: string }[];
  // Per file, in the words of the app or of the daemon.
  refused: { name: string; error: string }[];
}

const reason = (e: unknown, command: string) => toCommandError(command, e).words;

// Each dropped path claimed once, then each claimed file sent; one file's failure stops only that file.
export async function sendDropped(machine: string, agent: string, paths: readonly string[],
  progress: (name: string, over: number, size: number) => void = () => undefined): Promise<DropOutcome> {
  const out: DropOutcome = { sent: [], refused: [] };
  let claims: ClaimOut[];
  try {
    claims = await call('agents_file_claim_drop', { paths: [...paths] });
  } catch (e) {
    const error = reason(e, 'agents_file_claim_drop');
    return { sent: [], refused: paths.map((p) => ({ name: p.split('/').pop() ?? p, error })) };
  }
  for (const c of claims) {
    if ('error' in c) {
      out.refused.push({ name: c.name, error: c.error });
      continue;
    }
    const read: ReadPiece = (offset, len) => call('agents_file_read_range', { token: c.token, offset, len });
    try {
      const path = await sendPieces(machine, agent, c.name, c.size, read, (over, size) => progress(c.name, over, size));
      if (path !== null) out.sent.push({ name: c.name, path });
    } catch (e) {
      out.refused.push({ name: c.name, error: reason(e, 'agents_file_read_range') });
    }
  }
  return out;
}

// A daemon route through the app's proxy: its body on a 2xx reply, its own error text otherwise.
import { call } from '../bridge/client';
import type { Json } from '../bridge/declare';
import type { ApiOut } from '../bridge/owner-types';
import { daemonAbsent } from '../lib/daemon-down';

export class DaemonError extends Error {
  constructor(
    readonly status: number,
    message: string,
  ) {
    super(message);
  }
}

// The daemon's French text when it gave one; the status alone otherwise.
export function replyText(out: ApiOut): string {
  const body = out.body;
  if (body && typeof body === 'object' && !Array.isArray(body) && typeof body.error === 'string') return body.error;
  return `dudove répond ${out.status}`;
}

export function bodyOf<T>(out: ApiOut): T {
  if (out.status < 200 || out.status > 299) throw new DaemonError(out.status, replyText(out));
  return out.body as T;
}

// "local" is this machine: the proxy takes no machine for it.
export async function daemon<T>(method: string, path: string, machine = 'local', body?: Json): Promise<T> {
  const out = await call('agents_api', { method, path, body, machine: machine === 'local' ? undefined : machine });
  return bodyOf<T>(out);
}

export const seg = (s: string): string => encodeURIComponent(s);

// This machine runs no daemon: never started here (no dudove.json), or stopped and its file left
// behind. A state of the machine, not a fault; the owner's agents may live on the other machines.
export function noDaemonHere(machine: string, error: string | null | undefined): boolean {
  return machine === 'local' && daemonAbsent(error);
}

// The Chief and the teams of the machine the Chief view shows: the caller of their routes, the
// boards' cards read through the cards store. Every change is followed by a fresh read; the
// daemon's refusal stays in sight until the next action, since that read would take a notice of
// the proxy's command away at once.
import type { Json } from '../bridge/declare';
import type { ChiefDesignation, ChiefRequest } from '../bridge/owner-types';
import { toCommandError } from '../bridge/errors';
import { cards } from './cards.svelte';
import { daemon } from './daemon';
import { emptyChiefTeams, reduceChiefTeams, type ChiefTeamsAction, type ChiefTeamsState } from './teams';

// What the daemon said, through the proxy's command.
const errorText = (e: unknown) => toCommandError('agents_api', e).words;

class ChiefTeamsStore {
  #state = $state.raw<ChiefTeamsState>(emptyChiefTeams('local'));
  get state() { return this.#state; }
  #said = $state<string | null>(null);
  get said() { return this.#said; }
  #refused = $state<string | null>(null);
  get refused() { return this.#refused; }

  #apply(a: ChiefTeamsAction): void {
    this.#state = reduceChiefTeams(this.#state, a);
  }

  show(machine: string): void {
    this.#apply({ type: 'machine', machine });
    void this.load();
  }

  async load(): Promise<void> {
    const m = this.#state.machine;
    let chief: ChiefDesignation | null = null;
    let chiefError: string | null = null;
    try {
      chief = await daemon<ChiefDesignation>('GET', '/chief', m);
    } catch (e) {
      chiefError = errorText(e);
    }
    // Only the designation says why it could not be read: one failure, one message.
    const rest = <T>(path: string, none: T) => daemon<T>('GET', path, m).catch(() => none);
    const agents = await rest<{ id: string; name: string }[]>('/agents', []);
    const requests = await rest<ChiefRequest[]>('/chief/tasks', []);
    const telegram = await rest<{ allowed_users?: { id: number; username: string | null }[] }>('/telegram', {});
    await cards.read(m);
    this.#apply({ type: 'read', machine: m, chief, chiefError, agents, requests, telegramUsers: telegram.allowed_users ?? [] });
  }

  async act(method: string, path: string, body: Json | undefined, done: string): Promise<void> {
    try {
      await daemon(method, path, this.#state.machine, body);
      this.#said = done;
      this.#refused = null;
    } catch (e) {
      this.#said = null;
      this.#refused = errorText(e);
    }
    await this.load();
  }
}

export const chiefTeams = new ChiefTeamsStore();

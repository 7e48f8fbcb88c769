// The owner's inbox, live: the app's request book and every machine's waiting items, kept up by
// "agents_claude_request" and the daemons' relayed events; decisions go back in one call each.
import { call, on } from '../bridge/client';
import type { ApprovalView, BoardPending, ChiefRequest, OwnerRequest, TeamEntry, TeamView, WaitingEntry } from '../bridge/owner-types';
import { daemon, seg } from './daemon';
import {
  EMPTY,
  boardItems,
  chiefRequestItems,
  decided,
  decisionWords,
  onDaemonEvent,
  onOwnerRequest,
  ownerRequestItem,
  replaceSource,
  waitingItems,
  approvalItem,
  type InboxItem,
  type InboxState,
  type Source,
} from './inbox';
import { failed } from './notices.svelte';
import { agents } from './agents.svelte';

// Registered machines as the app lists them; this machine first.
export async function machineIds(): Promise<string[]> {
  try {
    const list = (await call('agents_machines_list')) as { machines?: { id: string }[] };
    return ['local', ...(list.machines ?? []).map((m) => m.id)];
  } catch {
    return ['local'];
  }
}

class InboxStore {
  state = $state.raw<InboxState>(EMPTY);
  // Per machine, why its items could not be read (a daemon down, a tunnel lost).
  unreachable = $state.raw<Record<string, string>>({});
  busy = $state.raw<ReadonlySet<string>>(new Set());
  #listening = false;

  listen(): void {
    if (this.#listening) return;
    this.#listening = true;
    on('agents_claude_request', (r) => (this.state = onOwnerRequest(this.state, r, Date.now())));
    agents.onEvent((e) => {
      const { state, reload, machine } = onDaemonEvent(this.state, e, Date.now());
      this.state = state;
      if (reload === 'approvals') void this.readApprovals(machine);
      if (reload === 'chief') void this.readChief(machine);
    });
  }

  async load(): Promise<void> {
    this.listen();
    await this.readRequests();
    for (const m of await machineIds()) await this.readMachine(m);
  }

  async readRequests(): Promise<void> {
    try {
      const list = (await call('agents_claude_requests'));
      const items = list.map(ownerRequestItem).filter((i): i is InboxItem => i !== null);
      this.state = replaceSource(this.state, 'requests', 'app', items);
    } catch (e) {
      failed('agents_claude_requests', e);
    }
  }

  #put(source: Source, machine: string, items: InboxItem[]): void {
    this.state = replaceSource(this.state, source, machine, items);
  }

  #unreachable(machine: string, why: string | null): void {
    const next = { ...this.unreachable };
    if (why === null) delete next[machine];
    else next[machine] = why;
    this.unreachable = next;
  }

  async readMachine(machine: string): Promise<void> {
    try {
      const waiting = await daemon<WaitingEntry[]>('GET', '/waiting', machine);
      const items = waitingItems(machine, waiting);
      this.#put('approvals', machine, items.filter((i) => i.source === 'approvals'));
      this.#put('optimizer', machine, items.filter((i) => i.source === 'optimizer'));
      this.#unreachable(machine, null);
    } catch (e) {
      this.#unreachable(machine, e instanceof Error ? e.message : String(e));
      return;
    }
    await this.readChief(machine);
    await this.readTeams(machine);
  }

  // A burst of asks reads the list once more after the read in flight, not once per ask.
  #reading = new Map<string, boolean>();

  async readApprovals(machine: string): Promise<void> {
    if (this.#reading.has(machine)) {
      this.#reading.set(machine, true);
      return;
    }
    this.#reading.set(machine, false);
    try {
      do {
        this.#reading.set(machine, false);
        await this.#readApprovalsOnce(machine);
      } while (this.#reading.get(machine));
    } finally {
      this.#reading.delete(machine);
    }
  }

  async #readApprovalsOnce(machine: string): Promise<void> {
    try {
      const list = await daemon<ApprovalView[]>('GET', '/approvals', machine);
      this.#put('approvals', machine, list.map((a) => approvalItem(machine, a)));
    } catch (e) {
      this.#unreachable(machine, e instanceof Error ? e.message : String(e));
    }
  }

  // The Chief lives on one machine; the others answer with no request and no card.
  async readChief(machine: string): Promise<void> {
    try {
      const tasks = await daemon<ChiefRequest[]>('GET', '/chief/tasks', machine);
      this.#put('chief', machine, chiefRequestItems(machine, tasks));
      const actions = await daemon<BoardPending[]>('GET', '/chief/actions', machine);
      this.#put('chief_actions', machine, boardItems(machine, 'chief_actions', 'Chief', actions));
    } catch {
      // A daemon without a Chief has nothing of it to decide.
    }
  }

  async readTeams(machine: string): Promise<void> {
    try {
      const teams = await daemon<TeamEntry[]>('GET', '/teams', machine);
      for (const t of teams) {
        const view = await daemon<TeamView>('GET', `/teams/${seg(t.lead)}`, machine);
        this.#put(`team:${t.lead}`, machine, boardItems(machine, `team:${t.lead}`, t.name, view.pending));
      }
    } catch {
      // No team to read: nothing waits from one.
    }
  }

  async shot(item: InboxItem): Promise<string | null> {
    try {
      const got = await daemon<{ png_b64: string }>('GET', `/approvals/${seg(item.id)}/shot`, item.machine);
      return got.png_b64;
    } catch (e) {
      failed('agents_api', e);
      return null;
    }
  }

  // One click: the call that decision means for that kind of item.
  async decide(item: InboxItem, decision: string): Promise<void> {
    if (this.busy.has(item.key)) return;
    this.busy = new Set([...this.busy, item.key]);
    const yes = decision !== 'refuse' && decision !== 'deny';
    try {
      if (item.kind === 'owner_request') {
        const r = (await call('agents_claude_decide', { id: item.id, accept: yes }));
        this.state = onOwnerRequest(this.state, r, Date.now());
        return;
      }
      await this.#send(item, decision, yes);
      this.state = decided(this.state, item.key, decisionWords(item.kind, decision), Date.now());
    } catch (e) {
      failed(item.kind === 'owner_request' ? 'agents_claude_decide' : 'agents_api', e);
      // What is there now: another hand (Telegram, the sweeper) may have taken it.
      if (item.source === 'requests') await this.readRequests();
      else await this.readMachine(item.machine);
    } finally {
      const next = new Set(this.busy);
      next.delete(item.key);
      this.busy = next;
    }
  }

  async #send(item: InboxItem, decision: string, yes: boolean): Promise<void> {
    const m = item.machine;
    const id = seg(item.id);
    switch (item.source) {
      case 'approvals':
        await daemon('POST', `/approvals/${id}`, m, { decision });
        return;
      case 'chief':
        await daemon('POST', `/chief/tasks/${id}/decide`, m, { accept: yes });
        return;
      case 'chief_actions':
        await daemon('POST', `/chief/actions/${id}/decide`, m, { accept: yes });
        return;
      case 'optimizer':
        await daemon('POST', `/optimizer/runs/${id}/seen`, m, {});
        return;
      default: {
        const lead = item.source.slice('team:'.length);
        await daemon('POST', `/teams/${seg(lead)}/cards/${id}/decide`, m, { accept: yes });
      }
    }
  }
}

export const inbox = new InboxStore();

// The owner's inbox, live: the app's request book and its chats' asks in every project, and every
// machine's waiting items, kept up by "agents_claude_request", "agents_install", the chats'
// tracker, the daemons' relayed events and a read every few seconds of what no event tells (a
// card posted on a board, a machine whose events are not relayed); decisions go back in one call
// each.
import { untrack } from 'svelte';
import { call, on } from '../bridge/client';
import type {
  ApprovalView,
  ChiefRequest,
  TelegramPendingUser,
  WaitingEntry,
} from '../bridge/owner-types';
import { daemon, seg } from './daemon';
import { cards } from './cards.svelte';
import {
  EMPTY,
  approvalItem,
  boardItems,
  chatAskItems,
  chiefRequestItems,
  counts,
  decided,
  decisionWords,
  keepMachines,
  onDaemonEvent,
  onDecidedEntry,
  onDecidedList,
  onInstall,
  onOwnerRequest,
  onRequests,
  replaceSource,
  requestsDue,
  tickRead,
  telegramItems,
  waitingItems,
  type InboxItem,
  type InboxState,
  type Relayed,
  type SavedTab,
  type Source,
} from './inbox';
import { fr } from '../i18n/fr';
import { failed } from './notices.svelte';
import { agents } from './agents.svelte';
import { LOCAL, machineKey } from './agents';
import { chats } from './chat.svelte';
import { projects } from './projects.svelte';
import { machines } from './machines.svelte';
import { sessions } from './sessions.svelte';

// Registered machines as the app lists them; this machine first. The registry is read once, then
// follows the machines store, so a re-read of the inbox does not list the machines each time.
async function machineIds(): Promise<string[]> {
  if (machines.list === null) await machines.load();
  return ['local', ...(machines.list?.machines.map((m) => m.id) ?? [])];
}

// How often what no event tells is read again while the window is shown.
const FOLLOW_MS = 5000;

class InboxStore {
  #state = $state.raw<InboxState>(EMPTY);
  get state() { return this.#state; }
  // Per machine, why its items could not be read (a daemon down, a tunnel lost).
  #unreachable = $state.raw<Record<string, string>>({});
  get unreachable() { return this.#unreachable; }
  #busy = $state.raw<ReadonlySet<string>>(new Set());
  get busy() { return this.#busy; }
  #counts = $derived(counts(this.#state.items));
  get counts() { return this.#counts; }
  // Every project's saved tabs by session, read at each full read: a reloaded page names the
  // chats of the other projects as the owner did, in their project.
  #saved = $state.raw<Record<string, SavedTab>>({});
  get saved() { return this.#saved; }
  // What the page calls the chat that filed a request: its tab as the owner named it, after a
  // reload the saved tab of its session, else its terminal.
  askedBy(term: string): string {
    const sid = sessions.state.terms[term]?.sessionId;
    return chats.labels[term] ?? (sid ? this.#saved[sid]?.label : undefined) ?? term;
  }
  #listening = false;
  #following: ReturnType<typeof setInterval> | null = null;
  // The inbox asks the core to relay this machine's events; the agents view may move the relay.
  #relayed: Relayed = { machine: LOCAL, connected: null };

  listen(): void {
    if (this.#listening) return;
    this.#listening = true;
    on('agents_claude_request', (r) => (this.#state = onOwnerRequest(this.#state, r)));
    on('inbox_decided', (a) => (this.#state = onDecidedEntry(this.#state, a)));
    agents.onInstall((p) => (this.#state = onInstall(this.#state, p)));
    // What changed while a relayed daemon was away is read again as it comes back.
    agents.onLink((l) => {
      const machine = machineKey(l.machine);
      const back = l.connected && !(this.#relayed.machine === machine && this.#relayed.connected === true);
      this.#relayed = { machine, connected: l.connected };
      // A cut is said at once, in the words the link gives, as the agents view says it: what
      // waited there can be neither read nor decided until the read its return brings.
      if (!l.connected) this.#markUnreachable(machine, l.error || fr.inbox.linkCut);
      if (back) void this.readMachine(machine);
    });
    agents.onEvent((e) => {
      const { state, reload, machine } = onDaemonEvent(this.#state, e, Date.now());
      const answered = state.answered[0] !== this.#state.answered[0] ? state.answered[0] : undefined;
      this.#state = state;
      // Answered elsewhere (Telegram, the sweeper): what the person sees here outlives a reload.
      if (answered) void this.#keepDecided(answered.key);
      if (reload) void this.#reload(reload, machine);
    });
    // The chats' asks follow their tracker, in whichever project each chat is.
    $effect.root(() => {
      $effect(() => {
        const items = chatAskItems(sessions.state.terms, sessions.opened, projects.state.projects, chats.labels, this.#saved);
        untrack(() => (this.#state = replaceSource(this.#state, 'chats', 'app', items)));
      });
    });
  }

  // Read once, then what no event tells every few seconds; the relayed daemon's events come as
  // they happen.
  follow(): void {
    this.listen();
    if (this.#following) return;
    void this.load();
    void call('agents_events_start', {}).catch(() => undefined);
    // A hidden window reads nothing; it reads everything again as soon as it is shown.
    this.#following = setInterval(() => {
      if (!document.hidden) void this.#tick();
    }, FOLLOW_MS);
    document.addEventListener('visibilitychange', () => {
      if (!document.hidden) void this.load();
    });
  }

  #loading = false;

  async load(): Promise<void> {
    if (this.#loading) return;
    this.#loading = true;
    try {
      await this.readRequests();
      await this.#readDecided();
      void this.#readTabs();
      const ids = await machineIds();
      this.#keep(ids);
      for (const m of ids) await this.readMachine(m);
    } finally {
      this.#loading = false;
    }
  }

  // An idle window with its daemon's events relayed reads only what can have changed unsaid.
  async #tick(): Promise<void> {
    if (this.#loading) return;
    this.#loading = true;
    try {
      if (requestsDue(this.#state, Date.now())) await this.readRequests();
      const ids = await machineIds();
      this.#keep(ids);
      for (const m of ids) {
        const what = tickRead(m, this.#relayed);
        if (what === 'all') await this.readMachine(m);
        else if (what === 'quiet') await this.#readQuiet(m);
      }
    } finally {
      this.#loading = false;
    }
  }

  #reload(source: Source, machine: string): Promise<void> {
    if (source === 'approvals') return this.readApprovals(machine);
    if (source === 'chief') return this.readChief(machine);
    if (source === 'telegram') return this.readTelegram(machine);
    return this.readChief(machine);
  }

  async readRequests(): Promise<void> {
    try {
      this.#state = onRequests(this.#state, await call('agents_claude_requests'));
    } catch (e) {
      failed('agents_claude_requests', e);
    }
  }

  async #readDecided(): Promise<void> {
    try {
      this.#state = onDecidedList(this.#state, await call('inbox_decided'));
    } catch (e) {
      failed('inbox_decided', e);
    }
  }

  // A decision shown in what was decided goes to the core, which keeps it for every page.
  async #keepDecided(key: string): Promise<void> {
    const a = this.#state.answered.find((x) => x.key === key);
    if (!a) return;
    try {
      this.#state = onDecidedEntry(this.#state, await call('inbox_decided_note', { key: a.key, title: a.title, outcome: a.outcome }));
    } catch (e) {
      failed('inbox_decided_note', e);
    }
  }

  // A machine removed from the registry takes its items and its error with it.
  #keep(ids: string[]): void {
    this.#state = keepMachines(this.#state, ids);
    const gone = Object.keys(this.#unreachable).filter((m) => !ids.includes(m));
    if (gone.length > 0) this.#unreachable = Object.fromEntries(Object.entries(this.#unreachable).filter(([m]) => ids.includes(m)));
  }

  async #readTabs(): Promise<void> {
    const saved: Record<string, SavedTab> = {};
    for (const p of projects.state.projects) {
      try {
        for (const s of await call('load_sessions', { projectId: p.id })) if (s.session_id) saved[s.session_id] = { project: p.id, label: s.label };
      } catch {
        // A project whose tabs cannot be read names its chats as the page knows them.
      }
    }
    this.#saved = saved;
  }

  #put(source: Source, machine: string, items: InboxItem[]): void {
    this.#state = replaceSource(this.#state, source, machine, items);
  }

  #markUnreachable(machine: string, why: string | null): void {
    if (why === null && !(machine in this.#unreachable)) return;
    if (why !== null && this.#unreachable[machine] === why) return;
    const next = { ...this.#unreachable };
    if (why === null) delete next[machine];
    else next[machine] = why;
    this.#unreachable = next;
  }

  async readMachine(machine: string): Promise<void> {
    if (!(await this.#readWaiting(machine))) return;
    await this.readChief(machine);
    await this.readTelegram(machine);
  }

  // What changes on a relayed machine with no event: the optimizer's runs, the boards' cards.
  async #readQuiet(machine: string): Promise<void> {
    if (!(await this.#readWaiting(machine))) return;
    await this.#readCards(machine);
  }

  // False when the machine could not be read (said in `unreachable`).
  async #readWaiting(machine: string): Promise<boolean> {
    try {
      const waiting = await daemon<WaitingEntry[]>('GET', '/waiting', machine);
      const items = waitingItems(machine, waiting);
      this.#put('approvals', machine, items.filter((i) => i.source === 'approvals'));
      this.#put('optimizer', machine, items.filter((i) => i.source === 'optimizer'));
      this.#markUnreachable(machine, null);
      return true;
    } catch (e) {
      this.#markUnreachable(machine, e instanceof Error ? e.message : String(e));
      return false;
    }
  }

  // The accounts the daemon's bots hold as unknown.
  async readTelegram(machine: string): Promise<void> {
    try {
      const view = await daemon<{ pending_users?: TelegramPendingUser[] }>('GET', '/telegram', machine);
      this.#put('telegram', machine, telegramItems(machine, view.pending_users ?? []));
    } catch {
      // A daemon without Telegram holds no account.
    }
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
      this.#markUnreachable(machine, e instanceof Error ? e.message : String(e));
    }
  }

  // The Chief lives on one machine; the others answer with no request and no card.
  async readChief(machine: string): Promise<void> {
    try {
      const tasks = await daemon<ChiefRequest[]>('GET', '/chief/tasks', machine);
      this.#put('chief', machine, chiefRequestItems(machine, tasks));
    } catch {
      // A daemon without a Chief has no request of it to decide; its teams may still hold cards.
    }
    await this.#readCards(machine);
  }

  async #readCards(machine: string): Promise<void> {
    const read = await cards.read(machine);
    this.#put('chief_actions', machine, boardItems(machine, 'chief_actions', fr.inbox.chief, read.actions ?? []));
    for (const t of read.teams)
      if (t.view) this.#put(`team:${t.entry.lead}`, machine, boardItems(machine, `team:${t.entry.lead}`, t.entry.name, t.view.pending));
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
    if (this.#busy.has(item.key)) return;
    this.#busy = new Set([...this.#busy, item.key]);
    const yes = decision !== 'refuse' && decision !== 'deny';
    try {
      if (item.kind === 'owner_request') {
        this.#state = onOwnerRequest(this.#state, await call('agents_claude_decide', { id: item.id, accept: yes }));
        return;
      }
      if (item.kind === 'chat_permission') {
        await chats.answer(item.machine, item.id, yes ? 'allow' : 'deny');
        this.#state = decided(this.#state, item.key, decisionWords(item.kind, decision), Date.now(), item.title);
        void this.#keepDecided(item.key);
        return;
      }
      await this.#send(item, decision, yes);
      this.#state = decided(this.#state, item.key, decisionWords(item.kind, decision), Date.now());
      void this.#keepDecided(item.key);
    } catch (e) {
      failed(item.kind === 'owner_request' ? 'agents_claude_decide' : 'agents_api', e);
      // What is there now: another hand (Telegram, the sweeper) may have taken it.
      if (item.source === 'requests') await this.readRequests();
      else await this.readMachine(item.machine);
    } finally {
      const next = new Set(this.#busy);
      next.delete(item.key);
      this.#busy = next;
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
      case 'telegram':
        await daemon('POST', `/telegram/pending/${id}/${yes ? 'allow' : 'deny'}`, m, {});
        return;
      default: {
        const lead = item.source.slice('team:'.length);
        await daemon('POST', `/teams/${seg(lead)}/cards/${id}/decide`, m, { accept: yes });
      }
    }
  }
}

export const inbox = new InboxStore();

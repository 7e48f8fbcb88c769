// The agents of the machine the view follows, fed by the daemon's event relay, and the install
// run on show, fed by "agents_install"; the agents features' calls of the core go through here.
import type { Agent, AgentMessage, BotMoved, BotPending, DaemonEvent, FileRef, InstallProgress, LinkNotice, MachineStatus, PlanReport, ReconcileReport } from '../bridge/agents-types';
import { call, on } from '../bridge/client';
import type { ArgsOf } from '../bridge/commands';
import type { Json } from '../bridge/declare';
import {
  comesBack,
  emptyAgents,
  emptyInstall,
  machineKey,
  reduceAgents,
  reduceInstall,
  savedKey,
  switchFrom,
  switchPath,
  type AgentsAction,
  type AgentsState,
  type InstallAction,
  type InstallState,
} from './agents';
import { daemon, replyText } from './daemon';
import { failed } from './notices.svelte';

// One daemon route through the guarded proxy; a refusal of the daemon becomes an error text.
export const api = <B = Json>(machine: string, method: string, path: string, body?: Json): Promise<B> => daemon<B>(method, path, machine, body);

const seg = encodeURIComponent;
const words = (e: unknown) => (e instanceof Error ? e.message : String(e));

// An agent's Telegram bot as the daemon's view lists it; the token never reaches the page.
export interface Bot {
  agent: string;
  username?: string | null;
  bot_id?: number;
}

// A pasted token the proxy refused: its words, and the machines it could not check.
export interface TokenRefusal {
  error: string;
  unchecked: string[];
}

class AgentsStore {
  #state = $state.raw<AgentsState>(emptyAgents('local'));
  get state() { return this.#state; }
  #install = $state.raw<InstallState>(emptyInstall);
  get install() { return this.#install; }
  // The Agents Mode switch as the core keeps it; null until read.
  #mode = $state.raw<boolean | null>(null);
  get mode() { return this.#mode; }
  // The Telegram bots of the followed machine, and the moves the app still settles.
  #bots = $state.raw<{ machine: string; list: Bot[] } | null>(null);
  get bots() { return this.#bots; }
  #pending = $state.raw<BotPending | null>(null);
  get pending() { return this.#pending; }

  dispatch(a: AgentsAction): void {
    this.#state = reduceAgents(this.#state, a);
  }

  installDispatch(a: InstallAction): void {
    this.#install = reduceInstall(this.#install, a);
  }

  #followers = new Set<(event: DaemonEvent) => void>();

  // Every daemon event as it comes (the inbox, the browser view); the answer stops following.
  onEvent(f: (event: DaemonEvent) => void): () => void {
    this.#followers.add(f);
    return () => this.#followers.delete(f);
  }

  #linkFollowers = new Set<(link: LinkNotice) => void>();

  // Every link notice of the relayed daemon (the inbox, which reads a machine back whole).
  onLink(f: (link: LinkNotice) => void): () => void {
    this.#linkFollowers.add(f);
    return () => this.#linkFollowers.delete(f);
  }

  #installFollowers = new Set<(progress: InstallProgress) => void>();

  // Every step of every plan run, whichever view started it (the inbox's owner requests).
  onInstall(f: (progress: InstallProgress) => void): () => void {
    this.#installFollowers.add(f);
    return () => this.#installFollowers.delete(f);
  }

  listen(): void {
    on('agents_event', (e) => {
      this.dispatch({ type: 'event', event: e });
      for (const f of this.#followers) f(e);
    });
    on('agents_link', (l: LinkNotice) => {
      const back = machineKey(l.machine) === this.#state.machine && comesBack(this.#state, l.connected);
      this.dispatch({ type: 'link', ...l });
      if (back) void this.#recover();
      for (const f of this.#linkFollowers) f(l);
    });
    on('agents_install_run', (run) => this.installDispatch({ type: 'run', run }));
    on('agents_install', (p) => {
      this.installDispatch({ type: 'progress', progress: p });
      for (const f of this.#installFollowers) f(p);
    });
  }

  // Follows one machine: its relay, its agents. A list that cannot be read is said in the state,
  // once, until it is read.
  async follow(machine: string): Promise<void> {
    const key = machineKey(machine);
    if (key !== this.#state.machine) this.#state = emptyAgents(key);
    try {
      await call('agents_events_start', { machine: key });
    } catch (e) {
      failed('agents_events_start', e);
    }
    await this.reload();
  }

  async reload(): Promise<void> {
    const machine = this.#state.machine;
    let agents: Agent[];
    try {
      agents = await api<Agent[]>(machine, 'GET', '/agents');
    } catch (e) {
      this.dispatch({ type: 'unread', machine, error: words(e) });
      return;
    }
    // The time from the daemon's answer to the next frame drawn, for the view's benchmark.
    performance.mark('agents-answered');
    this.dispatch({ type: 'listed', machine, agents });
    if (typeof requestAnimationFrame === 'function')
      requestAnimationFrame(() => performance.measure('agents-drawn', 'agents-answered'));
    await this.approvals();
  }

  // The daemon back: what changed while it was away is read again, the open conversations with it.
  async #recover(): Promise<void> {
    await this.reload();
    for (const agent of Object.keys(this.#state.messages)) await this.history(agent).catch((e) => failed('agents_api', e));
  }

  // Which agents wait for the owner's approval, as the daemon holds them now.
  async approvals(): Promise<void> {
    const machine = this.#state.machine;
    try {
      const pending = await api<{ id: string; agent: string }[]>(machine, 'GET', '/approvals');
      this.dispatch({ type: 'approvals', machine, pending: pending.map((p) => ({ id: p.id, agent: p.agent })) });
    } catch (e) {
      failed('agents_api', e);
    }
  }

  async history(agent: string): Promise<void> {
    const machine = this.#state.machine;
    const messages = await api<AgentMessage[]>(machine, 'GET', `/agents/${seg(agent)}/messages?limit=100`);
    this.dispatch({ type: 'history', machine, agent, messages: messages.map((m) => ({ ...m, agent })) });
  }

  #reading = new Set<string>();

  // One read at a time per agent: a burst of changes is read once.
  async refresh(agent: string): Promise<void> {
    const machine = this.#state.machine;
    const key = `${machine}/${agent}`;
    if (this.#reading.has(key)) return;
    this.#reading.add(key);
    try {
      const record = await api<Agent>(machine, 'GET', `/agents/${seg(agent)}`);
      this.dispatch({ type: 'changed', machine, agent: record });
    } finally {
      this.#reading.delete(key);
    }
  }

  async create(machine: string, body: { name: string; role?: string; model?: string }): Promise<void> {
    const made = await api<Agent>(machine, 'POST', '/agents', body);
    this.dispatch({ type: 'changed', machine, agent: made });
  }

  async pause(machine: string, agent: string, paused: boolean): Promise<void> {
    this.dispatch({ type: 'changed', machine, agent: await api<Agent>(machine, 'PATCH', `/agents/${seg(agent)}`, { paused }) });
  }

  // Deleted: where the daemon put its folder, and why its bot could not be let go.
  async remove(machine: string, agent: string): Promise<{ trashed: string; telegram_error?: string }> {
    const r = await api<{ trashed: string; telegram_error?: string }>(machine, 'DELETE', `/agents/${seg(agent)}`);
    this.dispatch({ type: 'removed', machine, agent });
    return r;
  }

  // ---------- the Agents Mode switch ----------

  // The core tells no one its position: it is read from the file the core keeps it in.
  async readMode(): Promise<void> {
    try {
      const path = switchPath(await call('variables_path'));
      this.#mode = await call('read_file', { path }).then(switchFrom, () => false);
    } catch (e) {
      failed('variables_path', e);
    }
  }

  async setMode(on: boolean): Promise<void> {
    try {
      await call('agents_switch_set', { on });
      this.#mode = on;
    } catch (e) {
      failed('agents_switch_set', e);
    }
  }

  // ---------- files to and from an agent ----------

  // Files in its inbox named in one message to the agent.
  async giveFiles(machine: string, agent: string, text: string, attachments: string[]): Promise<void> {
    await api(machine, 'POST', `/agents/${seg(agent)}/message`, { text, attachments });
  }

  // Per file a message carries (savedKey), where the app saved it, or why it could not.
  #saved = $state.raw<Record<string, { path: string } | { error: string }>>({});
  get saved() { return this.#saved; }

  // A file a message carries, saved by the app into Downloads under its own name.
  async save(machine: string, agent: string, f: FileRef): Promise<void> {
    const key = savedKey(machine, agent, f);
    try {
      const path = await call('agents_file_save', { machine, agent, path: f.path, name: f.name });
      this.#saved = { ...this.#saved, [key]: { path } };
    } catch (e) {
      this.#saved = { ...this.#saved, [key]: { error: failed('agents_file_save', e).words } };
    }
  }

  // ---------- Telegram bots ----------

  async readBots(machine: string): Promise<void> {
    try {
      const view = await api<{ bots?: Bot[] }>(machine, 'GET', '/telegram');
      this.#bots = { machine, list: view.bots ?? [] };
    } catch (e) {
      failed('agents_api', e);
    }
    await this.readPending();
  }

  async readPending(): Promise<void> {
    try {
      this.#pending = await call('agents_bot_pending');
    } catch (e) {
      failed('agents_bot_pending', e);
    }
  }

  // A pasted token for the agent: null when its bot is set, else why the proxy refused it.
  async pasteToken(machine: string, agent: string, token: string): Promise<TokenRefusal | null> {
    const out = await call('agents_api', { machine, method: 'PUT', path: `/agents/${seg(agent)}/telegram`, body: { token } });
    if (out.status < 200 || out.status > 299) {
      const body = out.body;
      const listed = body && typeof body === 'object' && !Array.isArray(body) ? body.unchecked_machines : null;
      return { error: replyText(out), unchecked: Array.isArray(listed) ? listed.filter((m): m is string => typeof m === 'string') : [] };
    }
    await this.readBots(machine);
    return null;
  }

  async removeBot(machine: string, agent: string): Promise<void> {
    await api(machine, 'DELETE', `/agents/${seg(agent)}/telegram`);
    await this.readBots(machine);
  }

  async moveBot(args: ArgsOf<'agents_bot_move'>): Promise<BotMoved> {
    const moved = await call('agents_bot_move', args);
    await this.readBots(args.fromMachine ?? 'local');
    return moved;
  }

  async reconcile(): Promise<ReconcileReport> {
    const report = await call('agents_bot_reconcile');
    this.#pending = { held: report.held, duplicates: report.duplicates };
    return report;
  }

  // ---------- install and update of a machine's daemon ----------

  // The machine's newest run as the core keeps it: a page loaded during or after it shows it.
  async followRun(machine: string): Promise<void> {
    const run = await call('agents_machine_plan_run', { machine });
    if (run) this.installDispatch({ type: 'run', run });
  }

  async plan(args: ArgsOf<'agents_machine_plan'>): Promise<void> {
    const report: PlanReport = await call('agents_machine_plan', args);
    this.installDispatch({ type: 'shown', machine: args.machine, report });
  }

  // The run of the plan on show; the machine's status after it, or null when it stopped.
  async runPlan(machine: string, planId: string): Promise<MachineStatus | null> {
    this.installDispatch({ type: 'started' });
    try {
      const status = await call('agents_machine_run_plan', { machine, planId });
      this.installDispatch({ type: 'ended', status });
      return status;
    } catch (e) {
      this.installDispatch({ type: 'failed', error: failed('agents_machine_run_plan', e).words });
      return null;
    }
  }
}

export const agents = new AgentsStore();

// The agents of the machine the view follows, fed by the daemon's event relay, and the install
// run on show, fed by "agents_install".
import type { Agent, AgentMessage, LinkNotice } from '../bridge/agents-types';
import { call, on } from '../bridge/client';
import type { Json } from '../bridge/declare';
import type { Events } from '../bridge/events';
import {
  emptyAgents,
  emptyInstall,
  machineKey,
  reduceAgents,
  reduceInstall,
  replyError,
  type AgentsAction,
  type AgentsState,
  type InstallAction,
  type InstallState,
} from './agents';

// One daemon route through the guarded proxy; a refusal of the daemon becomes an error text.
export async function api<B = Json>(machine: string, method: string, path: string, body?: Json): Promise<B> {
  const args: { method: string; path: string; machine: string; body?: Json } = { method, path, machine };
  if (body !== undefined) args.body = body;
  const out = await call('agents_api', args);
  const refused = replyError(out.status, out.body);
  if (refused !== null) throw new Error(refused);
  // The daemon's body, as the caller reads that route.
  return out.body as B;
}

class AgentsStore {
  state = $state.raw<AgentsState>(emptyAgents('local'));
  install = $state.raw<InstallState>(emptyInstall);

  dispatch(a: AgentsAction): void {
    this.state = reduceAgents(this.state, a);
  }

  installDispatch(a: InstallAction): void {
    this.install = reduceInstall(this.install, a);
  }

  #followers = new Set<(event: Events['agents_event']) => void>();

  // Every daemon event as it comes (the inbox, the browser view); the answer stops following.
  onEvent(f: (event: Events['agents_event']) => void): () => void {
    this.#followers.add(f);
    return () => this.#followers.delete(f);
  }

  #installFollowers = new Set<(progress: Events['agents_install']) => void>();

  // Every step of every plan run, whichever view started it (the inbox's owner requests).
  onInstall(f: (progress: Events['agents_install']) => void): () => void {
    this.#installFollowers.add(f);
    return () => this.#installFollowers.delete(f);
  }

  listen(): void {
    on('agents_event', (e) => {
      this.dispatch({ type: 'event', event: e });
      for (const f of this.#followers) f(e);
    });
    on('agents_link', (l: LinkNotice) => this.dispatch({ type: 'link', ...l }));
    on('agents_install', (p) => {
      this.installDispatch({ type: 'progress', progress: p });
      for (const f of this.#installFollowers) f(p);
    });
  }

  // Follows one machine: its relay, its agents.
  async follow(machine: string): Promise<void> {
    const key = machineKey(machine);
    if (key !== this.state.machine) this.state = emptyAgents(key);
    await call('agents_events_start', { machine: key });
    await this.reload();
  }

  async reload(): Promise<void> {
    const machine = this.state.machine;
    const agents = await api<Agent[]>(machine, 'GET', '/agents');
    // The time from the daemon's answer to the next frame drawn, for the view's benchmark.
    performance.mark('agents-answered');
    this.dispatch({ type: 'listed', machine, agents });
    if (typeof requestAnimationFrame === 'function')
      requestAnimationFrame(() => performance.measure('agents-drawn', 'agents-answered'));
  }

  async history(agent: string): Promise<void> {
    const machine = this.state.machine;
    const messages = await api<AgentMessage[]>(machine, 'GET', `/agents/${encodeURIComponent(agent)}/messages?limit=100`);
    this.dispatch({ type: 'history', machine, agent, messages: messages.map((m) => ({ ...m, agent })) });
  }

  #reading = new Set<string>();

  // One read at a time per agent: a burst of changes is read once.
  async refresh(agent: string): Promise<void> {
    const machine = this.state.machine;
    const key = `${machine}/${agent}`;
    if (this.#reading.has(key)) return;
    this.#reading.add(key);
    try {
      const record = await api<Agent>(machine, 'GET', `/agents/${encodeURIComponent(agent)}`);
      this.dispatch({ type: 'changed', machine, agent: record });
    } finally {
      this.#reading.delete(key);
    }
  }
}

export const agents = new AgentsStore();

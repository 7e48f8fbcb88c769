// The agents view's state, from what the daemons answer through the proxy and what the relay,
// the install runs and the switch file say. Pure.
import type { Json } from '../bridge/declare';
import type {
  Agent,
  AgentMessage,
  InstallProgress,
  MachineStatus,
  PlanReport,
  ServiceStatus,
  StepStatus,
} from '../bridge/agents-types';

// "local" is this machine everywhere the core names one.
export const LOCAL = 'local';

export function machineKey(machine: string | null | undefined): string {
  return !machine || machine === LOCAL ? LOCAL : machine;
}

// The switch file as the core writes it: {"enabled": bool}; anything else reads as off, as the
// core reads it at launch.
export function switchFrom(text: string | null): boolean {
  if (text === null) return false;
  try {
    const doc = JSON.parse(text) as unknown;
    return typeof doc === 'object' && doc !== null && (doc as { enabled?: unknown }).enabled === true;
  } catch {
    return false;
  }
}

// The data root holds the variables file: the switch file is its sibling.
export function switchPath(variablesPath: string): string {
  const cut = variablesPath.lastIndexOf('/');
  return `${cut < 0 ? '.' : variablesPath.slice(0, cut)}/agents-switch.json`;
}

// ---------- machine and service status ----------

export interface StatusWords {
  summary: string;
  // The failing layer's own text (a host key hint among them), shown as it is.
  detail: string | null;
  tone: 'ok' | 'warn' | 'bad';
}

export function statusWords(s: MachineStatus): StatusWords {
  const version = s.version ? ` · daemon ${s.version}` : '';
  const claude = s.claude_version ? ` · Claude Code ${s.claude_version}` : '';
  const counts = s.agents !== null ? ` · ${s.agents} agent${s.agents === 1 ? '' : 's'}${s.pending ? `, ${s.pending} pending` : ''}` : '';
  switch (s.state) {
    case 'online':
      return { summary: `Online${version}${claude}${counts}${s.update_available ? ' · update available' : ''}`, detail: null, tone: 'ok' };
    case 'error':
      return { summary: `Error${s.reason ? `: ${s.reason}` : ''}${version}`, detail: s.error, tone: 'bad' };
    case 'not_installed':
      return { summary: 'Daemon not installed', detail: s.error, tone: 'warn' };
    case 'ssh_unreachable':
      return { summary: 'Unreachable over SSH', detail: s.error, tone: 'bad' };
    case 'dudove_down':
      return { summary: 'Daemon down or tunnel lost', detail: s.error, tone: 'bad' };
    default:
      return { summary: 'Not checked yet', detail: s.error, tone: 'warn' };
  }
}

export function serviceWords(s: ServiceStatus): StatusWords {
  if (s.reachable) {
    const claude = s.claude_version ? ` · Claude Code ${s.claude_version}` : '';
    const counts = s.agents !== null ? ` · ${s.agents} agent${s.agents === 1 ? '' : 's'}` : '';
    return {
      summary: `Answering${s.version ? ` · daemon ${s.version}` : ''}${claude}${counts}${s.update_available ? ' · update available' : ''}`,
      detail: s.claude_ok === false ? s.error : null,
      tone: s.claude_ok === false ? 'bad' : 'ok',
    };
  }
  if (!s.installed) return { summary: 'Not installed', detail: s.error, tone: 'warn' };
  return { summary: 'Installed, not answering', detail: s.repair ?? s.error, tone: 'bad' };
}

// ---------- install plans and their runs ----------

export interface RunStep {
  label: string;
  optional: boolean;
  status: StepStatus | 'waiting';
  error: string | null;
}

export interface InstallState {
  machine: string | null;
  report: PlanReport | null;
  steps: RunStep[];
  running: boolean;
  // Why the run stopped: the command's error text.
  failure: string | null;
  after: MachineStatus | null;
}

export const emptyInstall: InstallState = { machine: null, report: null, steps: [], running: false, failure: null, after: null };

export type InstallAction =
  | { type: 'shown'; machine: string; report: PlanReport }
  | { type: 'started' }
  | { type: 'progress'; progress: InstallProgress }
  | { type: 'ended'; status: MachineStatus }
  | { type: 'failed'; error: string };

export function reduceInstall(s: InstallState, a: InstallAction): InstallState {
  switch (a.type) {
    case 'shown':
      return {
        ...emptyInstall,
        machine: a.machine,
        report: a.report,
        steps: a.report.steps.map((st) => ({ label: st.label, optional: st.optional, status: 'waiting', error: null })),
      };
    case 'started':
      return { ...s, running: true, failure: null, after: null };
    case 'progress': {
      const p = a.progress;
      // Another machine's run, or a plan shown before: not the one on show.
      if (p.machine !== s.machine || p.plan_id !== s.report?.plan_id) return s;
      const steps = s.steps.slice();
      while (steps.length < p.total) steps.push({ label: '', optional: false, status: 'waiting', error: null });
      const was = steps[p.index];
      if (!was) return s;
      steps[p.index] = { ...was, label: p.label, status: p.status, error: p.error ?? null };
      return { ...s, steps };
    }
    case 'ended':
      return { ...s, running: false, after: a.status };
    case 'failed':
      return { ...s, running: false, failure: a.error };
  }
}

// Steps over, out of all: what the progress bar shows.
export function installProgress(s: InstallState): { over: number; total: number } {
  const over = s.steps.filter((st) => st.status === 'done' || st.status === 'failed' || st.status === 'skipped').length;
  return { over, total: s.steps.length };
}

// ---------- agents and their conversations, one machine at a time ----------

export interface AgentsState {
  machine: string;
  agents: Agent[];
  // Agent id to its conversation, oldest first.
  messages: Record<string, AgentMessage[]>;
  // Agent id to whether a turn runs.
  working: Record<string, boolean>;
  // Agents whose record changed since it was read: the view reads them again.
  stale: string[];
  link: { connected: boolean; version: string | null; error: string | null } | null;
}

export const emptyAgents = (machine: string): AgentsState => ({
  machine,
  agents: [],
  messages: {},
  working: {},
  stale: [],
  link: null,
});

export type AgentsAction =
  | { type: 'listed'; machine: string; agents: Agent[] }
  | { type: 'history'; machine: string; agent: string; messages: AgentMessage[] }
  | { type: 'changed'; machine: string; agent: Agent }
  | { type: 'removed'; machine: string; agent: string }
  | { type: 'event'; event: Json }
  | { type: 'link'; machine: string; connected: boolean; version?: string; error?: string };

const str = (o: Record<string, Json>, k: string): string | undefined => (typeof o[k] === 'string' ? (o[k] as string) : undefined);

function appendMessage(list: AgentMessage[], m: AgentMessage): AgentMessage[] {
  if (m.id !== undefined && m.id !== null && list.some((x) => x.id === m.id && x.role === m.role)) return list;
  return [...list, m];
}

function withAgent(s: AgentsState, id: string, edit: (a: Agent) => Agent): AgentsState {
  const i = s.agents.findIndex((a) => a.id === id);
  if (i < 0) return s;
  const agents = s.agents.slice();
  agents[i] = edit(agents[i]!);
  return { ...s, agents };
}

function onEvent(s: AgentsState, e: Json): AgentsState {
  if (typeof e !== 'object' || e === null || Array.isArray(e)) return s;
  if (machineKey(str(e, 'machine')) !== s.machine) return s;
  const agent = str(e, 'agent');
  if (!agent) return s;
  switch (str(e, 'kind')) {
    case 'agent_state': {
      const state = str(e, 'state') ?? '';
      return withAgent(s, agent, (a) => ({ ...a, state, paused: state === 'paused' }));
    }
    case 'message': {
      const m: AgentMessage = {
        agent,
        id: typeof e.id === 'number' ? e.id : null,
        role: str(e, 'role') ?? '',
        text: str(e, 'text') ?? '',
        ms: typeof e.ms === 'number' ? e.ms : 0,
        notice: e.notice === true,
      };
      return { ...s, messages: { ...s.messages, [agent]: appendMessage(s.messages[agent] ?? [], m) } };
    }
    case 'turn_start':
      return { ...s, working: { ...s.working, [agent]: true } };
    case 'turn_end':
      return { ...s, working: { ...s.working, [agent]: false } };
    case 'agent_changed':
      return s.stale.includes(agent) ? s : { ...s, stale: [...s.stale, agent] };
    default:
      return s;
  }
}

export function reduceAgents(s: AgentsState, a: AgentsAction): AgentsState {
  if (a.type === 'event') return onEvent(s, a.event);
  if (machineKey(a.machine) !== s.machine) return s;
  switch (a.type) {
    case 'listed':
      return { ...s, agents: a.agents, stale: [] };
    case 'history': {
      // The log read and the events seen meanwhile: each line once.
      let merged = a.messages;
      for (const m of s.messages[a.agent] ?? []) merged = appendMessage(merged, m);
      return { ...s, messages: { ...s.messages, [a.agent]: merged } };
    }
    case 'changed': {
      const known = s.agents.some((x) => x.id === a.agent.id);
      const agents = known ? s.agents.map((x) => (x.id === a.agent.id ? a.agent : x)) : [...s.agents, a.agent];
      return { ...s, agents, stale: s.stale.filter((id) => id !== a.agent.id) };
    }
    case 'removed': {
      const { [a.agent]: _gone, ...messages } = s.messages;
      return { ...s, agents: s.agents.filter((x) => x.id !== a.agent), messages };
    }
    case 'link':
      return { ...s, link: { connected: a.connected, version: a.version ?? null, error: a.error ?? null } };
  }
}

export function stateWords(a: Agent, working: boolean): string {
  if (a.paused || a.state === 'paused') return 'paused';
  if (working || a.state === 'working') return 'working';
  if (a.state === 'waiting') return 'waiting for you';
  return a.state ? a.state : 'idle';
}

// A daemon's refusal through the proxy: its own "error" text, else the status.
export function replyError(status: number, body: unknown): string | null {
  if (status >= 200 && status < 300) return null;
  if (typeof body === 'object' && body !== null && typeof (body as { error?: unknown }).error === 'string')
    return (body as { error: string }).error;
  return `HTTP ${status}`;
}

// Lines of a multi-line field as the daemon takes lists.
export function linesOf(text: string): string[] {
  return text
    .split('\n')
    .map((l) => l.trim())
    .filter((l) => l !== '');
}

// ---------- scheduled tasks ----------

export type Cadence =
  | { kind: 'once'; at_ms: number }
  | { kind: 'interval'; every_seconds: number }
  | { kind: 'daily_at'; hour: number; minute: number }
  | { kind: 'cron'; expr: string };

export interface AgentTask {
  id: string;
  title: string;
  prompt: string;
  cadence: Cadence;
  paused: boolean;
  next_run_ms: number | null;
  last_run_ms: number | null;
  last_status: string | null;
}

const two = (n: number) => String(n).padStart(2, '0');

export function cadenceWords(c: Cadence): string {
  switch (c.kind) {
    case 'once':
      return `once, ${new Date(c.at_ms).toLocaleString()}`;
    case 'interval':
      return c.every_seconds % 3600 === 0
        ? `every ${c.every_seconds / 3600} h`
        : c.every_seconds % 60 === 0
          ? `every ${c.every_seconds / 60} min`
          : `every ${c.every_seconds} s`;
    case 'daily_at':
      return `every day at ${two(c.hour)}:${two(c.minute)}`;
    case 'cron':
      return `cron ${c.expr}`;
  }
}

// ---------- Telegram bots held by the app during a move ----------

// A held token's record as "agents_bot_pending" lists it, in words; a token never reaches the page.
export function heldWords(h: Record<string, unknown>): string {
  return Object.entries(h)
    .filter(([k, v]) => k !== 'token' && v !== null && v !== undefined && v !== '')
    .map(([k, v]) => `${k.replace(/_/g, ' ')}: ${typeof v === 'object' ? JSON.stringify(v) : String(v)}`)
    .join(' · ');
}

// Upload pieces of a file: offsets and lengths of at most `chunk` bytes, one piece for an empty file.
export function pieces(size: number, chunk: number): { offset: number; len: number; last: boolean }[] {
  if (size <= 0) return [{ offset: 0, len: 0, last: true }];
  const out: { offset: number; len: number; last: boolean }[] = [];
  for (let offset = 0; offset < size; offset += chunk) {
    const len = Math.min(chunk, size - offset);
    out.push({ offset, len, last: offset + len >= size });
  }
  return out;
}

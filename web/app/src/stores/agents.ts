// The agents view's state, from what the daemons answer through the proxy and what the relay,
// the install runs and the switch file say. Pure.
import type {
  Agent,
  AgentMessage,
  DaemonEvent,
  FileRef,
  InstallProgress,
  MachineStatus,
  PlanReport,
  RunView,
  ServiceAction,
  ServiceStatus,
  StepStatus,
  ThisMachine,
} from '../bridge/agents-types';
import type { AgentMood } from '../i18n/shapes';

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

// What the core's service layer does on this machine: start, repair and update act through
// launchd, so without it the status is all there is.
export function serviceActions(here: ThisMachine | null): ServiceAction[] {
  if (!here?.launchd) return ['agents_service_status'];
  return ['agents_service_status', 'agents_service_ensure', 'agents_service_repair', 'agents_service_update'];
}

// ---------- install plans and their runs ----------

export interface RunStep {
  label: string;
  line: string;
  optional: boolean;
  status: StepStatus | 'waiting';
  error: string | null;
}

export interface InstallState {
  machine: string | null;
  report: PlanReport | null;
  // The plan whose steps are on show: the report's, or the core's run's when the page did not see
  // it shown (a run begun before a reload, or by the control point).
  planId: string | null;
  // The plan's type, full installation or update: the report's, or the core's run's.
  full: boolean | null;
  steps: RunStep[];
  running: boolean;
  // Why the run stopped: the command's error text.
  failure: string | null;
  after: MachineStatus | null;
}

export const emptyInstall: InstallState = { machine: null, report: null, planId: null, full: null, steps: [], running: false, failure: null, after: null };

export type InstallAction =
  | { type: 'shown'; machine: string; report: PlanReport }
  | { type: 'started' }
  | { type: 'progress'; progress: InstallProgress }
  | { type: 'ended'; status: MachineStatus }
  | { type: 'failed'; error: string }
  // The core's newest run of a machine, as it answers or tells it.
  | { type: 'run'; run: RunView };

// How far a step has gone: waiting, then running, then its end.
const STEP_RANK: Record<StepStatus | 'waiting', number> = { waiting: 0, running: 1, done: 2, failed: 2, skipped: 2 };

export function reduceInstall(s: InstallState, a: InstallAction): InstallState {
  switch (a.type) {
    case 'shown':
      return {
        ...emptyInstall,
        machine: a.machine,
        report: a.report,
        planId: a.report.plan_id,
        full: a.report.full,
        steps: a.report.steps.map((st) => ({ label: st.label, line: st.line, optional: st.optional, status: 'waiting', error: null })),
      };
    case 'started':
      return { ...s, running: true, failure: null, after: null };
    case 'progress': {
      const p = a.progress;
      // Another machine's run, or a plan shown before: not the one on show.
      if (p.machine !== s.machine || p.plan_id !== s.planId) return s;
      const steps = s.steps.slice();
      while (steps.length < p.total) steps.push({ label: '', line: '', optional: false, status: 'waiting', error: null });
      const was = steps[p.index];
      if (!was) return s;
      steps[p.index] = { ...was, label: p.label, status: p.status, error: p.error ?? null };
      return { ...s, steps };
    }
    case 'ended':
      return { ...s, running: false, after: a.status };
    case 'failed':
      return { ...s, running: false, failure: a.error };
    case 'run': {
      const r = a.run;
      // Another machine's, or a run older than the plan shown since: not the one on show.
      if (s.machine !== null && r.machine !== s.machine) return s;
      if (s.report && s.planId !== r.plan_id && !s.running) return s;
      // An answer read before a step's event that came first: the step keeps what the event said,
      // since a step of a run only moves on.
      const known = s.planId === r.plan_id ? s.steps : [];
      return {
        machine: r.machine,
        report: s.planId === r.plan_id ? s.report : null,
        planId: r.plan_id,
        full: r.full,
        steps: r.steps.map((st, i) => {
          const seen = known[i];
          return seen && STEP_RANK[seen.status] > STEP_RANK[st.status] ? { ...st, status: seen.status, error: seen.error } : { ...st };
        }),
        running: r.running,
        // The page's own call may have said more (a refusal before any step): kept until the core ends it.
        failure: r.failure ?? (r.running ? null : s.planId === r.plan_id ? s.failure : null),
        after: r.after,
      };
    }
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
  // Agent id to the ids of its tool uses waiting for the owner's approval.
  asking: Record<string, string[]>;
  // Agents whose record changed since it was read: the view reads them again.
  stale: string[];
  link: { connected: boolean; version: string | null; error: string | null } | null;
  // Why the agents could not be read, until they are.
  error: string | null;
}

export const emptyAgents = (machine: string): AgentsState => ({
  machine,
  agents: [],
  messages: {},
  working: {},
  asking: {},
  stale: [],
  link: null,
  error: null,
});

export type AgentsAction =
  | { type: 'listed'; machine: string; agents: Agent[] }
  | { type: 'unread'; machine: string; error: string }
  | { type: 'history'; machine: string; agent: string; messages: AgentMessage[] }
  | { type: 'approvals'; machine: string; pending: { id: string; agent: string }[] }
  | { type: 'changed'; machine: string; agent: Agent }
  | { type: 'removed'; machine: string; agent: string }
  | { type: 'event'; event: DaemonEvent }
  | { type: 'link'; machine: string; connected: boolean; version?: string; error?: string };

// Who wrote a turn when it was not the owner: a Telegram account the daemon does not hold as the
// owner, by the name the daemon gives it ("@" and its user name), or `unnamed` when it has none.
// Null for the owner's own turns (in the app, or from the owner's Telegram account).
export function writer(m: AgentMessage, unnamed: string): string | null {
  const o = m.origin;
  if (m.role !== 'user' || o === null || typeof o !== 'object' || Array.isArray(o)) return null;
  const telegram = o.kind === 'telegram' || typeof o.user_id === 'number';
  if (!telegram || o.app === true || o.owner === true) return null;
  return typeof o.from === 'string' && o.from.trim() !== '' ? o.from : unnamed;
}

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

function asked(s: AgentsState, agent: string, id: string): AgentsState {
  const now = s.asking[agent] ?? [];
  return now.includes(id) ? s : { ...s, asking: { ...s.asking, [agent]: [...now, id] } };
}

function answered(s: AgentsState, agent: string, id: string): AgentsState {
  const now = s.asking[agent];
  if (!now?.includes(id)) return s;
  const rest = now.filter((x) => x !== id);
  const { [agent]: _gone, ...others } = s.asking;
  return { ...s, asking: rest.length > 0 ? { ...others, [agent]: rest } : others };
}

function onEvent(s: AgentsState, e: DaemonEvent): AgentsState {
  if (machineKey(e.machine) !== s.machine) return s;
  switch (e.kind) {
    case 'agent_state':
      return withAgent(s, e.agent, (a) => ({ ...a, state: e.state, paused: e.state === 'paused' }));
    case 'message': {
      const m: AgentMessage = { agent: e.agent, id: e.id ?? null, role: e.role, text: e.text, ms: e.ms, notice: e.notice };
      if (e.files && e.files.length > 0) m.files = e.files;
      if (e.origin !== undefined) m.origin = e.origin;
      return { ...s, messages: { ...s.messages, [e.agent]: appendMessage(s.messages[e.agent] ?? [], m) } };
    }
    case 'turn_start':
      return { ...s, working: { ...s.working, [e.agent]: true } };
    case 'turn_end':
      return { ...s, working: { ...s.working, [e.agent]: false } };
    case 'approval_asked':
      return asked(s, e.pending.agent, e.pending.id);
    case 'approval_resolved':
      return answered(s, e.agent, e.id);
    case 'agent_changed':
      return s.stale.includes(e.agent) ? s : { ...s, stale: [...s.stale, e.agent] };
    default:
      return s;
  }
}

export function reduceAgents(s: AgentsState, a: AgentsAction): AgentsState {
  if (a.type === 'event') return onEvent(s, a.event);
  if (machineKey(a.machine) !== s.machine) return s;
  switch (a.type) {
    case 'listed':
      return { ...s, agents: a.agents, stale: [], error: null };
    case 'unread':
      return { ...s, error: a.error };
    case 'history': {
      // The log read and the events seen meanwhile: each line once.
      let merged = a.messages;
      for (const m of s.messages[a.agent] ?? []) merged = appendMessage(merged, m);
      return { ...s, messages: { ...s.messages, [a.agent]: merged } };
    }
    case 'approvals': {
      const asking: Record<string, string[]> = {};
      for (const p of a.pending) (asking[p.agent] ??= []).push(p.id);
      return { ...s, asking };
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
    case 'link': {
      const link = { connected: a.connected, version: a.version ?? null, error: a.error ?? null };
      // What was running or asked while the stream was cut is read again once it is back.
      return a.connected ? { ...s, link } : { ...s, link, working: {}, asking: {} };
    }
  }
}

// Whether the stream came back after a cut or a failed read: the list, the open conversations and
// the approvals are read again.
export function comesBack(s: AgentsState, connected: boolean): boolean {
  return connected && (s.link?.connected === false || s.error !== null);
}

// The link's error while the followed machine's stream is cut (empty when it gave none): nothing
// can be asked of that daemon then. Null while it answers, before any notice, or for another machine.
export function linkDown(s: AgentsState, machine: string): string | null {
  if (machineKey(machine) !== s.machine || s.link?.connected !== false) return null;
  return s.link.error ?? '';
}

// What the agent is doing as far as the view knows: nothing is known while its daemon is out of reach.
export function agentMood(s: AgentsState, a: Agent): AgentMood {
  if (s.link?.connected === false) return 'unknown';
  if (a.paused || a.state === 'paused') return 'paused';
  if ((s.asking[a.id]?.length ?? 0) > 0) return 'asking';
  if (s.working[a.id] || a.state === 'working') return 'working';
  if (a.state === 'waiting') return 'waiting';
  if (a.state === 'dead' || a.state === 'stopped') return 'stopped';
  return 'idle';
}

// Lines of a multi-line field as the daemon takes lists.
export function linesOf(text: string): string[] {
  return text
    .split('\n')
    .map((l) => l.trim())
    .filter((l) => l !== '');
}

// ---------- files a message carries ----------

export const savedKey = (machine: string, agent: string, f: FileRef): string => `${machine}/${agent}/${f.path}`;

// Where a file was saved, or why not, in words; nothing before it is asked.
export function savedWords(said: { path: string } | { error: string } | undefined, words: (path: string) => string): string | null {
  if (!said) return null;
  return 'path' in said ? words(said.path) : said.error;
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

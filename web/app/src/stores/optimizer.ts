// The optimizer of one machine as the page holds it: its schedule, its runs, its audit, and the
// daemon's journal of the changes applied this week. Pure: the live store feeds it the answers.
import type {
  AgentAudit,
  AppliedEntry,
  MachineAudit,
  Operation,
  OptimizerRun,
  OptimizerSettings,
  Recommendation,
} from '../bridge/owner-types';

export interface OptimizerState {
  machine: string;
  settings: OptimizerSettings | null;
  runs: OptimizerRun[];
  open: OptimizerRun | null;
  audit: MachineAudit | null;
  applied: AppliedEntry[];
  // Agent id → name, and per agent task id → title, so that changes read with names.
  names: Record<string, string>;
  titles: Record<string, Record<string, string>>;
  error: string | null;
}

export const emptyOptimizer = (machine: string): OptimizerState => ({
  machine,
  settings: null,
  runs: [],
  open: null,
  audit: null,
  applied: [],
  names: {},
  titles: {},
  error: null,
});

export type OptimizerAction =
  | { type: 'machine'; machine: string }
  | { type: 'read'; machine: string; settings: OptimizerSettings; runs: OptimizerRun[]; applied: AppliedEntry[]; names: Record<string, string> }
  | { type: 'failed'; machine: string; error: string }
  | { type: 'settings'; machine: string; settings: OptimizerSettings }
  | { type: 'audit'; machine: string; audit: MachineAudit }
  | { type: 'run'; machine: string; run: OptimizerRun }
  | { type: 'applied'; machine: string; applied: AppliedEntry[] }
  | { type: 'titles'; machine: string; agent: string; titles: Record<string, string> };

export function reduceOptimizer(s: OptimizerState, a: OptimizerAction): OptimizerState {
  if (a.type === 'machine') return a.machine === s.machine ? s : emptyOptimizer(a.machine);
  // An answer of the machine that was shown before the switch is not this one's.
  if (a.machine !== s.machine) return s;
  switch (a.type) {
    case 'read':
      return { ...s, settings: a.settings, runs: a.runs, applied: a.applied, names: a.names, error: null };
    case 'failed':
      return { ...s, error: a.error };
    case 'settings':
      return { ...s, settings: a.settings };
    case 'audit':
      return { ...s, audit: a.audit };
    case 'run':
      return { ...s, open: a.run, runs: s.runs.map((r) => (r.id === a.run.id ? { ...r, ...a.run } : r)) };
    case 'applied':
      return { ...s, applied: a.applied };
    case 'titles':
      return { ...s, titles: { ...s.titles, [a.agent]: a.titles } };
  }
}

// Operations compare as JSON values: the same keys with the same values, whatever their order.
export function sameValue(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  const ka = Object.keys(a);
  const kb = Object.keys(b);
  if (ka.length !== kb.length) return false;
  return ka.every((k) => Object.hasOwn(b, k) && sameValue((a as Record<string, unknown>)[k], (b as Record<string, unknown>)[k]));
}

// The journal's newest entry for the change a recommendation proposes, once it has been applied.
export function entryOf(r: Recommendation, applied: readonly AppliedEntry[]): AppliedEntry | null {
  if (!r.op) return null;
  return applied.find((e) => sameValue(e.op, r.op)) ?? null;
}

// The agents and tasks that the journal and the open run name, whose titles the page must read.
export function agentsWithTasks(applied: readonly AppliedEntry[], open: OptimizerRun | null): string[] {
  const ops: Operation[] = [...applied.flatMap((e) => [e.op]), ...(open?.recommendations ?? []).flatMap((r) => (r.op ? [r.op] : []))];
  return [...new Set(ops.filter((o) => 'task' in o).map((o) => o.agent))];
}

export interface AuditRow {
  id: string;
  name: string;
  model: string;
  paused: boolean;
  lead: boolean;
  said: number;
  repeated: number;
  asked: number;
  refused: number;
  expired: number;
  tasks: number;
  failures: number;
  errors: number;
  waiting: number;
}

const sum = (xs: number[]) => xs.reduce((a, b) => a + b, 0);

// One line per audited agent: what it said, what it asked, how its tasks ran, what waits.
export function auditRow(a: AgentAudit): AuditRow {
  const days = a.approvals.by_day;
  return {
    id: a.id,
    name: a.name,
    model: a.model,
    paused: a.paused,
    lead: a.lead,
    said: sum(a.messages.by_day.map((d) => d.replies + d.notices + d.updates + d.task_results)),
    repeated: a.messages.duplicate_share,
    asked: sum(days.map((d) => d.asked)),
    refused: sum(days.map((d) => d.refused)),
    expired: sum(days.map((d) => d.expired)),
    tasks: a.tasks.length,
    failures: sum(a.tasks.map((t) => t.failures)),
    errors: sum(Object.values(a.errors).map((n) => n ?? 0)),
    waiting: a.waiting.approvals_pending + (a.waiting.question_age_s === null ? 0 : 1),
  };
}

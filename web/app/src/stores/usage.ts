// The engines' update records, as `cli_update_snapshot` and checks answer them and as "cli-update"
// reports a running update. Pure.
import type { CodexQuotaSnapshot, EngineStatus } from '../bridge/usage-types';
import { en } from '../i18n/en';

export interface UpdatesState {
  records: EngineStatus[];
  // Engine to what its running or last update said: "launched", "failed" or "success".
  running: Record<string, { status: string; from: string | null; to: string | null }>;
}

export const emptyUpdates: UpdatesState = { records: [], running: {} };

export type UpdatesAction =
  | { type: 'snapshot'; records: EngineStatus[] }
  | { type: 'checked'; record: EngineStatus }
  | { type: 'event'; engine: string; status: string; from: string | null; to: string | null };

export function reduceUpdates(s: UpdatesState, a: UpdatesAction): UpdatesState {
  switch (a.type) {
    case 'snapshot':
      return { ...s, records: a.records };
    case 'checked': {
      const others = s.records.filter((r) => r.engine !== a.record.engine);
      return { ...s, records: [...others, a.record].sort((x, y) => ORDER.indexOf(x.engine) - ORDER.indexOf(y.engine)) };
    }
    case 'event':
      return { ...s, running: { ...s.running, [a.engine]: { status: a.status, from: a.from, to: a.to } } };
  }
}

const ORDER = ['claude', 'grok', 'codex'];

// What the status line last told of a session, as label and value rows: the model, the session,
// its folder, its cost, time and lines changed, and its usage windows. Only fields of the status
// line's own shape are read; a snapshot that does not parse says nothing.
export function liveRows(body: string): [string, string][] {
  let v: unknown;
  try {
    v = JSON.parse(body);
  } catch {
    return [];
  }
  if (typeof v !== 'object' || v === null || Array.isArray(v)) return [];
  const o = v as Record<string, unknown>;
  const obj = (x: unknown): Record<string, unknown> => (typeof x === 'object' && x !== null && !Array.isArray(x) ? (x as Record<string, unknown>) : {});
  const str = (x: unknown): string | null => (typeof x === 'string' && x.trim() ? x : null);
  const num = (x: unknown): number | null => (typeof x === 'number' && Number.isFinite(x) ? x : null);
  const f = en.usage.liveField;
  const rows: [string, string][] = [];
  const put = (label: string, value: string | null) => {
    if (value !== null) rows.push([label, value]);
  };
  const model = obj(o.model);
  put(f.model, str(model.display_name) ?? str(model.id));
  put(f.session, str(o.session_id));
  put(f.folder, str(obj(o.workspace).current_dir) ?? str(o.cwd));
  put(f.version, str(o.version));
  const cost = obj(o.cost);
  const usd = num(cost.total_cost_usd);
  put(f.cost, usd === null ? null : `$${usd.toFixed(2)}`);
  const ms = num(cost.total_duration_ms);
  put(f.time, ms === null ? null : `${Math.round(ms / 1000)} s`);
  const added = num(cost.total_lines_added);
  const removed = num(cost.total_lines_removed);
  put(f.lines, added === null && removed === null ? null : `+${added ?? 0} −${removed ?? 0}`);
  const limits = obj(o.rate_limits);
  for (const [key, label] of [['five_hour', f.fiveHours], ['seven_day', f.week]] as const) {
    const used = num(obj(limits[key]).used_percentage) ?? num(obj(limits[key]).utilization);
    put(label, used === null ? null : f.used(Math.round(used)));
  }
  return rows;
}

// Codex's limits after an update: a turn that tells no window (or no plan) leaves the ones known.
export function withCodexUpdate(known: CodexQuotaSnapshot | null, update: CodexQuotaSnapshot): CodexQuotaSnapshot {
  if (!known) return update;
  return {
    primary: update.primary ?? known.primary,
    secondary: update.secondary ?? known.secondary,
    plan_type: update.plan_type ?? known.plan_type,
    reset_credits_available: update.reset_credits_available ?? known.reset_credits_available,
    fetched_ms: update.fetched_ms,
  };
}

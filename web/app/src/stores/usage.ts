// The engines' update records, as `cli_update_snapshot` and checks answer them and as "cli-update"
// reports a running update. Pure.
import type { EngineStatus } from '../bridge/usage-types';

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

// Live usage the events carry: Claude's windows seen in rate-limit events, Codex's rate limits,
// and the engines' updates.
import { on } from '../bridge/client';
import type { QuotaSnapshot } from '../bridge/types';
import type { CodexQuotaSnapshot } from '../bridge/usage-types';
import { emptyUpdates, reduceUpdates, type UpdatesAction, type UpdatesState } from './usage';

class UsageStore {
  claudeQuota = $state.raw<QuotaSnapshot | null>(null);
  codexQuota = $state.raw<CodexQuotaSnapshot | null>(null);
  updates = $state.raw<UpdatesState>(emptyUpdates);

  dispatch(a: UpdatesAction): void {
    this.updates = reduceUpdates(this.updates, a);
  }

  listen(): void {
    on('quota_update', (q) => (this.claudeQuota = q));
    on('codex_quota_update', (q) => (this.codexQuota = q));
    on('cli-update', (e) => this.dispatch({ type: 'event', engine: e.engine, status: e.status, from: e.from, to: e.to }));
  }
}

export const usage = new UsageStore();

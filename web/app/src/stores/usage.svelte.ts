// Live usage the events carry: Claude's windows seen in rate-limit events, Codex's rate limits,
// and the engines' updates.
import { call, on } from '../bridge/client';
import type { QuotaSnapshot } from '../bridge/types';
import type {
  ClaudeActivity,
  ClaudeSubscription,
  ClaudeUsage,
  ClaudeUsageLimits,
  CodexQuotaSnapshot,
  GrokUsageSnapshot,
  UsageSnapshotFile,
} from '../bridge/usage-types';
import { orSaid as read } from './notices.svelte';
import { emptyUpdates, reduceUpdates, withCodexUpdate, type UpdatesAction, type UpdatesState } from './usage';

class UsageStore {
  #claudeQuota = $state.raw<QuotaSnapshot | null>(null);
  get claudeQuota() { return this.#claudeQuota; }
  #codexQuota = $state.raw<CodexQuotaSnapshot | null>(null);
  get codexQuota() { return this.#codexQuota; }
  #updates = $state.raw<UpdatesState>(emptyUpdates);
  get updates() { return this.#updates; }
  #limits = $state.raw<ClaudeUsageLimits | null>(null);
  get limits() { return this.#limits; }
  #subscription = $state.raw<ClaudeSubscription | null>(null);
  get subscription() { return this.#subscription; }
  #local = $state.raw<ClaudeUsage | null>(null);
  get local() { return this.#local; }
  #activity = $state.raw<ClaudeActivity | null>(null);
  get activity() { return this.#activity; }
  #live = $state.raw<UsageSnapshotFile | null>(null);
  get live() { return this.#live; }
  #grok = $state.raw<GrokUsageSnapshot | null>(null);
  get grok() { return this.#grok; }
  #codexMissing = $state(false);
  get codexMissing() { return this.#codexMissing; }
  #codexSignedOut = $state(false);
  get codexSignedOut() { return this.#codexSignedOut; }
  #codexUnchecked = $state<string | null>(null);
  get codexUnchecked() { return this.#codexUnchecked; }
  #checking = $state<string | null>(null);
  get checking() { return this.#checking; }

  // Everything the usage view shows, each asked on its own.
  load(): void {
    void read('read_claude_usage_limits', () => call('read_claude_usage_limits')).then((v) => v && (this.#limits = v));
    void read('read_claude_subscription', () => call('read_claude_subscription')).then((v) => v && (this.#subscription = v));
    void read('read_claude_usage', () => call('read_claude_usage')).then((v) => v && (this.#local = v));
    void read('read_claude_daily_activity', () => call('read_claude_daily_activity')).then((v) => v && (this.#activity = v));
    void read('grok_usage', () => call('grok_usage')).then((v) => v && (this.#grok = v));
    // Codex's limits are asked of its app-server, which a machine without Codex cannot start.
    // Signed in to no account, it would only answer its raw "authentication required".
    void read('codex_quota_read', async () => {
      const a = await call('codex_available');
      this.#codexMissing = !a.installed;
      this.#codexSignedOut = a.installed && !a.logged_in && !a.detail;
      this.#codexUnchecked = a.installed && !a.logged_in ? (a.detail ?? null) : null;
      if (a.installed && a.logged_in) this.#codexQuota = await call('codex_quota_read');
    });
    void read('cli_update_snapshot', () => call('cli_update_snapshot')).then((records) => records && this.dispatch({ type: 'snapshot', records }));
  }

  // The status-line dumper rewrites its snapshot as sessions run.
  async readLive(): Promise<void> {
    const v = await read('read_claude_usage_snapshot', () => call('read_claude_usage_snapshot'));
    if (v) this.#live = v;
  }

  async check(engine: string): Promise<void> {
    this.#checking = engine;
    const record = await read('cli_update_check_now', () => call('cli_update_check_now', { engine }));
    if (record) this.dispatch({ type: 'checked', record });
    this.#checking = null;
  }

  dispatch(a: UpdatesAction): void {
    this.#updates = reduceUpdates(this.#updates, a);
  }

  listen(): void {
    on('quota_update', (q) => (this.#claudeQuota = q));
    on('codex_quota_update', (q) => (this.#codexQuota = withCodexUpdate(this.#codexQuota, q)));
    on('cli-update', (e) => this.dispatch({ type: 'event', engine: e.engine, status: e.status, from: e.from, to: e.to }));
  }
}

export const usage = new UsageStore();

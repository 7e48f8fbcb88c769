// The records of the chat, conversation, usage and engine commands, with the keys the app writes.

// What a running session last read of its account's limits, in percent.
export interface SeenUsage {
  five_hour_pct: number | null;
  five_hour_resets_ms: number | null;
  week_pct: number | null;
  week_resets_ms: number | null;
  seen_ms: number;
}

export interface AccountView {
  id: string;
  label: string;
  kind: string;
  has_token: boolean;
  exhausted_until_ms: number | null;
  seen: SeenUsage | null;
}

export interface RotationView {
  enabled: boolean;
  order: string[];
  accounts: AccountView[];
  chosen: string | null;
}

export interface RotationSet {
  enabled: boolean;
  order: string[];
  chosen: string | null;
}

export interface UsageBucket {
  utilization: number;
  resets_at: string;
}

export interface UsageLimitRow {
  kind: string;
  group: string;
  label: string | null;
  model: string | null;
  percent: number;
  resets_at: string;
  is_active: boolean;
}

export interface ClaudeUsageLimits {
  five_hour: UsageBucket;
  seven_day: UsageBucket;
  seven_day_sonnet: UsageBucket;
  limits: UsageLimitRow[];
  all_buckets: Record<string, UsageBucket>;
  error: string | null;
}

export interface ClaudeSubscription {
  subscription_type: string;
  rate_limit_tier: string;
  authenticated: boolean;
  // ANTHROPIC_API_KEY reaches the chats from the app's environment.
  api_key: boolean;
}

export interface ModelUsage {
  input_tokens: number;
  output_tokens: number;
  cache_creation_input_tokens: number;
  cache_read_input_tokens: number;
}

export interface ClaudeUsage {
  all_time: Record<string, ModelUsage>;
  today: Record<string, ModelUsage>;
  session_count: number;
}

export interface DailyActivity {
  date: string;
  message_count: number;
  session_count: number;
  tool_call_count: number;
}

export interface ClaudeActivity {
  today: DailyActivity;
  all_time: DailyActivity;
  last_computed_date: string;
}

export interface UsageSnapshotFile {
  body: string;
  mtime_ms: number;
}

export interface EngineStatus {
  engine: string;
  installed: boolean;
  installedVersion: string | null;
  latestVersion: string | null;
  installMethod: string;
  status: 'not_installed' | 'unknown' | 'up_to_date' | 'manual' | 'update_launched';
  manualCommand: string | null;
  installHint: string | null;
  checkedAtMs: number;
}

export interface EngineAvailability {
  installed: boolean;
  logged_in: boolean;
  detail?: string | null;
}

export interface CodexModel {
  id: string;
  displayName: string;
  defaultReasoningEffort: string | null;
  supportedReasoningEfforts: string[];
  inputModalities: string[];
  isDefault: boolean;
}

export interface RateWindow {
  used_percent: number;
  window_duration_mins: number | null;
  resets_at_ms: number | null;
}

export interface CodexQuotaSnapshot {
  primary: RateWindow | null;
  secondary: RateWindow | null;
  plan_type: string | null;
  reset_credits_available: number | null;
  fetched_ms: number;
}

export interface GrokUsageSnapshot {
  ok: boolean;
  reason: 'missing' | 'expired' | 'http' | 'parse' | null;
  plan: string | null;
  usedPercent: number | null;
  resetsAt: string | null;
  products: { product: string; usedPercent: number }[];
}

export interface EngineHistoryRecord {
  kind: string;
  text: string;
  toolName: string | null;
  toolId: string | null;
  toolInput: string | null;
  tsMs: number;
}

export type Engine = 'claude' | 'codex' | 'grok';

export interface ConversationEntry {
  project_id: string;
  project_name: string;
  project_path: string;
  session_id: string;
  label: string;
  saved: boolean;
  opened: boolean;
  engine: Engine;
  model: string | null;
  modified_ms: number;
  size_bytes: number;
  last_text: string;
  last_role: string;
  ai_title: string;
  last_prompt: string;
  gen_title: string;
}

export interface FileDraft {
  path: string;
  text: string;
  base: string;
  savedAt: number;
}

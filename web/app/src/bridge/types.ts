// The records commands answer and events carry, with the keys the app writes.

export interface Project {
  id: string;
  path: string;
  name: string;
  last_opened_unix_ms: number;
}

export interface ProjectsFile {
  projects: Project[];
  active_project_id: string | null;
}

export interface SwitchResult {
  ok: boolean;
}

export type ProjectIcon = { kind: 'image'; data_uri: string } | { kind: 'emoji'; emoji: string } | { kind: 'none' };

// A session's titles: Claude Code's own, its last prompt, and the one the app had a model write
// (empty when none).
export interface AutoTitle {
  ai_title: string;
  last_prompt: string;
  gen_title: string;
}

// What the Chief asks the window to open: a chat in a project, given a first message.
export interface ChiefOpenAsk {
  token: string;
  project_id: string;
  text: string;
}

export interface ChiefMessage {
  term_id: string;
  text: string;
}

export interface AssistantInfo {
  cwd: string;
  session_id: string | null;
}

export interface FileEntry {
  name: string;
  path: string;
  is_dir: boolean;
  is_hidden: boolean;
}

export type NotificationKind = 'info' | 'success' | 'warn' | 'error';

export interface Notification {
  title: string;
  body: string;
  kind: NotificationKind;
  source: string;
  ts_ms: number;
}

export interface PersistedSession {
  session_id: string;
  label: string;
  cwd: string;
  skip_permissions: boolean;
  created_at_ms: number;
  font_size: number | null;
  font_family: string | null;
  line_height: number | null;
  notes: string | null;
  model: string | null;
}

export interface ChatSpawnArgs {
  cwd: string;
  resume_session_id?: string | null;
  skip_permissions?: boolean;
  model?: string | null;
  effort?: string | null;
  fast_mode?: boolean;
  agent_id?: string | null;
  org_project?: string | null;
  reuse_term_id?: string | null;
  profile?: string | null;
}

export interface ChatSpawnResult {
  term_id: string;
  session_id: string | null;
  resumed: boolean;
}

// A stored Claude conversation of a project, as `list_resumable_sessions` lists it.
export interface ResumableSession {
  session_id: string;
  jsonl_path: string;
  modified_ms: number;
  size_bytes: number;
  first_user_text: string;
  user_turn_count: number;
}

// What `codex_engine_info` says of the installed Codex.
export interface CodexEngineInfo {
  installed: boolean;
  loggedIn: boolean;
  version: string | null;
  dialect: string | null;
  detail: string | null;
  probedMs: number;
}

// The answer of `chat_switch_model`: whether the conversation went on under the new model.
export interface ModelSwitched {
  resumed: boolean;
  session_id: string | null;
}

export type Provider = 'claude' | 'codex' | 'grok';
export type Origin = 'user' | 'org';
export type TurnSource = 'user' | 'tool_result' | 'scheduler';

export type TurnStatus =
  | { kind: 'idle' }
  | { kind: 'running' }
  | { kind: 'throttled'; since_ms: number; resets_at_ms: number | null; limit: string | null }
  | { kind: 'context_full'; since_ms: number }
  | { kind: 'hung'; silent_for_ms: number };

export interface OpenTool {
  tool_use_id: string;
  name: string;
  input_digest: string | null;
  started_ms: number;
}

export interface PendingPermission {
  request_id: string;
  tool_name: string;
  tool_use_id: string | null;
  input_digest: string | null;
  description: string | null;
  decision_reason: string | null;
  asked_ms: number;
  // "Always allow in this session" may be offered for it.
  always_offered: boolean;
}

export interface TaskSnapshot {
  task_id: string;
  tool_use_id: string | null;
  description: string;
  activity: string | null;
  subagent_type: string | null;
  task_type: string | null;
  backgrounded: boolean;
  status: string;
  started_ms: number;
  ended_ms: number | null;
  tool_uses: number;
  total_tokens: number;
  duration_ms: number | null;
  last_tool: string | null;
  summary: string | null;
  error: string | null;
}

export interface SessionSnapshotEntry {
  term_id: string;
  seq: number;
  term_seq: number;
  provider: Provider;
  origin: Origin;
  session_id: string | null;
  conversation: number;
  agent_id: string | null;
  org_project: string | null;
  turn_status: TurnStatus;
  turn_id: number | null;
  turn_started_ms: number | null;
  turn_source: TurnSource | null;
  phase: string | null;
  open_tools: OpenTool[];
  pending_permissions: PendingPermission[];
  context_tokens: number | null;
  context_window: number | null;
  output_tokens: number;
  last_text_preview: string | null;
  last_text_tail: string | null;
  model: string | null;
  last_activity_ms: number;
  last_produce_ms: number;
  last_output_ms: number;
  last_user_input_ms: number;
  unseen_finish: boolean;
  tasks: TaskSnapshot[];
  process_alive: boolean;
}

// A row of `chat_session_snapshot`: the tracker's entry, then what the tracker does not hold, the
// flag the terminal's claude starts with and the account its launch was told under.
export type SessionSnapshotRow = SessionSnapshotEntry & {
  fast_mode: boolean;
  // `api_key`: the child got ANTHROPIC_API_KEY, which Claude Code uses before any login.
  account: { id: string; label: string; api_key: boolean } | null;
  // The folder the terminal runs in.
  cwd: string | null;
};

export type Edge =
  | { kind: 'spawned'; resume: boolean; reuse: boolean; skip_permissions: boolean; model: string | null; effort: string | null }
  | { kind: 'init'; session_id: string; model: string | null; permission_mode: string | null }
  // `text`: the words the app sent for the person (a schedule), shown as theirs.
  | { kind: 'turn_start'; source: TurnSource; text: string | null }
  | { kind: 'phase'; phase: string }
  | { kind: 'tool_start'; tool_use_id: string; name: string; input_digest: string | null }
  | { kind: 'tool_end'; tool_use_id: string; is_error: boolean }
  | { kind: 'usage'; context_tokens: number; context_window: number | null }
  | { kind: 'output_tokens'; output_tokens: number }
  | { kind: 'permission_denied'; tool_name: string; tool_use_id: string | null }
  | {
      kind: 'permission_asked';
      request_id: string;
      tool_name: string;
      tool_use_id: string | null;
      input_digest: string | null;
      description: string | null;
      decision_reason: string | null;
      always_offered: boolean;
    }
  | { kind: 'permission_resolved'; request_id: string; tool_use_id: string | null; outcome: string }
  | { kind: 'rate_limit'; status: string; resets_at_ms: number | null; limit: string | null }
  | { kind: 'context_overflow' }
  | { kind: 'api_error'; message: string }
  | {
      kind: 'turn_end';
      was_in_flight: boolean;
      ok: boolean;
      subtype: string;
      duration_ms: number;
      cost_usd: number;
      num_turns: number;
      stop_reason: string | null;
      permission_denials: string[];
      final_text_tail: string | null;
      transcript_bytes: number | null;
    }
  | { kind: 'stopping' }
  | { kind: 'exit'; code: number | null; requested: boolean }
  | { kind: 'paused'; idle_ms: number }
  | { kind: 'killed' }
  | { kind: 'heartbeat' };

export interface SessionStateEvent {
  term_id: string;
  seq: number;
  term_seq: number;
  at_ms: number;
  provider: Provider;
  origin: Origin;
  session_id: string | null;
  conversation: number;
  turn: number;
  agent_id: string | null;
  org_project: string | null;
  edge: Edge;
}

export interface QuotaSnapshot {
  five_hour_utilization: number | null;
  five_hour_resets_at_ms: number | null;
  seven_day_utilization: number | null;
  seven_day_resets_at_ms: number | null;
  overage_status: string | null;
  seen_ms: number;
}

export interface SessionTasksEvent {
  term_id: string;
  conversation: number;
  at_ms: number;
  tasks: TaskSnapshot[];
}

export interface QueueStatus {
  position: number;
  term_id: string;
  waiting_total: number;
}

// The end of a chat child: its code (null when signalled or reaped), and why when the app ended it.
export interface ChatExit {
  term_id: string;
  type: 'exit';
  code: number | null;
  requested?: boolean;
  idle_ms?: number;
  subtype?: string;
}

// The records of the workspace, automation and capture commands and events, with the keys the app
// writes.
import type { Json } from './declare';

// App-wide settings: every key may be unset (null).
export interface GlobalConfig {
  terminal_font_size: number | null;
  terminal_font_family: string | null;
  terminal_line_height: number | null;
  theme_id: string | null;
  box_style: string | null;
  max_active_sessions: number | null;
  max_messages_per_session: number | null;
  notify_on_session_done: boolean | null;
  claude_default_model: string | null;
  claude_disable_1m_context: boolean | null;
  claude_subagent_model: string | null;
  claude_default_effort: string | null;
  claude_auto_compact_window_tokens: number | null;
  claude_max_thinking_tokens: number | null;
  grok_default_model: string | null;
  grok_default_reasoning_effort: string | null;
  queue_mode_enabled: boolean | null;
  queue_mode_max_concurrent: number | null;
  cli_auto_update_enabled: boolean | null;
}

export type TaskWriteOutcome = { status: 'written' } | { status: 'conflict'; current: string };

export interface AllProjectTasks {
  bodies: Record<string, string>;
  unreadable: Record<string, string>;
}

export interface ProcessInfo {
  pid: number;
  command: string;
  cwd: string | null;
}

export interface EnvCheck {
  claude_cli: boolean;
  claude_version: string | null;
  claude_authed: boolean;
  node: boolean;
  node_version: string | null;
  git: boolean;
}

// The claude a new chat runs and the login it would use without a rotation account.
export interface ClaudeLogin {
  claude: string | null;
  logged_in: boolean;
  auth_method: string | null;
  detail: string | null;
}

// What a folder's own configuration would run or send once the owner trusts it, for every engine:
// Claude's settings, .mcp.json files, commands, agents and skills, Codex's .codex/config.toml layers.
export interface TrustPreview {
  hooks: { event: string; type: string; command?: string; url?: string; prompt?: string; file: string }[];
  env: { name: string; value: string; file: string; redirects: boolean }[];
  commands: { key: string; command: string; file: string }[];
  mcp_servers: { engine: 'claude' | 'codex'; name: string; command: string; args: string[]; url: string; file: string }[];
  plugins: { kind: 'plugin' | 'marketplace'; name: string; source: string; file: string }[];
  // Each setting that changes what runs without asking, where a tool may act, or what is kept;
  // `carried` false: shown, never applied.
  settings: { key: string; value: string; effect: 'runs' | 'place' | 'kept'; carried: boolean; file: string }[];
  // The folder's own commands, agents and skills, and the files a hook or a helper runs.
  files: { kind: 'command' | 'agent' | 'skill' | 'run'; name: string; file: string; head: string }[];
  unknown: { key: string; file: string }[];
  codex: { file: string; text: string }[];
  skipped: { file: string; error: string }[];
  fingerprint: string;
}

export interface ProjectTrust {
  path: string;
  trusted: boolean;
  root: string | null;
  // An answer is kept for the folder but no longer holds: what it would run changed since.
  changed: boolean;
  preview: TrustPreview;
}

export type SubagentStep =
  | { type: 'tool_use'; id: string | null; name: string | null; input: Record<string, string> }
  | { type: 'text'; text: string }
  | { type: 'tool_result'; tool_use_id: string | null; is_error: boolean };

export interface SubagentLine {
  type: 'assistant' | 'user';
  message: { content: SubagentStep[] };
}

export interface AgentUpdate {
  agentId: string;
  toolUseId: string;
  description: string;
  agentType: string;
  background: boolean;
  finished: boolean;
  stale: boolean;
  mtimeMs: number;
  createdMs: number;
  lines: SubagentLine[];
}

export interface SubagentsPayload {
  watchId: string;
  sessionId: string;
  initial: boolean;
  agents: AgentUpdate[];
}

export type Tone = 'neutral' | 'good' | 'warn' | 'bad' | 'accent';

export interface StoredReport {
  headline: string;
  status: 'working' | 'waiting' | 'blocked' | 'done';
  progress?: number;
  metrics: { label: string; value: string; delta?: string; tone?: Tone }[];
  blockers: { text: string; tone?: Tone }[];
  next: string[];
  actions: { label: string; prompt: string }[];
  widgets: Json[];
  reported_ms: number;
  project_id?: string;
  session_id?: string;
}

export type Cadence = { kind: 'once'; at_ms: number } | { kind: 'interval'; every_seconds: number };

export interface Schedule {
  id: string;
  name: string;
  target_session_id: string;
  target_project_id: string;
  prompt: string;
  cadence: Cadence;
  paused: boolean;
  last_run_ms: number | null;
  next_run_ms: number;
  created_ms: number;
}

export interface CreateScheduleArgs {
  name: string;
  target_session_id: string;
  target_project_id: string;
  prompt: string;
  cadence: Cadence;
}

export interface UpdateScheduleArgs {
  id: string;
  name?: string;
  prompt?: string;
  cadence?: Cadence;
  paused?: boolean;
}

export interface Workflow {
  id: string;
  name: string;
  description: string;
  prompt: string;
  tags: string[];
  created_ms: number;
  updated_ms: number;
}

export interface WorkflowRun {
  run_id: string;
  workflow_id: string;
  started_ms: number;
  ended_ms: number | null;
  target_session_id: string | null;
  target_project_id: string | null;
  prompt: string;
  status: string;
}

export interface Variable {
  key: string;
  value: string;
  description: string;
  created_ms: number;
  updated_ms: number;
}

export type SkillScope = 'global' | 'project' | 'plugin';

export interface SkillInfo {
  scope: SkillScope;
  name: string;
  description: string;
  path: string;
  disabled: boolean;
  hidden_from_menu: boolean;
  plugin: string | null;
}

export interface TranscribeResult {
  text: string;
  elapsed_ms: number;
}

export interface CaptureStateEvent {
  recording: boolean;
}

export interface CaptureDoneEvent {
  path: string;
  frames: string[];
}

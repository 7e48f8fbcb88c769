// What the machine, service, install and proxy commands answer and their events carry, with the
// keys the app writes. The daemon's own bodies (agents, messages) are typed where the page reads them.
import type { Json } from './declare';

export interface Machine {
  id: string;
  label: string;
  ssh_host: string;
  identity_file: string | null;
  arch: string | null;
  dudove_version: string | null;
  added_ms: number;
}

export interface MachinesList {
  app_version: string;
  machines: Machine[];
  ssh_aliases: string[];
}

export type MachineState = 'online' | 'error' | 'not_installed' | 'ssh_unreachable' | 'dudove_down' | '';

export interface MachineStatus {
  id: string;
  reachable: boolean;
  version: string | null;
  agents: number | null;
  pending: number | null;
  error: string | null;
  installed: boolean | null;
  state: MachineState;
  reason: string | null;
  update_available: boolean;
  claude_version: string | null;
  claude_ok: boolean | null;
}

export interface ServiceStatus {
  installed: boolean;
  binary: string | null;
  reachable: boolean;
  version: string | null;
  agents: number | null;
  pending: number | null;
  error: string | null;
  bundled: boolean;
  update_available: boolean;
  claude_version: string | null;
  claude_ok: boolean | null;
  repair: string | null;
}

export interface PlanStep {
  label: string;
  line: string;
  optional: boolean;
}

export interface PlanReport {
  probe: Record<string, unknown>;
  problems: string[];
  full: boolean;
  steps: PlanStep[];
  step_labels: string[];
  previous_binary: string;
  sandbox: { packages: boolean; apparmor: boolean; steps: { label: string; line: string }[] };
  voice: {
    ffmpeg: boolean;
    whisper: boolean;
    model: boolean;
    model_file: string | null;
    unsupported: string | null;
    trash_mb: number | null;
    steps: { label: string; line: string }[];
    faster_whisper: { installed: boolean; unsupported: string | null; disk_mb: number };
  };
  browser: { ready: boolean; version: string; unsupported: string | null; steps: { label: string; line: string }[] };
  plan_id: string | null;
}

export type StepStatus = 'running' | 'done' | 'failed' | 'skipped';

// One "agents_install" event: a step's progress, tagged with its machine and plan.
export interface InstallProgress {
  index: number;
  total: number;
  label: string;
  status: StepStatus;
  error: string | null;
  machine: string;
  plan_id: string;
}

// A machine's newest plan run as the core keeps it ("agents_machine_plan_run", and the event
// "agents_install_run" when one begins or ends): each step as it stands, and how the run ended.
export interface RunView {
  machine: string;
  plan_id: string;
  // A full installation, or an update of the daemon installed.
  full: boolean;
  steps: { label: string; line: string; optional: boolean; status: StepStatus | 'waiting'; error: string | null }[];
  running: boolean;
  failure: string | null;
  after: MachineStatus | null;
}

// A bot token the app holds in memory between two daemons; the token itself never reaches the page.
export interface HeldToken {
  machine: string;
  agent: string;
  bot_id: number | null;
  since_ms: number;
  problem: string;
  // The place label "machine/agent" the move was heading to.
  target: string | null;
}

// The bot hand-offs held until their machine answers, and the bots read in more than one place.
export interface BotPending {
  held: HeldToken[];
  duplicates: { bot_id: number; places: string[] }[];
}

// What a reconciliation of bot hand-offs settled, and what it could not reach.
export interface ReconcileReport {
  confirmed: string[];
  cancelled: string[];
  undecided: [string, string][];
  settling: number;
  unreachable: string[];
  held: HeldToken[];
  duplicates: { bot_id: number; places: string[] }[];
}

export interface ApiOut<B = unknown> {
  status: number;
  body: B;
  hint?: string;
}

// One agent as the daemon's GET /agents shows it.
export interface Agent {
  id: string;
  name: string;
  role: string;
  model: string;
  effort: string | null;
  paused: boolean;
  avatar: string | null;
  work_dirs: string[];
  work_dirs_exclude: string[];
  state?: string;
  session_id?: string | null;
  chief?: boolean;
  atelier?: boolean;
  created_ms: number;
}

// A file a message carries, relative to the agent's workspace: what the daemon's files route serves.
export type FileRef = { path: string; name: string; size: number; mime: string };

// One line of an agent's conversation, from its message log or a "message" event.
export interface AgentMessage {
  agent: string;
  id?: number | null;
  role: string;
  text: string;
  ms: number;
  notice?: boolean;
  files?: FileRef[];
  // Where the line came from, as the daemon keeps it: for a Telegram turn "from" and "owner".
  origin?: Json;
}

// A tool use waiting for the owner, as the daemon's "approval_asked" carries it.
export type PendingApproval = { id: string; agent: string; request_id: string; tool: string; summary: string; asked_ms: number; detail: string };

// One event of a daemon's stream ("kind" first, the fields of its kind), tagged by the relay with
// the machine it came from.
export type DaemonEvent = { machine: string } & (
  | { kind: 'turn_start'; agent: string; origin: Json }
  | { kind: 'agent_state'; agent: string; state: string }
  | { kind: 'message'; agent: string; id?: number; role: string; text: string; ms: number; notice: boolean; origin?: Json; voice?: boolean; files?: FileRef[] }
  | { kind: 'turn_end'; agent: string; is_error: boolean; stopped: boolean }
  | { kind: 'approval_asked'; pending: PendingApproval }
  | { kind: 'approval_resolved'; id: string; agent: string; outcome: string }
  | { kind: 'skill_written'; name: string; author: string | null; action: string }
  | { kind: 'background'; agent: string; work: string; status: string; text: string }
  | { kind: 'telegram_pending'; user: number; username: string | null }
  | { kind: 'account_login'; account: string; state: string; url: string | null; error: string | null }
  | { kind: 'skills_sync_requested'; agent: string }
  | { kind: 'browser_changed'; version: number }
  | { kind: 'browser_cut_all'; version: number; by: string; complete: boolean }
  | { kind: 'agent_changed'; agent: string }
  | { kind: 'chief_task'; id: string; agent: string }
);

// What "agents_bot_move" answers once the bot is on its target; "warning" when the source has not
// yet taken note of the hand-off.
export interface BotMoved {
  moved: true;
  username: string | null;
  confirmed: boolean;
  // From the source's hand-off reply: the messages queued for the bot and the approval cards sent.
  queued: number | null;
  pending_approvals: number | null;
  warning?: string;
}

// This machine as the app runs on it: a Mac, and whether its daemon's service is under launchd,
// the only service manager the app's start, repair and update act through.
export interface ThisMachine {
  mac: boolean;
  launchd: boolean;
}

// The relay's link notice for the machine it follows.
export interface LinkNotice {
  connected: boolean;
  machine: string;
  version?: string;
  error?: string;
}

// One dropped path as the app claims it: a token to read it by, or why it cannot be read.
export type ClaimOut = { token: string; name: string; size: number } | { name: string; error: string };

// An agent's scheduled task, as the daemon keeps it.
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

// The commands of this machine's daemon service.
export type ServiceAction = 'agents_service_status' | 'agents_service_ensure' | 'agents_service_repair' | 'agents_service_update';

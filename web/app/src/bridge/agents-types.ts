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

// The bot hand-offs held until their machine answers, and the bots read in more than one place.
export interface BotPending {
  held: Record<string, Json>[];
  duplicates: { bot_id: number; places: string[] }[];
}

// What a reconciliation of bot hand-offs settled, and what it could not reach.
export interface ReconcileReport {
  confirmed: string[];
  cancelled: string[];
  undecided: [string, string][];
  settling: number;
  unreachable: string[];
  held: Record<string, Json>[];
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

// One line of an agent's conversation, from its message log or a "message" event.
export interface AgentMessage {
  agent: string;
  id?: number | null;
  role: string;
  text: string;
  ms: number;
  notice?: boolean;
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

// What the app and the daemons answer about the owner's decisions, the Chief, the teams, the
// agents' browser and the optimizer: the shapes the page reads, as the core sends them.
import type { Json } from './declare';
import type { Cadence } from './agents-types';

// A daemon route's reply through the app's proxy.
export interface ApiOut {
  status: number;
  body: Json;
  hint?: string;
}

export type RequestState = 'waiting' | 'running' | 'done' | 'refused' | 'expired' | 'failed';

// A decision the owner took from the Inbox, as the core keeps it for the app's run: the item's
// key (its source, machine and id), its title, the answer in words, when.
export interface DecidedEntry {
  key: string;
  title: string;
  outcome: string;
  ms: number;
}

// An action of a control tool that waits for the owner, in the app's request book.
export interface OwnerRequest {
  id: string;
  tool: string;
  machine: string;
  host?: string;
  agent?: string;
  session: string;
  summary: string;
  created_ms: number;
  expires_ms: number;
  commands?: string;
  plan_id?: string;
  full?: boolean;
  step_labels?: string[];
  // A plan run's steps as the core kept them, null for one the run has not reported.
  steps?: (RunStepKept | null)[];
  result?: RequestResult;
  state: RequestState;
  reason?: string;
  error?: string;
}

// One step of a plan run as the core keeps it with its request.
export interface RunStepKept {
  label: string;
  status: string;
  error: string | null;
}

// An optional part of a plan run that failed while the run went on.
export interface PartFailed {
  step: string;
  error: string;
  note: string;
}

// What a carried-out request gave (a machine's status after a plan run, the service's status, a
// removal, the daemon's answer to a deletion); a plan run adds the optional parts that failed.
export interface RequestResult {
  voice_failed?: PartFailed;
  faster_whisper_failed?: PartFailed;
  browser_failed?: PartFailed;
  [key: string]: Json | PartFailed | undefined;
}

// An account that wrote to a bot of the daemon and waits for the owner to let it in.
export interface TelegramPendingUser {
  id: number;
  username: string | null;
  first_name: string | null;
  first_seen_ms: number;
}

// A tool use an agent's claude waits on, as the daemon shows it to the owner.
export interface ApprovalView {
  id: string;
  agent: string;
  request_id: string;
  tool: string;
  summary: string;
  asked_ms: number;
  detail: string;
  agent_name: string;
  summary_shown: string;
  detail_shown: string;
  invisible: boolean;
  always_ask: boolean;
  always_offered: boolean;
  app_only: boolean;
  sha: string | null;
  oneshot: boolean;
  expires_ms: number;
  has_shot: boolean;
}

// One entry of a daemon's GET /waiting.
export interface WaitingEntry {
  kind: 'approval' | 'question' | 'optimizer' | string;
  id: string;
  agent?: string;
  name: string;
  ms: number;
  text: string;
  options?: string[];
  approval?: ApprovalView;
}

// A request filed to the Chief.
export interface ChiefRequest {
  id: string;
  type: string;
  demandeur: string;
  demandeur_nom: string;
  besoin: string;
  raison: string;
  etat: 'attente' | 'validation' | 'en_cours' | 'faite' | 'bloquee' | 'echouee' | 'refusee' | 'expiree';
  accord: boolean;
  created_ms: number;
  updated_ms: number;
  note: string | null;
  hotes?: string[];
  fichiers: { chemin: string; octets: number; sha256: string }[];
}

// An open action of the Chief's or a lead's board whose gate waits for the owner.
export interface BoardPending {
  at_ms: number;
  card: string;
  expires_ms: number;
  id: string;
  kind: string;
  machine: string | null;
  resume: string;
  role: string | null;
  text: string;
  why: string;
}

export interface ChiefDesignation {
  agent: string | null;
  app_decisions_off: boolean;
  owner_missing: boolean;
  supported: boolean;
  dirs: string[];
  tainted: boolean;
  wide_available: boolean;
  hosts: string[];
}

export interface TeamEntry {
  lead: string;
  name: string;
  members: string[];
  has_bot: boolean;
}

export interface JournalEntry {
  id: string;
  ms: number;
  agent: string;
  agent_name: string;
  champ: string;
  skill: string | null;
  before: Json;
  after: Json;
  via: string;
  undone_ms: number | null;
  by: string;
}

export interface TeamView {
  lead: string;
  name: string;
  members: string[];
  pending: BoardPending[];
  journal: JournalEntry[];
}

export interface BrowserAgent {
  autonomous: string[];
  enabled: boolean;
  id: string;
  sites: string[];
}

export interface BrowserSite {
  agents: string[];
  cookies: number;
  last_copy_ms: number | null;
  rejected_ms: number | null;
  site: string;
  status: 'rejected' | 'ok' | 'stale' | 'waiting_copy' | string;
}

export interface BrowserStatus {
  agents: BrowserAgent[];
  backend: string;
  copies: boolean;
  cut_pending: boolean;
  error: string | null;
  kid: string | null;
  needs_repair_pairing: boolean;
  ready: boolean;
  refused: { agent: string; site: string; until_ms: number }[];
  repair_reasons: string[];
  sites: BrowserSite[];
  version: number;
}

// One entry of an agent's journal of autonomous browser actions.
export interface BrowserAction {
  commit: boolean;
  has_shot: boolean;
  id: string;
  label: string;
  label_from_agent: boolean;
  ms: number;
  site: string;
  tool: string;
}

export interface MachineSync {
  machine: string;
  sites: string[];
  last_push_ms: number | null;
  last_error: string | null;
  cut_pending: boolean;
}

// The browser relay's state, as the app reads it.
export interface SyncStatus {
  bridge: boolean;
  bridge_http: boolean;
  bridge_protocol: number | null;
  extension_connected: boolean;
  extension_version: string | null;
  extension_disk_version: string | null;
  cookies_cap: boolean;
  paired_sid: string | null;
  extension_sid: string | null;
  alert: string | null;
  machines: MachineSync[];
}

export interface CutReport {
  cut: string[];
  failed: string[];
}

export interface IncomingSkill {
  name: string;
  remote_sha: string;
  local_sha: string | null;
  remote_modified_ms: number;
  remote_author: string | null;
  conflict: boolean;
  content: string;
}

export interface SkillsReport {
  to_remote: string[];
  to_local: string[];
  conflicts: [string, string][];
  errors: string[];
  incoming: IncomingSkill[];
  kept: string[];
}

// Per registered machine: its report, or why it could not be synced.
export type SkillsSyncAnswer = Record<string, { ok: SkillsReport } | { error: string }>;

// A sync the watcher served for agents' requests: who asked, and what each machine answered.
export interface SkillsSynced {
  requests: { machine: string; agent: string }[];
  result: SkillsSyncAnswer;
}

// An operation of the optimizer's closed catalogue, as the daemon normalises it.
export type Operation =
  | { kind: 'message'; agent: string; text: string }
  | { kind: 'agent_pause'; agent: string; paused: boolean }
  | { kind: 'agent_model'; agent: string; model: string }
  | { kind: 'team_link'; agent: string; lead: string }
  | { kind: 'free_pattern_add' | 'free_pattern_remove'; agent: string; pattern: string }
  | { kind: 'task_pause'; agent: string; task: string; paused: boolean }
  | { kind: 'task_cadence'; agent: string; task: string; cadence: Cadence }
  | { kind: 'task_deliver'; agent: string; task: string; deliver: 'group' | 'private' | 'none' };

export interface Recommendation {
  agent: string | null;
  effect: string;
  finding: string;
  id: string;
  impact: string;
  machine: string | null;
  manual: boolean;
  op: Operation | null;
  risk: string;
  title: string;
}

export interface OptimizerRun {
  agents: number;
  audits: number;
  daily: boolean;
  ended_ms: number | null;
  error?: string;
  id: string;
  machines: string[];
  model: string;
  recommendations?: Recommendation[];
  seen: boolean;
  started_ms: number;
  state: 'running' | 'done' | 'failed';
  truncated: boolean;
}

export interface OptimizerSettings {
  daily: boolean;
  hour: number;
  minute: number;
  model: string;
}

export interface Applied {
  applied: boolean;
  id: string | null;
  undo: Operation | null;
  msg?: number;
}

// One tab of the owner's Chrome, as the extension lists them for the app's live panel.
export interface PanelTab {
  id: number;
  windowId: number;
  url: string;
  title: string;
  active: boolean;
}

export interface PanelTabs {
  tabs: PanelTab[];
  ids: number[];
}

// A gesture on the panel's image, in the tab's CSS pixels, as the extension replays it.
export type PanelInput =
  | { kind: 'mouse'; type: 'mousePressed' | 'mouseReleased' | 'mouseMoved'; x: number; y: number; button: 'left' | 'right' | 'middle'; clickCount: number }
  | { kind: 'wheel'; x: number; y: number; deltaX: number; deltaY: number }
  | { kind: 'key'; type: 'keyDown' | 'keyUp'; key: string; code: string; text?: string; modifiers: number; windowsVirtualKeyCode?: number }
  | { kind: 'text'; text: string };

// One image of the streamed tab: a JPEG in base64 and what it shows of the page.
export interface PanelFrame {
  tabId: number;
  data: string;
  metadata: { deviceWidth?: number; deviceHeight?: number; pageScaleFactor?: number; offsetTop?: number; scrollOffsetX?: number; scrollOffsetY?: number; timestamp?: number };
}

// One entry of the daemon's journal of applied operations (GET /optimizer/applied), newest first.
export interface AppliedEntry {
  id: string;
  ms: number;
  op: Operation;
  undo: Operation | null;
  undone: boolean;
  undoable: boolean;
}

// The audit of one agent over the window, as the daemon counts it.
export type AgentAudit = {
  id: string;
  name: string;
  model: string;
  paused: boolean;
  lead: boolean;
  team: string | null;
  approvals: {
    by_day: { day: string; tool: string; asked: number; allowed: number; refused: number; expired: number; auto: number; median_delay_s: number | null }[];
    top_summaries: { count: number; summary: string }[];
  };
  messages: {
    by_day: { day: string; replies: number; notices: number; updates: number; task_results: number }[];
    duplicate_share: number;
  };
  tasks: {
    id: string;
    title: string;
    cadence_label: string;
    paused: boolean;
    runs: number;
    failures: number;
    silent: number;
    avg_secs: number | null;
    last_run_ms: number | null;
    last_status: string | null;
  }[];
  errors: Partial<Record<'browser_disconnected' | 'site_not_granted' | 'quota' | 'push_refused' | 'task_failed' | 'approval_expired', number>>;
  production: { deploys: { site: string; ok: number; failed: number }[]; files_sent: number };
  waiting: { approvals_pending: number; question_age_s: number | null };
};

// The audit of one machine (GET /optimizer/audit), which an analysis run is also given.
export type MachineAudit = {
  agents: AgentAudit[];
  days: number;
  disk: { free: number; pct: number; total: number } | null;
  generated_ms: number;
  machine: string;
  quota: { account: string; agents: number; fetched_ms: number | null; five_hour_pct: number | null; week_pct: number | null; guard_active: boolean }[];
  teams: { lead: string; members: string[] }[];
  version: string;
  waiting: number;
};

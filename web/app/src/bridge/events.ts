// Every event the app sends to its windows, by name, with what it carries.
import type {
  ChatExit,
  ChiefMessage,
  ChiefOpenAsk,
  Notification,
  QueueStatus,
  QuotaSnapshot,
  SessionStateEvent,
  SessionTasksEvent,
} from './types';
import type { CodexQuotaSnapshot } from './usage-types';
import type { DecidedEntry, OwnerRequest, PanelFrame, SkillsSynced } from './owner-types';
import type { DaemonEvent, InstallProgress, RunView } from './agents-types';
import type { CaptureDoneEvent, CaptureStateEvent, SubagentsPayload } from './workspace-types';

export interface Events {
  // Window shell and notifications.
  'kestrune-notification': Notification;
  // A store file that did not read, set aside while the app runs: where its bytes are kept.
  store_set_aside: { words: string };
  secondary_window_closed: { term_id: string };
  // Files dropped on this window, noted by the app before the window hears of them.
  files_dropped: { paths: string[] };
  // Projects and their icons.
  project_switched: string;
  'project-icon-updated': { project_id: string };
  // Chat sessions and their tracker.
  session_state: SessionStateEvent;
  quota_update: QuotaSnapshot;
  session_tasks: SessionTasksEvent;
  chat_event: { term_id: string; line: string; stream: 'stdout' | 'stderr' };
  chat_exit: ChatExit;
  queue_status: QueueStatus;
  // Accounts, usage and CLI updates.
  session_account: { term_id: string; account: string; label: string; api_key: boolean };
  account_exhausted: { term_id: string; account: string; label: string; until_ms: number; switched: boolean };
  'cli-update': { engine: string; from: string | null; status: 'launched' | 'failed' | 'success'; to: string | null };
  codex_quota_update: CodexQuotaSnapshot;
  // Terminals, titles, capture, sub-agents and report cards.
  // `replay`: what the terminal printed so far, sent to the window that opened it, before its
  // next chunk.
  pty_data: { id: string; data: string; replay?: boolean };
  agent_jsonl_line: { id: string; session_id: string; line: string };
  // The transcript lines a Claude terminal's watcher handed on so far, sent to the window that
  // opens the running terminal, before its next line: `before` lines came ahead of those kept.
  agent_jsonl_replay: { id: string; session_id: string; before: number; lines: string[] };
  'session-title-updated': { session_id: string; title: string };
  screen_capture_state: CaptureStateEvent;
  screen_capture_done: CaptureDoneEvent;
  subagents_update: SubagentsPayload;
  'session-report-updated': { term_id: string };
  'project-tasks-changed': { projectId: string };
  // The daemons, the owner's requests and the Chief.
  agents_link: { connected: boolean; machine: string; version?: string; error?: string };
  agents_event: DaemonEvent;
  agents_install: InstallProgress;
  agents_install_run: RunView;
  agents_claude_request: OwnerRequest;
  // A decision just noted in what the owner decided from the Inbox.
  inbox_decided: DecidedEntry;
  agents_skills_synced: SkillsSynced;
  // The live panel's images of the tab it streams.
  browser_panel_frame: PanelFrame;
  chief_session_open: ChiefOpenAsk;
  chief_session_message: ChiefMessage;
}

export type EventName = keyof Events;

// The one store that takes each event (its file under src/): every other part of the page reads
// that store. A test holds these names equal to the ones the app sends and finds each event
// listened to in its store's file alone.
export const takers = {
  'kestrune-notification': 'stores/notifications.svelte.ts',
  store_set_aside: 'stores/notices.svelte.ts',
  secondary_window_closed: 'stores/secondary.svelte.ts',
  files_dropped: 'stores/drops.svelte.ts',
  project_switched: 'stores/projects.svelte.ts',
  'project-icon-updated': 'stores/projects.svelte.ts',
  session_state: 'stores/sessions.svelte.ts',
  quota_update: 'stores/usage.svelte.ts',
  session_tasks: 'stores/sessions.svelte.ts',
  chat_event: 'stores/chat.svelte.ts',
  chat_exit: 'stores/sessions.svelte.ts',
  queue_status: 'stores/sessions.svelte.ts',
  session_account: 'stores/chat.svelte.ts',
  account_exhausted: 'stores/chat.svelte.ts',
  'cli-update': 'stores/usage.svelte.ts',
  codex_quota_update: 'stores/usage.svelte.ts',
  pty_data: 'stores/terminals.svelte.ts',
  agent_jsonl_line: 'stores/terminals.svelte.ts',
  agent_jsonl_replay: 'stores/terminals.svelte.ts',
  'session-title-updated': 'stores/titles.svelte.ts',
  screen_capture_state: 'stores/capture.svelte.ts',
  screen_capture_done: 'stores/capture.svelte.ts',
  subagents_update: 'stores/subagents.svelte.ts',
  'session-report-updated': 'stores/reports.svelte.ts',
  'project-tasks-changed': 'stores/taskcount.svelte.ts',
  agents_link: 'stores/agents.svelte.ts',
  agents_event: 'stores/agents.svelte.ts',
  agents_install: 'stores/agents.svelte.ts',
  agents_install_run: 'stores/agents.svelte.ts',
  agents_claude_request: 'stores/inbox.svelte.ts',
  inbox_decided: 'stores/inbox.svelte.ts',
  agents_skills_synced: 'stores/browser.svelte.ts',
  browser_panel_frame: 'stores/panel.svelte.ts',
  chief_session_open: 'stores/chief.svelte.ts',
  chief_session_message: 'stores/chief.svelte.ts',
} as const satisfies { readonly [E in EventName]: string };

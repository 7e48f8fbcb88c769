// Every event the app sends to its windows, by name, with what it carries.
import type { Json } from './declare';
import type {
  ChatExit,
  Notification,
  QueueStatus,
  QuotaSnapshot,
  SessionStateEvent,
  SessionTasksEvent,
} from './types';
import type { CodexQuotaSnapshot } from './usage-types';
import type { OwnerRequest } from './owner-types';
import type { CaptureDoneEvent, CaptureStateEvent, SubagentsPayload } from './workspace-types';

export interface Events {
  // Window shell and notifications.
  'kestrune-notification': Notification;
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
  session_account: { term_id: string; account: string; label: string };
  account_exhausted: { term_id: string; account: string; label: string; until_ms: number; switched: boolean };
  'cli-update': { engine: string; from: string | null; status: 'launched' | 'failed' | 'success'; to: string | null };
  codex_quota_update: CodexQuotaSnapshot;
  // Terminals, titles, capture, sub-agents and report cards.
  pty_data: { id: string; data: string };
  agent_jsonl_line: { id: string; session_id: string; line: string };
  'session-title-updated': { session_id: string; title: string };
  screen_capture_state: CaptureStateEvent;
  screen_capture_done: CaptureDoneEvent;
  subagents_update: SubagentsPayload;
  'session-report-updated': { term_id: string };
  // The daemons, the owner's requests and the Chief.
  agents_link: { connected: boolean; machine: string; version?: string; error?: string };
  agents_event: Json;
  agents_install: Json;
  agents_claude_request: OwnerRequest;
  agents_skills_synced: Json;
  chief_session_open: Json;
  chief_session_message: Json;
}

export type EventName = keyof Events;

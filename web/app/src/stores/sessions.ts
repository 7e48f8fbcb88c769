// The live chat terminals as the tracker reports them: rebuilt from `chat_session_snapshot`, then
// moved by "session_state", "session_tasks", "queue_status" and "chat_exit". Pure.
import type {
  ChatExit,
  OpenTool,
  PendingPermission,
  Provider,
  QueueStatus,
  SessionSnapshotEntry,
  SessionStateEvent,
  SessionTasksEvent,
  TaskSnapshot,
} from '../bridge/types';
import { en } from '../i18n/en';

export interface Block {
  contextFull: boolean;
  resetsAtMs: number | null;
  limit: string | null;
}

export interface Term {
  termId: string;
  // The last tracker event this view includes: older ones are already in it.
  seq: number;
  provider: Provider;
  sessionId: string | null;
  model: string | null;
  turnOpen: boolean;
  phase: string | null;
  openTools: OpenTool[];
  permissions: PendingPermission[];
  block: Block | null;
  hung: boolean;
  // When the session last produced something (output, a tool, tokens), for its heartbeats.
  producedMs: number;
  // The child ended (exit, kill, the idle reaper) and no new one was spawned since.
  ended: boolean;
  exitCode: number | null;
  queue: { position: number; total: number } | null;
  tasks: TaskSnapshot[];
  lastText: string | null;
  // A turn ended well and the person has not looked at the chat since.
  unseenFinish: boolean;
}

export interface SessionsState {
  loaded: boolean;
  terms: Record<string, Term>;
}

export const emptySessions: SessionsState = { loaded: false, terms: {} };

export type SessionsAction =
  | { type: 'snapshot'; entries: SessionSnapshotEntry[] }
  | { type: 'state'; event: SessionStateEvent }
  | { type: 'tasks'; event: SessionTasksEvent }
  | { type: 'queue'; event: QueueStatus }
  | { type: 'exit'; event: ChatExit }
  // A permission answer came too late: the ask is gone from the session.
  | { type: 'permission-gone'; termId: string; requestId: string }
  // The person looked at the chat.
  | { type: 'seen'; termId: string };

function fromSnapshot(e: SessionSnapshotEntry, queue: Term['queue']): Term {
  const t = e.turn_status;
  return {
    termId: e.term_id,
    seq: e.seq,
    provider: e.provider,
    sessionId: e.session_id,
    model: e.model,
    turnOpen: t.kind !== 'idle',
    phase: e.phase,
    openTools: e.open_tools,
    permissions: e.pending_permissions,
    block:
      t.kind === 'throttled'
        ? { contextFull: false, resetsAtMs: t.resets_at_ms, limit: t.limit }
        : t.kind === 'context_full'
          ? { contextFull: true, resetsAtMs: null, limit: null }
          : null,
    hung: t.kind === 'hung',
    // The core measures a turn's silence from its last edge: a Grok turn produces no other.
    producedMs: Math.max(e.last_produce_ms, e.last_output_ms),
    // A Grok session has no process between its turns.
    ended: e.provider !== 'grok' && !e.process_alive,
    exitCode: null,
    queue,
    tasks: e.tasks,
    lastText: e.last_text_preview,
    unseenFinish: e.unseen_finish,
  };
}

function blank(event: SessionStateEvent): Term {
  return {
    termId: event.term_id,
    seq: 0,
    provider: event.provider,
    sessionId: event.session_id,
    model: null,
    turnOpen: false,
    phase: null,
    openTools: [],
    permissions: [],
    block: null,
    hung: false,
    producedMs: event.at_ms,
    ended: false,
    exitCode: null,
    queue: null,
    tasks: [],
    lastText: null,
    unseenFinish: false,
  };
}

// A turn open and silent this long is shown as hung.
export const HUNG_MS = 90_000;

const closed = (t: Term): Term => ({ ...t, turnOpen: false, phase: null, openTools: [], block: null, hung: false, queue: null });

function applyEdge(t: Term, event: SessionStateEvent): Term {
  const edge = event.edge;
  const next: Term = { ...t, seq: event.seq, provider: event.provider, sessionId: event.session_id ?? t.sessionId };
  // Production lifts a rate-limit block: the model answers again.
  const producing = (u: Term): Term =>
    u.block && !u.block.contextFull ? { ...u, block: null, hung: false, producedMs: event.at_ms } : { ...u, hung: false, producedMs: event.at_ms };
  switch (edge.kind) {
    case 'spawned':
      return { ...closed(next), ended: false, exitCode: null, model: edge.model ?? next.model };
    case 'init':
      return { ...next, sessionId: edge.session_id, model: edge.model ?? next.model };
    case 'turn_start':
      return { ...next, unseenFinish: edge.source === 'user' ? false : next.unseenFinish, turnOpen: true, phase: null, openTools: [], block: null, hung: false, queue: null, producedMs: event.at_ms };
    case 'phase':
      return producing({ ...next, phase: edge.phase });
    case 'tool_start':
      return producing({
        ...next,
        openTools: [...next.openTools.filter((o) => o.tool_use_id !== edge.tool_use_id),
          { tool_use_id: edge.tool_use_id, name: edge.name, input_digest: edge.input_digest, started_ms: event.at_ms }],
      });
    case 'tool_end':
      return producing({ ...next, openTools: next.openTools.filter((o) => o.tool_use_id !== edge.tool_use_id) });
    case 'usage':
    case 'output_tokens':
      return producing(next);
    case 'permission_asked':
      return {
        ...next,
        permissions: [
          ...next.permissions.filter((p) => p.request_id !== edge.request_id),
          {
            request_id: edge.request_id,
            tool_name: edge.tool_name,
            tool_use_id: edge.tool_use_id,
            input_digest: edge.input_digest,
            description: edge.description,
            decision_reason: edge.decision_reason,
            asked_ms: event.at_ms,
            always_offered: edge.always_offered,
          },
        ],
      };
    case 'permission_resolved':
      return { ...next, permissions: next.permissions.filter((p) => p.request_id !== edge.request_id) };
    case 'rate_limit':
      if (edge.status === 'rejected' && !next.block)
        return { ...next, block: { contextFull: false, resetsAtMs: edge.resets_at_ms, limit: edge.limit } };
      if (edge.status === 'allowed' && next.block && !next.block.contextFull) return { ...next, block: null };
      return next;
    case 'context_overflow':
      return { ...next, openTools: [], block: { contextFull: true, resetsAtMs: null, limit: null } };
    case 'turn_end':
      return { ...closed(next), unseenFinish: edge.was_in_flight ? edge.ok : next.unseenFinish };
    case 'stopping':
      return closed(next);
    case 'exit':
      return { ...closed(next), ended: true, exitCode: edge.code, permissions: [] };
    case 'paused':
    case 'killed':
      return { ...closed(next), ended: true, permissions: [] };
    case 'heartbeat':
      // The tracker beats while a turn is open; a turn silent for long is hung, not working.
      return next.turnOpen && !next.hung && event.at_ms - next.producedMs > HUNG_MS ? { ...next, hung: true } : next;
    case 'permission_denied':
    case 'api_error':
      return next;
  }
}

export function reduceSessions(s: SessionsState, a: SessionsAction): SessionsState {
  switch (a.type) {
    case 'snapshot': {
      const terms: Record<string, Term> = {};
      for (const e of a.entries) terms[e.term_id] = fromSnapshot(e, s.terms[e.term_id]?.queue ?? null);
      return { loaded: true, terms };
    }
    case 'state': {
      const known = s.terms[a.event.term_id];
      if (known && a.event.seq <= known.seq) return s;
      return { ...s, terms: { ...s.terms, [a.event.term_id]: applyEdge(known ?? blank(a.event), a.event) } };
    }
    case 'tasks': {
      const known = s.terms[a.event.term_id];
      if (!known) return s;
      return { ...s, terms: { ...s.terms, [known.termId]: { ...known, tasks: a.event.tasks } } };
    }
    case 'queue': {
      const known = s.terms[a.event.term_id];
      if (!known) return s;
      const queue = { position: a.event.position, total: a.event.waiting_total };
      return { ...s, terms: { ...s.terms, [known.termId]: { ...known, queue } } };
    }
    case 'exit': {
      const known = s.terms[a.event.term_id];
      // An exit the app asked for is told by the tracker's own edges: an interrupt that resumes
      // sends it after the new child's "spawned", and a Grok stop while the session lives on.
      if (!known || a.event.requested === true) return s;
      return { ...s, terms: { ...s.terms, [known.termId]: { ...closed(known), ended: true, exitCode: a.event.code, permissions: [] } } };
    }
    case 'seen': {
      const known = s.terms[a.termId];
      if (!known?.unseenFinish) return s;
      return { ...s, terms: { ...s.terms, [known.termId]: { ...known, unseenFinish: false } } };
    }
    case 'permission-gone': {
      const known = s.terms[a.termId];
      if (!known) return s;
      const permissions = known.permissions.filter((p) => p.request_id !== a.requestId);
      return { ...s, terms: { ...s.terms, [known.termId]: { ...known, permissions } } };
    }
  }
}

// The terminal a conversation is shown in: the one whose child runs it, else the last one that
// did. A conversation closed and resumed keeps its ended terminal beside the new one.
export function termOfSession(terms: Record<string, Term>, sessionId: string): Term | null {
  let last: Term | null = null;
  for (const t of Object.values(terms)) {
    if (t.sessionId !== sessionId) continue;
    if (!t.ended) return t;
    last = t;
  }
  return last;
}

// What a figure of the office shows, the most pressing first: an ended session, one waiting for
// the owner, one held by a limit, one queued, one at work, one idle.
export type Activity = 'dead' | 'permission' | 'limit' | 'queued' | 'working' | 'idle';

export function activityOf(t: Term): Activity {
  if (t.ended) return 'dead';
  if (t.permissions.length > 0) return 'permission';
  if (t.block) return 'limit';
  if (t.queue) return 'queued';
  if (t.turnOpen) return 'working';
  return 'idle';
}

const clock = (ms: number) => new Date(ms).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });

// A few words on what the figure is doing, from the same fields.
export function activityWords(t: Term): string {
  const w = en.activity;
  switch (activityOf(t)) {
    case 'dead':
      return w.ended(t.exitCode);
    case 'permission':
      return w.permission(t.permissions[0]!.tool_name);
    case 'limit':
      if (t.block!.contextFull) return w.contextFull;
      return w.limit(t.block!.resetsAtMs !== null ? clock(t.block!.resetsAtMs) : null);
    case 'queued':
      return w.queued(t.queue!.position, t.queue!.total);
    case 'working': {
      if (t.hung) return w.silent;
      const tool = t.openTools[t.openTools.length - 1];
      return w.working(tool ? tool.name : t.phase || null);
    }
    case 'idle':
      return t.unseenFinish ? w.finishedUnseen : w.idle;
  }
}

// An unnamed chat tab is asked its title once; a chat in a turn (a new chat's first one) is asked
// at the turn's end or a while into it, not as its answer starts to be drawn.
import { afterAll, beforeAll, beforeEach, expect, it, vi } from 'vitest';
import { useBridge, type Bridge } from '../src/bridge/client';
import type { Edge, PersistedSession, SessionStateEvent } from '../src/bridge/types';
import { sessions } from '../src/stores/sessions.svelte';
import { tabs } from '../src/stores/tabs.svelte';
import { titles, TURN_GRACE_MS } from '../src/stores/titles.svelte';

type Handler = (e: { event: string; payload: unknown }) => unknown;
const handlers = new Map<string, Handler[]>();
let asked: string[] = [];
let seq = 1;

const tell = (termId: string, sessionId: string, edge: Edge) => {
  const event: SessionStateEvent = {
    term_id: termId, seq: seq++, term_seq: seq, at_ms: 0, provider: 'claude', origin: 'user', session_id: sessionId,
    conversation: 1, turn: 1, agent_id: null, org_project: null, edge,
  };
  for (const h of handlers.get('session_state') ?? []) h({ event: 'session_state', payload: event });
  sessions.flush();
};
const turnStart: Edge = { kind: 'turn_start', source: 'user', text: null };
const turnEnd: Edge = {
  kind: 'turn_end', was_in_flight: true, ok: true, subtype: 'success', duration_ms: 1, cost_usd: 0, num_turns: 1, stop_reason: null,
  permission_denials: [], final_text_tail: null, transcript_bytes: null,
} as Edge;
const saved = (sessionId: string): PersistedSession => ({
  session_id: sessionId, label: '', cwd: '/w', skip_permissions: false, created_at_ms: 0, font_size: null, font_family: null,
  line_height: null, notes: null, model: null,
});
// The tab appears, as a new chat's does once its session id is known (the page's effect then
// runs `askUnnamed`; effects do not run under node).
const addTab = async (sessionId: string) => {
  tabs.saved = [...tabs.saved, saved(sessionId)];
  titles.askUnnamed();
  await vi.advanceTimersByTimeAsync(0);
};

beforeAll(() => {
  vi.useFakeTimers();
  const bridge: Bridge = {
    invoke: async (cmd, args) => {
      if (cmd === 'session_auto_title') {
        asked.push((args as { sessionId: string }).sessionId);
        return { ai_title: '', gen_title: '', last_prompt: '' };
      }
      return null;
    },
    listen: async (event, handler) => {
      handlers.set(event, [...(handlers.get(event) ?? []), handler]);
      return () => undefined;
    },
  };
  useBridge(bridge);
  sessions.listen();
  titles.listen();
});
afterAll(() => {
  useBridge(undefined);
  vi.useRealTimers();
});
beforeEach(() => {
  asked = [];
});

it('asks the title of an unnamed tab whose chat is not in a turn at once', async () => {
  await addTab('idle-1');
  expect(asked).toEqual(['idle-1']);
});

it('asks a chat in its first turn once the turn ends, not as it starts', async () => {
  tell('t-end', 'first-1', { kind: 'spawned', resume: false, reuse: false, skip_permissions: false, model: null, effort: null });
  tell('t-end', 'first-1', turnStart);
  await addTab('first-1');
  expect(asked).toEqual([]);
  tell('t-end', 'first-1', turnEnd);
  await vi.advanceTimersByTimeAsync(0);
  expect(asked).toEqual(['first-1']);
  // The deferred ask is gone with the turn: nothing more comes.
  await vi.advanceTimersByTimeAsync(TURN_GRACE_MS * 2);
  expect(asked).toEqual(['first-1']);
});

it('asks a chat whose first turn runs long once it has run a while', async () => {
  tell('t-long', 'long-1', { kind: 'spawned', resume: false, reuse: false, skip_permissions: false, model: null, effort: null });
  tell('t-long', 'long-1', turnStart);
  await addTab('long-1');
  await vi.advanceTimersByTimeAsync(TURN_GRACE_MS - 1);
  expect(asked).toEqual([]);
  await vi.advanceTimersByTimeAsync(1);
  expect(asked).toEqual(['long-1']);
});

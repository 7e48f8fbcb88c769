// A chat whose child the app replaces is not over: the old child's end may reach the page after
// the command's answer, and the chat stays held until its successor is told started.
import { afterEach, beforeEach, expect, it } from 'vitest';
import { useBridge, type Bridge } from '../src/bridge/client';
import type { Edge, Provider, SessionStateEvent } from '../src/bridge/types';
import { chats } from '../src/stores/chat.svelte';
import { sessions } from '../src/stores/sessions.svelte';
import { newTab } from '../src/stores/tabs';
import { tabs } from '../src/stores/tabs.svelte';

type Handler = (e: { event: string; payload: unknown }) => unknown;
const handlers = new Map<string, Handler[]>();
let seq = 1;
const tell = (edge: Edge, provider: Provider = 'claude', session = 's1') => {
  const event: SessionStateEvent = {
    term_id: 't1', seq: seq++, term_seq: seq, at_ms: 0, provider, origin: 'user', session_id: session,
    conversation: 1, turn: 1, agent_id: null, org_project: null, edge,
  };
  for (const h of handlers.get('session_state') ?? []) h({ event: 'session_state', payload: event });
};
const settle = () => new Promise((r) => setTimeout(r, 0));
const shownEnded = () => (sessions.state.terms.t1?.ended ?? false) && !sessions.restarting.t1;

let answer: () => Promise<unknown>;

beforeEach(() => {
  handlers.clear();
  const bridge: Bridge = {
    invoke: async (cmd) => (cmd === 'chat_interrupt_and_resume' ? answer() : null),
    listen: async (event, handler) => {
      handlers.set(event, [...(handlers.get(event) ?? []), handler]);
      return () => undefined;
    },
  };
  useBridge(bridge);
  sessions.listen();
});
afterEach(() => useBridge(undefined));

const spawned = (provider: Provider = 'claude') =>
  tell({ kind: 'spawned', resume: false, reuse: false, skip_permissions: false, model: null, effort: null }, provider);

it('holds a resumed chat until its new child is told started, even after the answer', async () => {
  spawned();
  answer = async () => null;
  const resumed = chats.interruptAndResume('t1');
  await settle();
  tell({ kind: 'exit', code: null, requested: true });
  await settle();
  expect(sessions.restarting.t1).toBe(true);
  sessions.flush();
  expect(shownEnded()).toBe(false);
  tell({ kind: 'spawned', resume: true, reuse: true, skip_permissions: false, model: null, effort: null });
  await resumed;
  expect(sessions.restarting.t1).toBeUndefined();
  expect(sessions.state.terms.t1!.ended).toBe(false);
});

it('lets a chat whose child was not replaced be shown ended at once', async () => {
  spawned();
  answer = async () => {
    tell({ kind: 'exit', code: null, requested: true });
    throw 'respawn after interrupt: No such file or directory';
  };
  await chats.interruptAndResume('t1');
  expect(sessions.restarting.t1).toBeUndefined();
  expect(shownEnded()).toBe(true);
});

it('ends the hold at the answer on an engine whose child stays', async () => {
  spawned('codex');
  answer = async () => null;
  await chats.interruptAndResume('t1');
  expect(sessions.restarting.t1).toBeUndefined();
});

it('resumes another conversation on the model the terminal was switched to', async () => {
  const sent: Record<string, unknown>[] = [];
  useBridge({
    invoke: async (cmd, args) => {
      if (cmd === 'chat_resume_other_session') sent.push(args as Record<string, unknown>);
      return cmd === 'chat_load_history' ? [] : null;
    },
    listen: async (event, handler) => {
      handlers.set(event, [...(handlers.get(event) ?? []), handler]);
      return () => undefined;
    },
  });
  tell({ kind: 'spawned', resume: true, reuse: true, skip_permissions: false, model: 'opus', effort: null });
  const resumed = chats.resumeOther('t1', '/p', 's2');
  await settle();
  tell({ kind: 'spawned', resume: true, reuse: true, skip_permissions: false, model: 'opus', effort: null });
  await resumed;
  expect(sent).toEqual([{ termId: 't1', sessionId: 's2', model: 'opus' }]);
});

// The old child's end comes before the new one's start: a Claude terminal's tab the chat runs,
// shown, would meanwhile draw its terminal's pane and start a terminal on the conversation.
it("keeps a terminal's tab the chat's while the chat takes up another conversation", async () => {
  useBridge({
    invoke: async (cmd) => {
      if (cmd === 'load_sessions') return [newTab('s1', '/p', '', false, 1)];
      if (cmd === 'load_layout') return { terminals: { s1: 'claude' }, shown: 's1', beside: null };
      if (cmd === 'list_terminals' || cmd === 'chat_load_history') return [];
      return null;
    },
    listen: async (event, handler) => {
      handlers.set(event, [...(handlers.get(event) ?? []), handler]);
      return () => undefined;
    },
  });
  chats.listen();
  tell({ kind: 'spawned', resume: true, reuse: true, skip_permissions: false, model: null, effort: null });
  sessions.flush();
  await tabs.load('p-resume');
  expect(tabs.list.map((t) => [t.sessionId, t.kind])).toEqual([['s1', 'chat']]);
  const resumed = chats.resumeOther('t1', '/p', 's2');
  await settle();
  tell({ kind: 'killed' });
  sessions.flush();
  expect(tabs.list.map((t) => [t.sessionId, t.kind])).toEqual([['s1', 'chat']]);
  tell({ kind: 'spawned', resume: true, reuse: true, skip_permissions: false, model: null, effort: null }, 'claude', 's2');
  await resumed;
  // Moved on: the tab is the terminal's again, and the chat is the one shown.
  expect(tabs.list.map((t) => [t.sessionId, t.kind])).toEqual([['s1', 'claude']]);
  expect(tabs.layout.shown).toBe('s2');
});

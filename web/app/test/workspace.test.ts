// The workspace's pure parts: the task list's version and edits, notifications met twice, report
// cards and board widgets read safely, sub-agent updates, the environment's missing items, the
// settings a save sends, delivered recordings, and the task list written over an agent's change.
import { afterEach, describe, expect, it } from 'vitest';
import { useBridge } from '../src/bridge/client';
import { taskCounts } from '../src/stores/taskcount.svelte';
import type { Notification } from '../src/bridge/types';
import type { EnvCheck, GlobalConfig, SubagentsPayload } from '../src/bridge/workspace-types';
import { attachmentsOf, emptyCapture, reduceCapture } from '../src/stores/capture';
import { changes, FIELDS, formOf } from '../src/stores/config';
import { environmentItems, missing } from '../src/stores/environment';
import { KEPT, reduceNotifications } from '../src/stores/notifications';
import type { Json } from '../src/bridge/declare';
import { fr } from '../src/i18n/fr';
import { en } from '../src/i18n/en';
import { readBoard, readCard, readCardWidget, readCards } from '../src/stores/reports';
import { reduceSubagents, STEPS_KEPT, stepWords, subagentState } from '../src/stores/subagents';
import { subagents as subagentsStore } from '../src/stores/subagents.svelte';
import { sessions as sessionsStore } from '../src/stores/sessions.svelte';
import { applyTaskEdit, EMPTY_TASKS, readTasks, roadmap, taskHash } from '../src/stores/tasks';

describe('task lists', () => {
  it.each([
    ['', 'cbf29ce484222325'],
    ['a', 'af63dc4c8601ec8c'],
    ['foobar', '85944171f73967e8'],
    // UTF-8 bytes (c3 a9), not one UTF-16 unit.
    ['é', '0ac21707b7181e01'],
  ])('hashes %j as FNV-1a 64 in 16 hex digits', (text, hash) => {
    expect(taskHash(text)).toBe(hash);
    expect(taskHash(text)).toMatch(/^[0-9a-f]{16}$/);
  });

  it('keeps what it does not know through an edit, and makes the same edit on another text', () => {
    const theirs = JSON.stringify({ tasks: [{ id: 'a', text: 'Ship', status: 'pending', owner: 'agent-1' }], version: 3 });
    const out = applyTaskEdit(theirs, { type: 'status', id: 'a', status: 'completed' });
    expect(typeof out).toBe('string');
    expect(JSON.parse(out as string)).toEqual({ tasks: [{ id: 'a', text: 'Ship', status: 'completed', owner: 'agent-1' }], version: 3 });
    const added = applyTaskEdit(EMPTY_TASKS, { type: 'add', id: 'n', text: 'Write docs', milestone: 'Docs' });
    expect(readTasks(added as string).entries).toEqual([{ id: 'n', text: 'Write docs', status: 'pending', milestone: 'Docs' }]);
    const removed = applyTaskEdit(theirs, { type: 'remove', id: 'a' });
    expect(readTasks(removed as string).entries).toEqual([]);
  });

  it('counts each milestone in the order it first appears; tasks without one stay off the roadmap', () => {
    const { entries } = readTasks(JSON.stringify({ tasks: [
      { id: '1', text: 'a', status: 'completed', milestone: 'Backend' },
      { id: '2', text: 'b', status: 'pending', milestone: 'UI' },
      { id: '3', text: 'c', status: 'in_progress', milestone: 'Backend' },
      { id: '4', text: 'd', status: 'pending' },
    ] }));
    expect(roadmap(entries)).toEqual([{ milestone: 'Backend', done: 1, total: 2 }, { milestone: 'UI', done: 0, total: 1 }]);
  });

  it.each(['not json', '[1,2]', '{"tasks": 4}'])('tells a list it cannot read (%s) and edits nothing', (text) => {
    expect(readTasks(text).error).toBeTruthy();
    expect(applyTaskEdit(text, { type: 'remove', id: 'a' })).toHaveProperty('error');
  });
});

const note = (ts_ms: number, title = `n${ts_ms}`): Notification => ({ title, body: '', kind: 'info', source: 'mcp', ts_ms });

describe('notifications', () => {
  it('shows a line met in the file and as its event once, newest first', () => {
    let list = reduceNotifications([], { type: 'recent', list: [note(1), note(2)] });
    list = reduceNotifications(list, { type: 'live', one: note(2) });
    list = reduceNotifications(list, { type: 'live', one: note(3) });
    expect(list.map((n) => n.ts_ms)).toEqual([3, 2, 1]);
    // Two notices of one instant with different titles are both kept.
    list = reduceNotifications(list, { type: 'live', one: note(3, 'other') });
    expect(list).toHaveLength(4);
  });

  it(`keeps the newest ${KEPT}`, () => {
    const many = Array.from({ length: KEPT + 10 }, (_, i) => note(i + 1));
    const list = reduceNotifications([], { type: 'recent', list: many });
    expect(list).toHaveLength(KEPT);
    expect(list[0]!.ts_ms).toBe(KEPT + 10);
  });
});

describe('report cards and boards', () => {
  const card = {
    headline: 'Tests green',
    status: 'working',
    progress: 40,
    metrics: [{ label: 'Tests', value: '12', tone: 'good' }, { label: 'Odd', value: '1', tone: 'purple' }],
    blockers: [],
    next: ['Ship'],
    actions: [{ label: 'Go on', prompt: 'continue' }],
    widgets: [{ type: 'stat', label: 'Cov', value: '80%' }, { type: 'mystery' }],
    reported_ms: 10,
    project_id: 'p1',
  };

  it('reads a card, keeping only known tones, and orders cards newest first', () => {
    const got = readCard('t1', JSON.stringify(card));
    expect(got.error).toBeNull();
    expect(got.report?.metrics.map((m) => m.tone)).toEqual(['good', undefined]);
    expect(got.report?.progress).toBe(40);
    const cards = readCards({ old: JSON.stringify({ ...card, reported_ms: 1 }), t1: JSON.stringify(card), bad: '{' });
    expect(cards.map((c) => c.termId)).toEqual(['t1', 'old', 'bad']);
    expect(cards[2]!.error).toBe('This card is not JSON.');
    expect(readCard('x', '{"status":"done"}').error).toBe('This card has no headline or status.');
  });

  it('keeps markup a session wrote as text, and skips widgets of unknown types', () => {
    const board = readBoard(
      JSON.stringify({
        title: '<b>Board</b>',
        widgets: [
          { type: 'text', label: 'Note', body: '<img src=x onerror=alert(1)>' },
          { type: 'bar', span: 9, bars: [{ label: 'a', value: 'x' }] },
          { type: 'chart3d' },
          'nope',
        ],
      }),
    );
    expect(board).not.toHaveProperty('error');
    if ('error' in board) return;
    expect(board.title).toBe('<b>Board</b>');
    expect(board.widgets.map((w) => w.type)).toEqual(['text', 'bar']);
    expect(board.widgets[1]).toMatchObject({ span: 4, bars: [{ label: 'a', value: 0 }] });
    expect(readBoard('[]')).toEqual({ error: 'The project board is not an object.' });
  });

  it("keeps a report card's widget of an unknown type, to say in words that its type is unknown", () => {
    const widgets: Json[] = [{ type: 'gauge', label: 'Charge', span: 2 }, { label: 'Sans type' }, { type: 'text', body: 'ok' }, 'nope'];
    expect(widgets.map(readCardWidget)).toEqual([
      { type: 'unknown', label: 'Charge', span: 2, kind: 'gauge' },
      { type: 'unknown', label: 'Sans type', span: 1, kind: '' },
      { type: 'text', label: '', span: 1, body: 'ok' },
      null,
    ]);
    expect(fr.reports.unknownWidget('gauge')).toBe('Type de widget inconnu : « gauge » — rien à afficher.');
    expect(fr.reports.unknownWidget('')).toBe('Widget sans type — rien à afficher.');
  });
});

describe('sub-agents', () => {
  const update = (initial: boolean, lines: number, extra = {}): SubagentsPayload => ({
    watchId: 'w',
    sessionId: 's',
    initial,
    agents: [
      {
        agentId: 'a1', toolUseId: 'tu', description: 'Find the bug', agentType: 'general', background: false,
        finished: false, stale: false, mtimeMs: 1, createdMs: 1,
        lines: Array.from({ length: lines }, (_, i) => ({
          type: 'assistant' as const,
          message: { content: [{ type: 'tool_use' as const, id: `t${i}`, name: 'Read', input: { file_path: `/f${i}` } }] },
        })),
        ...extra,
      },
    ],
  });

  it('counts every step it was brought, past the ones it keeps', () => {
    let s = reduceSubagents({}, 'w', update(true, STEPS_KEPT));
    s = reduceSubagents(s, 'w', update(false, 30));
    expect(s.a1!.steps).toHaveLength(STEPS_KEPT);
    expect(s.a1!.count).toBe(STEPS_KEPT + 30);
    expect(en.workspace.steps(s.a1!.count, 40)).toBe('430 steps · the last 40 listed');
    expect(en.workspace.steps(3, 3)).toBe('3 steps');
    // A first event sends the history again: the count starts from it.
    expect(reduceSubagents(s, 'w', update(true, 2)).a1!.count).toBe(2);
  });

  it('adds steps in order, takes the newest flags, and keeps what a first event does not send again', () => {
    let s = reduceSubagents({}, 'w', update(true, 2));
    s = reduceSubagents(s, 'w', update(false, 1, { finished: true }));
    expect(s.a1!.steps.map(stepWords)).toEqual(['Read: /f0', 'Read: /f1', 'Read: /f0']);
    expect(subagentState(s.a1!)).toBe('finished');
    // A watch armed again reads a finished sub-agent from its end: the steps shown stay.
    expect(reduceSubagents(s, 'w', update(true, 0, { finished: true })).a1!.steps.map(stepWords)).toEqual(['Read: /f0', 'Read: /f1', 'Read: /f0']);
    // A running one's recent history is sent again whole: it takes the place of what was shown.
    expect(reduceSubagents(s, 'w', update(true, 1)).a1!.steps.map(stepWords)).toEqual(['Read: /f0']);
    // One no longer there is gone.
    expect(reduceSubagents(s, 'w', { ...update(true, 0), agents: [] })).toEqual({});
    // Another watch's news is not this one's.
    expect(reduceSubagents(s, 'other', update(true, 0))).toBe(s);
  });

  it(`keeps the last ${STEPS_KEPT} steps and tells a quiet one`, () => {
    const s = reduceSubagents({}, 'w', update(true, STEPS_KEPT + 5, { stale: true }));
    expect(s.a1!.steps).toHaveLength(STEPS_KEPT);
    expect(subagentState(s.a1!)).toBe('quiet');
  });
});

describe('the sub-agents store', () => {
  afterEach(() => useBridge(undefined));

  it('arms one watch per chat and session, however often its view asks, and releases it when the chat is killed', async () => {
    const calls: [string, unknown][] = [];
    const handlers = new Map<string, (e: { event: string; payload: unknown }) => void>();
    useBridge({
      invoke: async (cmd, args) => {
        calls.push([cmd, args]);
        return null;
      },
      listen: async (event, h) => {
        handlers.set(event, h as never);
        return () => undefined;
      },
    });
    sessionsStore.listen();
    subagentsStore.listen();
    for (let i = 0; i < 22; i++) subagentsStore.follow('term-1', '/p', 's1');
    expect(calls.filter(([c]) => c === 'subagents_watch')).toEqual([['subagents_watch', { watchId: 'subagents-term-1', projectCwd: '/p', sessionId: 's1' }]]);
    // Another conversation resumed in the same chat: its own watch, its own sub-agents.
    subagentsStore.follow('term-1', '/p', 's2');
    expect(calls.filter(([c]) => c === 'subagents_watch')).toHaveLength(2);
    await new Promise((r) => setTimeout(r, 0));
    handlers.get('session_state')!({ event: 'session_state', payload: { term_id: 'term-1', seq: 1, term_seq: 1, at_ms: 0, provider: 'claude', origin: 'user', session_id: 's2', conversation: 1, turn: null, agent_id: null, org_project: null, edge: { kind: 'killed' } } });
    expect(calls.filter(([c]) => c === 'subagents_unwatch')).toEqual([['subagents_unwatch', { watchId: 'subagents-term-1' }]]);
  });
});

describe('environment', () => {
  it('lists what is missing with how to get it', () => {
    const env: EnvCheck = { claude_cli: true, claude_version: '2.1.0 (Claude Code)', claude_authed: false, node: true, node_version: 'v20.1.0', git: false };
    const items = environmentItems(env);
    expect(items.find((i) => i.name === 'Claude Code')?.version).toBe('2.1.0 (Claude Code)');
    expect(missing(items).map((i) => i.name)).toEqual(['Claude Code login', 'git']);
    expect(missing(items).every((i) => i.hint.length > 0)).toBe(true);
  });
});

describe('settings', () => {
  const none = Object.fromEntries(FIELDS.map((f) => [f.key, null])) as unknown as GlobalConfig;
  const config: GlobalConfig = { ...none, terminal_font_size: 13, claude_default_model: 'sonnet', queue_mode_enabled: true };

  it('sends only what changed, with its type, and an emptied field as unset', () => {
    const form = formOf(config);
    expect(changes(config, form)).toEqual({});
    form.terminal_font_size = '';
    form.terminal_line_height = '1.5';
    form.queue_mode_enabled = 'false';
    form.claude_subagent_model = 'haiku';
    expect(changes(config, form)).toEqual({ terminal_font_size: null, terminal_line_height: 1.5, queue_mode_enabled: false, claude_subagent_model: 'haiku' });
  });

  it('refuses a count that is not whole, naming the field', () => {
    const form = formOf(config);
    form.max_active_sessions = '2.5';
    expect(changes(config, form)).toEqual({ error: 'Most sessions at once: a whole number.' });
  });
});

describe('screen capture', () => {
  it('holds delivered recordings until the chat takes them: frames, else the movie alone', () => {
    let s = reduceCapture(emptyCapture, { type: 'state', recording: true });
    s = reduceCapture(s, { type: 'state', recording: false });
    s = reduceCapture(s, { type: 'done', done: { path: '/m/a.mov', frames: ['/f/f01.jpg', '/f/f02.jpg'] } });
    s = reduceCapture(s, { type: 'done', done: { path: '/m/b.mov', frames: [] } });
    expect(s.recording).toBe(false);
    expect(attachmentsOf(s.delivered)).toEqual(['/m/a.mov', '/f/f01.jpg', '/f/f02.jpg', '/m/b.mov']);
    expect(reduceCapture(s, { type: 'taken' }).delivered).toEqual([]);
  });
});

describe('the task list store', () => {
  // The app's tasks file as a fake bridge keeps it: a write over another text is refused with it.
  function fakeTasks(initial: string, agentWrites: string | null) {
    let stored = initial;
    let agent = agentWrites;
    useBridge({
      invoke: async (cmd, args) => {
        const a = args as { body?: string; expectedHash?: string };
        if (cmd === 'read_project_tasks') return stored;
        if (cmd === 'follow_project_tasks') return null;
        if (cmd !== 'write_project_tasks') throw new Error(`unexpected ${cmd}`);
        if (agent !== null) {
          stored = agent;
          agent = null;
        }
        if (a.expectedHash !== taskHash(stored)) return { status: 'conflict', current: stored };
        stored = a.body!;
        return { status: 'written' };
      },
      listen: async () => () => undefined,
    });
    return () => stored;
  }
  afterEach(() => useBridge(undefined));

  it.each([
    ['alone', null, 'Saved.', ['Write docs']],
    ['after an agent added its own', 'theirs', 'An agent changed the list meanwhile: your change was made on theirs.', ['Tag the release', 'Write docs']],
  ])('writes an edit made %s, keeping their tasks', async (_when, agent, words, texts) => {
    const theirs = applyTaskEdit(EMPTY_TASKS, { type: 'add', id: 'agent-1', text: 'Tag the release', milestone: null }) as string;
    const stored = fakeTasks(EMPTY_TASKS, agent === null ? null : theirs);
    taskCounts.follow('p1');
    await until(() => taskCounts.text !== null);
    expect(await taskCounts.edit({ type: 'add', id: 'n', text: 'Write docs', milestone: null })).toEqual({ written: true, words });
    expect(readTasks(stored()).entries.map((t) => t.text)).toEqual(texts);
    expect(taskCounts.text).toBe(stored());
    taskCounts.follow(null);
  });

  // The core says when an agent changed the followed project's file: only then is it read again.
  it('reads the list again when the core says the followed project changed it', async () => {
    let stored = EMPTY_TASKS;
    const reads: string[] = [];
    const followed: unknown[] = [];
    const handlers: ((e: { event: string; payload: unknown }) => unknown)[] = [];
    useBridge({
      invoke: async (cmd, args) => {
        if (cmd === 'follow_project_tasks') {
          followed.push(args);
          return null;
        }
        if (cmd !== 'read_project_tasks') throw new Error(`unexpected ${cmd}`);
        reads.push((args as { projectId: string }).projectId);
        return stored;
      },
      listen: async (event, handler) => {
        if (event === 'project-tasks-changed') handlers.push(handler);
        return () => undefined;
      },
    });
    taskCounts.follow('p2');
    await until(() => taskCounts.text === EMPTY_TASKS);
    await until(() => handlers.length > 0);
    stored = applyTaskEdit(EMPTY_TASKS, { type: 'add', id: 'a', text: 'Ship', milestone: null }) as string;
    for (const h of handlers) h({ event: 'project-tasks-changed', payload: { projectId: 'other' } });
    await new Promise((r) => setTimeout(r, 20));
    expect(taskCounts.text).toBe(EMPTY_TASKS);
    for (const h of handlers) h({ event: 'project-tasks-changed', payload: { projectId: 'p2' } });
    await until(() => taskCounts.text === stored);
    expect(reads).toEqual(['p2', 'p2']);
    taskCounts.follow(null);
    expect(followed).toEqual([{ projectId: 'p2' }, {}]);
  });
});

async function until(ok: () => boolean): Promise<void> {
  for (let i = 0; i < 100 && !ok(); i++) await new Promise((r) => setTimeout(r, 5));
  expect(ok()).toBe(true);
}

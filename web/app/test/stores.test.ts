import { describe, expect, it } from 'vitest';
import type { PersistedSession, Project, SessionSnapshotEntry, SessionStateEvent, Edge } from '../src/bridge/types';
import { figuresOf, tally, within } from '../src/stores/office';
import { avatarLetter, emptyProjects, reduceProjects } from '../src/stores/projects';
import { hrefOf, parseRoute } from '../src/stores/route';
import { activityOf, activityWords, emptySessions, reduceSessions, termOfSession, type SessionsState } from '../src/stores/sessions';
import { rowTops, visibleRange, visibleRangeOf } from '../src/lib/window';
import { runs, scene, shapes } from '../src/lib/pixels';

const project = (id: string, path = `/src/${id}`): Project => ({ id, path, name: id, last_opened_unix_ms: 1 });

describe('projects', () => {
  const loaded = reduceProjects(emptyProjects, {
    type: 'loaded',
    file: { projects: [project('a'), project('b')], active_project_id: 'a' },
  });

  it('keeps the place of a folder added again and refreshes its record', () => {
    const again = reduceProjects(loaded, { type: 'added', project: { ...project('a'), last_opened_unix_ms: 9 } });
    expect(again.projects.map((p) => [p.id, p.last_opened_unix_ms])).toEqual([['a', 9], ['b', 1]]);
    const added = reduceProjects(loaded, { type: 'added', project: project('c') });
    expect(added.projects.map((p) => p.id)).toEqual(['a', 'b', 'c']);
    // As in the app: the project just added, new or again, is the active one.
    expect(added.active).toBe('c');
    expect(reduceProjects(loaded, { type: 'added', project: project('b') }).active).toBe('b');
  });

  it('clears the active project when it is removed, with its icon', () => {
    const iconed = reduceProjects(loaded, { type: 'icon', id: 'a', icon: { kind: 'emoji', emoji: '🦀' } });
    const gone = reduceProjects(iconed, { type: 'removed', id: 'a' });
    expect(gone.active).toBeNull();
    expect(gone.icons).toEqual({});
    expect(reduceProjects(loaded, { type: 'removed', id: 'b' }).active).toBe('a');
  });

  it('switches only to a project it knows, and renames to any name', () => {
    expect(reduceProjects(loaded, { type: 'switched', id: 'b' }).active).toBe('b');
    expect(reduceProjects(loaded, { type: 'switched', id: 'zz' })).toBe(loaded);
    expect(reduceProjects(loaded, { type: 'renamed', id: 'b', name: '' }).projects[1]!.name).toBe('');
  });

  it.each([
    ['kestrune', '/x', 'K'],
    ['  élan', '/x', 'É'],
    ['', '/home/me/7zip', '7'],
    ['---', '/', '?'],
  ])('draws the letter of %j', (name, path, letter) => {
    expect(avatarLetter({ ...project('p'), name, path })).toBe(letter);
  });
});

const entry = (term: string, over: Partial<SessionSnapshotEntry> = {}): SessionSnapshotEntry => ({
  term_id: term, seq: 10, term_seq: 3, provider: 'claude', origin: 'user', session_id: `s-${term}`, conversation: 1,
  agent_id: null, org_project: null, turn_status: { kind: 'idle' }, turn_id: null, turn_started_ms: null, turn_source: null,
  phase: null, open_tools: [], pending_permissions: [], context_tokens: null, context_window: null, output_tokens: 0,
  last_text_preview: null, last_text_tail: null, model: 'opus', last_activity_ms: 0, last_produce_ms: 0, last_output_ms: 0,
  last_user_input_ms: 0, unseen_finish: false, tasks: [], process_alive: true, ...over,
});

let seq = 100;
const ev = (term: string, edge: Edge, at = 0): SessionStateEvent => ({
  term_id: term, seq: ++seq, term_seq: 0, at_ms: at, provider: 'claude', origin: 'user', session_id: `s-${term}`,
  conversation: 1, turn: 1, agent_id: null, org_project: null, edge,
});

function play(state: SessionsState, term: string, edges: Edge[]): SessionsState {
  return edges.reduce((s, edge) => reduceSessions(s, { type: 'state', event: ev(term, edge) }), state);
}

describe('sessions', () => {
  const base = reduceSessions(emptySessions, { type: 'snapshot', entries: [entry('t1')] });

  it.each<[string, SessionSnapshotEntry, string]>([
    ['idle', entry('t'), 'idle'],
    ['running', entry('t', { turn_status: { kind: 'running' } }), 'working'],
    ['hung', entry('t', { turn_status: { kind: 'hung', silent_for_ms: 200000 } }), 'working'],
    ['throttled', entry('t', { turn_status: { kind: 'throttled', since_ms: 1, resets_at_ms: null, limit: 'five_hour' } }), 'limit'],
    ['context full', entry('t', { turn_status: { kind: 'context_full', since_ms: 1 } }), 'limit'],
    ['asking', entry('t', { turn_status: { kind: 'running' }, pending_permissions: [
      { request_id: 'r', tool_name: 'Bash', tool_use_id: null, input_digest: null, description: null, decision_reason: null, asked_ms: 1, always_offered: true }] }), 'permission'],
    ['claude without a child', entry('t', { process_alive: false }), 'dead'],
    ['grok between turns', entry('t', { process_alive: false, provider: 'grok' }), 'idle'],
  ])('reads a snapshot row that is %s', (_what, row, activity) => {
    const s = reduceSessions(emptySessions, { type: 'snapshot', entries: [row] });
    expect(activityOf(s.terms.t!)).toBe(activity);
  });

  it('follows a turn through tools, an ask and its answer', () => {
    let s = play(base, 't1', [{ kind: 'turn_start', source: 'user', text: null }, { kind: 'tool_start', tool_use_id: 'u1', name: 'Bash', input_digest: 'ls' }]);
    expect(activityWords(s.terms.t1!)).toBe('working: Bash');
    s = play(s, 't1', [{ kind: 'permission_asked', request_id: 'r1', tool_name: 'Edit', tool_use_id: 'u2', input_digest: null, description: null, decision_reason: null, always_offered: false }]);
    expect(activityWords(s.terms.t1!)).toBe('waiting for your permission: Edit');
    // An ask that may not be let through for the session keeps saying so.
    expect(s.terms.t1!.permissions.map((p) => p.always_offered)).toEqual([false]);
    s = play(s, 't1', [{ kind: 'permission_resolved', request_id: 'r1', tool_use_id: 'u2', outcome: 'allow' }, { kind: 'tool_end', tool_use_id: 'u1', is_error: false }]);
    expect(activityWords(s.terms.t1!)).toBe('working');
    s = play(s, 't1', [{ kind: 'turn_end', was_in_flight: true, ok: true, subtype: 'success', duration_ms: 1, cost_usd: 0.0, num_turns: 1,
      stop_reason: null, permission_denials: [], final_text_tail: null, transcript_bytes: null }]);
    expect(activityOf(s.terms.t1!)).toBe('idle');
  });

  it('holds a rejected rate limit until the model produces again', () => {
    let s = play(base, 't1', [{ kind: 'turn_start', source: 'user', text: null }, { kind: 'rate_limit', status: 'rejected', resets_at_ms: null, limit: 'five_hour' }]);
    expect(activityWords(s.terms.t1!)).toBe('hit a usage limit');
    s = play(s, 't1', [{ kind: 'phase', phase: 'thinking' }]);
    expect(activityWords(s.terms.t1!)).toBe('working: thinking');
    s = play(s, 't1', [{ kind: 'context_overflow' }, { kind: 'phase', phase: 'x' }]);
    expect(activityWords(s.terms.t1!)).toBe('context window full');
  });

  it('drops an event the snapshot already holds', () => {
    const old = { ...ev('t1', { kind: 'killed' }), seq: 10 };
    expect(reduceSessions(base, { type: 'state', event: old })).toBe(base);
  });

  it('ends a session on killed, exit and chat_exit, and a new spawn revives it', () => {
    for (const edge of [{ kind: 'killed' }, { kind: 'exit', code: 1, requested: false }, { kind: 'paused', idle_ms: 5 }] as Edge[])
      expect(activityOf(play(base, 't1', [edge]).terms.t1!)).toBe('dead');
    const exited = reduceSessions(base, { type: 'exit', event: { term_id: 't1', type: 'exit', code: 137 } });
    expect(activityWords(exited.terms.t1!)).toBe('ended (exit code 137)');
    const back = play(exited, 't1', [{ kind: 'spawned', resume: true, reuse: true, skip_permissions: false, model: 'sonnet', effort: null }]);
    expect(activityOf(back.terms.t1!)).toBe('idle');
    expect(back.terms.t1!.model).toBe('sonnet');
  });

  it.each<[string, number, boolean]>([
    ['silent for 60 s', 60_000, false],
    ['silent for 91 s', 91_000, true],
  ])('shows a turn %s as hung or not from the heartbeats', (_what, silent, hung) => {
    const at = (edge: Edge, ms: number) => ({ type: 'state' as const, event: ev('t1', edge, ms) });
    let s = reduceSessions(base, at({ kind: 'turn_start', source: 'user', text: null }, 1_000));
    s = reduceSessions(s, at({ kind: 'heartbeat' }, 1_000 + silent));
    expect(s.terms.t1!.hung).toBe(hung);
    expect(activityWords(s.terms.t1!)).toBe(hung ? 'working, silent for a while' : 'working');
    // Output again: it works.
    s = reduceSessions(s, at({ kind: 'phase', phase: 'text' }, 2_000 + silent));
    expect(s.terms.t1!.hung).toBe(false);
  });

  it.each<[string, Edge[]]>([
    // The core reports the stop of the old child after the new one's "spawned".
    ['an interrupt that resumes', [{ kind: 'stopping' }, { kind: 'spawned', resume: true, reuse: true, skip_permissions: false, model: null, effort: null }]],
    ['a Grok stop (the session waits for its next message)', [{ kind: 'stopping' }]],
  ])('keeps a chat running through %s, whose requested exit comes last', (_what, edges) => {
    const s = reduceSessions(play(base, 't1', edges), { type: 'exit', event: { term_id: 't1', type: 'exit', code: null, requested: true } });
    expect(s.terms.t1!.ended).toBe(false);
  });

  it('shows a held turn until its turn starts', () => {
    let s = reduceSessions(base, { type: 'queue', event: { position: 2, term_id: 't1', waiting_total: 3 } });
    expect(activityWords(s.terms.t1!)).toBe('queued, 2 of 3');
    s = play(s, 't1', [{ kind: 'turn_start', source: 'user', text: null }]);
    expect(activityOf(s.terms.t1!)).toBe('working');
  });

  it('shows a conversation in the terminal that runs it, not the closed one it ran in before', () => {
    const terms = (oldAlive: boolean, newAlive: boolean | null) =>
      reduceSessions(emptySessions, {
        type: 'snapshot',
        entries: [entry('old', { session_id: 's', process_alive: oldAlive }), ...(newAlive === null ? [] : [entry('new', { session_id: 's', process_alive: newAlive })])],
      }).terms;
    // The chat closed, then its conversation resumed in a new terminal.
    expect(termOfSession(terms(false, true), 's')?.termId).toBe('new');
    expect(termOfSession(terms(true, null), 's')?.termId).toBe('old');
    expect(termOfSession(terms(false, null), 's')?.termId).toBe('old');
    // Both ended: the last one that ran it.
    expect(termOfSession(terms(false, false), 's')?.termId).toBe('new');
    expect(termOfSession(terms(true, true), 'other')).toBeNull();
  });

  it('marks a turn that ended well until the person looks, from the snapshot after a reload too', () => {
    const end = (ok: boolean): Edge => ({ kind: 'turn_end', was_in_flight: true, ok, subtype: ok ? 'success' : 'error', duration_ms: 1, cost_usd: 0.0,
      num_turns: 1, stop_reason: null, permission_denials: [], final_text_tail: null, transcript_bytes: null });
    const reloaded = reduceSessions(emptySessions, { type: 'snapshot', entries: [entry('t1', { unseen_finish: true })] });
    expect(activityWords(reloaded.terms.t1!)).toBe('finished, not looked at yet');
    expect(activityWords(reduceSessions(reloaded, { type: 'seen', termId: 't1' }).terms.t1!)).toBe('idle');
    let s = play(base, 't1', [{ kind: 'turn_start', source: 'user', text: null }, end(true)]);
    expect(s.terms.t1!.unseenFinish).toBe(true);
    s = play(s, 't1', [{ kind: 'turn_start', source: 'user', text: null }]);
    expect(s.terms.t1!.unseenFinish).toBe(false);
    expect(play(s, 't1', [end(false)]).terms.t1!.unseenFinish).toBe(false);
  });

  it('measures the silence of a reloaded turn from its last edge, not from nothing produced', () => {
    const s = reduceSessions(emptySessions, { type: 'snapshot', entries: [entry('t1', { provider: 'grok', turn_status: { kind: 'running' }, last_produce_ms: 0, last_output_ms: 1_000 })] });
    const beat = reduceSessions(s, { type: 'state', event: ev('t1', { kind: 'heartbeat' }, 6_000) });
    expect(activityWords(beat.terms.t1!)).toBe('working');
  });

  it('drops a permission ask the app says is gone', () => {
    const s = play(base, 't1', [{ kind: 'permission_asked', request_id: 'r1', tool_name: 'Bash', tool_use_id: null, input_digest: null, description: null, decision_reason: null, always_offered: true }]);
    expect(activityOf(reduceSessions(s, { type: 'permission-gone', termId: 't1', requestId: 'r1' }).terms.t1!)).toBe('idle');
  });
});

describe('office', () => {
  const tab = (id: string, cwd: string, label = ''): PersistedSession => ({
    session_id: id, label, cwd, skip_permissions: false, created_at_ms: 1, font_size: null, font_family: null,
    line_height: null, notes: null, model: 'haiku',
  });
  const s = reduceSessions(emptySessions, { type: 'snapshot', entries: [entry('t1'), entry('t2'), entry('t3', { session_id: null })] });

  it('seats the tabs of the project and the terminals the page opened in it', () => {
    const figures = figuresOf(project('a', '/src/a'), s, [tab('s-t1', '/src/a', 'Docs'), tab('s-zz', '/src/a/sub'), tab('s-t2', '/src/ab')], {
      t3: '/src/a',
      t2: '/elsewhere',
    });
    expect(figures.map((f) => [f.key, f.label, f.activity])).toEqual([
      ['t1', 'Docs', 'idle'],
      ['s-zz', 'Session s-zz', 'dead'],
      ['t3', 'Chat t3', 'idle'],
    ]);
    expect(tally(figures)).toEqual({ idle: 2, dead: 1 });
    expect(figuresOf(null, s, [], {})).toEqual([]);
  });

  it('seats a conversation once, at the terminal that runs it, when an ended one ran it before', () => {
    const ended = reduceSessions(s, { type: 'exit', event: { term_id: 't1', type: 'exit', code: 0 } });
    const both = reduceSessions(ended, { type: 'snapshot', entries: [entry('t1', { session_id: 's-x', process_alive: false }), entry('t2', { session_id: 's-x' })] });
    const figures = figuresOf(project('a', '/src/a'), both, [tab('s-x', '/src/a', 'Second')], { t1: '/src/a', t2: '/src/a' });
    expect(figures.map((f) => [f.key, f.label, f.activity])).toEqual([['t2', 'Second', 'idle']]);
  });

  it('seats no chat whose tab the person closed once it has ended, a Codex chat as any other', () => {
    const codex = reduceSessions(emptySessions, { type: 'snapshot', entries: [entry('t1', { provider: 'codex', session_id: 'th-1' }), entry('t2', { session_id: 's-2' })] });
    const ended = reduceSessions(reduceSessions(codex, { type: 'exit', event: { term_id: 't1', type: 'exit', code: 0 } }), { type: 'exit', event: { term_id: 't2', type: 'exit', code: 0 } });
    const opened = { t1: '/src/a', t2: '/src/a' };
    expect(figuresOf(project('a', '/src/a'), ended, [], opened, () => null, new Set(['th-1'])).map((f) => [f.key, f.activity])).toEqual([['t2', 'dead']]);
    // Still running, it is seated whatever became of its tab.
    expect(figuresOf(project('a', '/src/a'), codex, [], opened, () => null, new Set(['th-1'])).map((f) => f.key)).toEqual(['t1', 't2']);
  });

  it('names a session without a tab name by the name the page knows, its id only when none', () => {
    const known: Record<string, string> = { 's-zz': 'Fix the build', t3: 'Greet' };
    const named = figuresOf(project('a', '/src/a'), s, [tab('s-t1', '/src/a', 'Docs'), tab('s-zz', '/src/a/sub'), tab('s-yy', '/src/a')], { t3: '/src/a' },
      (sessionId, termId) => (sessionId && known[sessionId]) || (termId && known[termId]) || null);
    expect(named.map((f) => f.label)).toEqual(['Docs', 'Fix the build', 'Session s-yy', 'Greet']);
  });

  it.each([
    ['/a', '/a', true],
    ['/a/b', '/a', true],
    ['/ab', '/a', false],
    ['/a/b', '/a/', true],
  ])('%s within %s', (path, folder, yes) => expect(within(path, folder)).toBe(yes));
});

describe('routes', () => {
  const shapes = [{ view: 'office', path: '' }, { view: 'new', path: 'chat' }, { view: 'chat', path: 'chat/:termId' }];
  it.each([
    ['', 'office', {}],
    ['#/', 'office', {}],
    ['#/chat', 'new', {}],
    ['#/chat/a%2Fb', 'chat', { termId: 'a/b' }],
    ['#/chat/%E0%A4%A', null, null],
    ['#/nowhere', null, null],
  ])('%s', (hash, view, params) => {
    const r = parseRoute(hash, shapes);
    expect(r && r.view).toBe(view);
    if (r) expect(r.params).toEqual(params);
  });
  it('writes the address back', () => expect(hrefOf(shapes[2]!, { termId: 'x y' })).toBe('#/chat/x%20y'));
});

describe('long lists', () => {
  it.each([
    [0, 600, 50, 10000, 4, { start: 0, end: 17 }],
    [50000, 600, 50, 10000, 4, { start: 996, end: 1017 }],
    [499400, 600, 50, 10000, 4, { start: 9984, end: 10000 }],
    [0, 600, 50, 0, 4, { start: 0, end: 0 }],
  ])('scrolled to %i', (top, view, row, count, over, want) => {
    expect(visibleRange(top, view, row, count, over)).toEqual(want);
  });

  // Rows of their own heights: a plan's row is taller than the others.
  const tops = rowTops([150, 340, 150, 150, 340, 150]);
  it.each([
    ['at the top', 0, 300, 0, { start: 0, end: 2 }],
    ['inside the tall row', 200, 100, 0, { start: 1, end: 2 }],
    ['across four rows', 400, 400, 0, { start: 1, end: 5 }],
    ['at the end, with overscan', 1200, 300, 1, { start: 4, end: 6 }],
    ['past the end', 5000, 300, 0, { start: 6, end: 6 }],
  ])('rows of their own heights, %s', (_what, top, view, over, want) => {
    expect(visibleRangeOf(top, view, tops, over)).toEqual(want);
  });
  it('sums the heights', () => {
    expect(tops).toEqual([0, 150, 490, 640, 790, 1130, 1280]);
    expect(visibleRangeOf(0, 600, rowTops([]))).toEqual({ start: 0, end: 0 });
  });
});

describe('pixel art', () => {
  it('draws every pose on the same 24 × 16 grid, one rectangle per run', () => {
    for (const pose of ['reach', 'type', 'rest', 'raise', 'away'] as const) {
      const rows = scene(pose);
      expect(rows).toHaveLength(16);
      for (const r of rows) expect(r).toHaveLength(24);
    }
    expect(runs(['.aab', 'c..c'], 1, 2)).toEqual([
      { x: 2, y: 2, w: 2, c: 'a' }, { x: 4, y: 2, w: 1, c: 'b' }, { x: 1, y: 3, w: 1, c: 'c' }, { x: 4, y: 3, w: 1, c: 'c' },
    ]);
  });

  it('draws the runs of one colour as one path covering exactly their pixels', () => {
    expect(shapes(runs(['.aab', 'c.ac'], 1, 2))).toEqual([
      { c: 'a', d: 'M2 2h2v1h-2zM3 3h1v1h-1z' },
      { c: 'b', d: 'M4 2h1v1h-1z' },
      { c: 'c', d: 'M1 3h1v1h-1zM4 3h1v1h-1z' },
    ]);
    expect(shapes([])).toEqual([]);
  });
});

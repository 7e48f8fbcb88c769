import { describe, expect, it, vi } from 'vitest';
import { PerFrame, Sliced } from '../src/lib/frame';
import { chatEdge, emptyChat, reduceChat, reduceChats, type Chat, type ChatAction } from '../src/stores/chat';
import type { SessionStateEvent, TurnSource } from '../src/bridge/types';
import { madeName, reduceConversations, titleOf } from '../src/stores/conversations';
import { reduceUpdates, emptyUpdates } from '../src/stores/usage';
import { Heights } from '../src/lib/offsets';
import { renderMarkdown } from '../src/lib/markdown';
import type { ConversationEntry, EngineStatus } from '../src/bridge/usage-types';

const line = (v: unknown): ChatAction => ({ type: 'line', termId: 't', line: JSON.stringify(v), stream: 'stdout' });
const play = (...actions: ChatAction[]): Chat => actions.reduce(reduceChat, emptyChat);
const kinds = (c: Chat) => c.rows.map((r) => r.kind);

const assistant = (content: unknown[], usage?: unknown) => line({ type: 'assistant', message: { id: 'm1', content, usage } });
const delta = (text: string) => line({ type: 'stream_event', event: { type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text } } });

describe('the chat of a terminal', () => {
  it('streams text, then keeps the whole message in place of the draft', () => {
    const streamed = play(delta('Hel'), delta('lo'));
    expect(streamed.rows).toMatchObject([{ kind: 'text', text: 'Hello', streaming: true }]);
    const draftKey = streamed.rows[0]!.key;
    const whole = reduceChat(streamed, assistant([{ type: 'text', text: 'Hello **you**' }], { input_tokens: 10, output_tokens: 3 }));
    expect(whole.rows).toMatchObject([{ kind: 'text', text: 'Hello **you**', streaming: false }]);
    expect(whole.usage).toMatchObject({ inputTokens: 10, outputTokens: 3 });
    // Keys stay unique when a draft is replaced: the list keys its rows by them. The whole text
    // takes the draft's key, so that the list keeps the row it drew.
    expect(new Set(whole.rows.map((r) => r.key)).size).toBe(whole.rows.length);
    expect(whole.rows[0]!.key).toBe(draftKey);
  });

  it("gives the draft's key to the whole message's text alone", () => {
    const streamed = play(delta('Let me look'));
    const draftKey = streamed.rows[0]!.key;
    const whole = reduceChat(streamed, assistant([{ type: 'text', text: 'Let me look.' }, { type: 'tool_use', id: 'tu1', name: 'Bash', input: {} }]));
    expect(whole.rows.map((r) => [r.kind, r.key === draftKey])).toEqual([['text', true], ['tool', false]]);
    // Rows grow in place: the second message goes to a draft of its own.
    const toolOnly = reduceChat(play(delta('Let me look')), assistant([{ type: 'tool_use', id: 'tu1', name: 'Bash', input: {} }]));
    expect(toolOnly.rows.map((r) => [r.kind, r.key === draftKey])).toEqual([['tool', false]]);
  });

  it('puts a tool result on its use, and a failed result as failed', () => {
    const c = play(
      assistant([{ type: 'thinking', thinking: 'look first' }, { type: 'tool_use', id: 'tu1', name: 'Bash', input: { command: 'ls' } }]),
      line({ type: 'user', message: { role: 'user', content: [{ type: 'tool_result', tool_use_id: 'tu1', content: [{ type: 'text', text: 'a.txt' }], is_error: true }] } }),
      line({ type: 'result', subtype: 'success', is_error: false, duration_ms: 1200, total_cost_usd: 0.01 }),
    );
    expect(kinds(c)).toEqual(['thinking', 'tool', 'result']);
    expect(c.rows[1]).toMatchObject({ name: 'Bash', input: '{\n  "command": "ls"\n}', result: 'a.txt', isError: true });
    expect(c.rows[2]).toMatchObject({ ok: true, durationMs: 1200 });
  });

  it.each([
    ['an init line', { type: 'system', subtype: 'init', session_id: 's1', model: 'claude-x' }, ['system'], 'Session started with claude-x.'],
    ['an error result', { type: 'result', subtype: 'error_during_execution', is_error: true, result: 'API Error: 500' }, ['result'], 'API Error: 500'],
    ['a result of an unknown tool', { type: 'user', message: { content: [{ type: 'tool_result', tool_use_id: 'nope', content: 'x' }] } }, [], null],
    ['a control request (the tracker holds the ask)', { type: 'control_request', request_id: 'r', request: {} }, [], null],
  ])('reads %s', (_what, v, want, text) => {
    const c = play(line(v));
    expect(kinds(c)).toEqual(want);
    if (text !== null) expect((c.rows[0] as { text: string }).text).toBe(text);
  });

  it('shows a line that is not JSON, and stderr, as they are', () => {
    const c = play(
      { type: 'line', termId: 't', line: 'Reprise de la session…', stream: 'stdout' },
      { type: 'line', termId: 't', line: 'warning: slow', stream: 'stderr' },
      { type: 'line', termId: 't', line: '   ', stream: 'stderr' },
    );
    expect(c.rows).toMatchObject([{ kind: 'system', text: 'Reprise de la session…' }, { kind: 'stderr', text: 'warning: slow' }]);
  });

  it('puts the earlier messages of a resumed conversation before what the terminal showed', () => {
    const live = play({ type: 'sent', termId: 't', text: 'and now?', attachments: ['/a.png'] });
    const transcript = [
      JSON.stringify({ type: 'user', uuid: 'u1', message: { role: 'user', content: 'first question' } }),
      JSON.stringify({ type: 'assistant', uuid: 'u2', message: { role: 'assistant', content: [{ type: 'text', text: 'first answer' }] } }),
      'not json',
    ];
    const c = reduceChat(live, { type: 'history', termId: 't', lines: transcript });
    expect(c.rows).toMatchObject([
      { kind: 'user', text: 'first question', uuid: 'u1' },
      { kind: 'text', text: 'first answer', uuid: 'u2' },
      { kind: 'system', text: 'not json' },
      { kind: 'user', text: 'and now?', attachments: ['/a.png'] },
    ]);
    expect(new Set(c.rows.map((r) => r.key)).size).toBe(4);
  });

  it('shows a Codex or Grok history the same way, tool results on their use', () => {
    const rec = (kind: string, text: string, tool: string | null = null) => ({ kind, text, toolName: tool, toolId: tool ? 'x1' : null, toolInput: tool ? '{}' : null, tsMs: 1 });
    const c = play({ type: 'engine-history', termId: 't', records: [rec('user', 'hi'), rec('tool_use', '', 'shell'), rec('tool_result', 'done', 'shell'), rec('assistant', 'bye'), rec('notice', 'Codex: Connection refused')] });
    expect(c.rows).toMatchObject([{ kind: 'user', text: 'hi' }, { kind: 'tool', name: 'shell', result: 'done' }, { kind: 'text', text: 'bye' }, { kind: 'system', text: 'Codex: Connection refused' }]);
  });

  it('keeps the terminals apart and leaves the state as it was for a line that changes nothing', () => {
    const s = reduceChats({}, { type: 'sent', termId: 'a', text: 'x', attachments: [] });
    expect(reduceChats(s, line({ type: 'keep_alive' }))).toBe(s);
    expect(Object.keys(reduceChats(s, { ...line({ type: 'system', subtype: 'init' }), termId: 'b' }))).toEqual(['a', 'b']);
  });
});

describe('prompts the app sends for the person', () => {
  const start = (source: TurnSource, text: string | null): SessionStateEvent =>
    ({ term_id: 't', seq: 1, term_seq: 1, at_ms: 0, provider: 'claude', origin: 'user', session_id: 's', conversation: 1, turn: 1, agent_id: null, org_project: null, edge: { kind: 'turn_start', source, text } }) as SessionStateEvent;

  it("shows a schedule's prompt as the person's row, above what answers it", () => {
    const a = chatEdge(start('scheduler', 'Say what changed.'));
    expect(a).toEqual({ type: 'sent', termId: 't', text: 'Say what changed.', attachments: [] });
    const c = play(a!, assistant([{ type: 'text', text: 'Nothing changed.' }]));
    expect(c.rows.map((r) => [r.kind, 'text' in r ? r.text : ''])).toEqual([['user', 'Say what changed.'], ['text', 'Nothing changed.']]);
  });

  it.each([
    ['the composer', 'user' as const, 'hello'],
    ['a tool result', 'tool_result' as const, null],
    ['a schedule with no words', 'scheduler' as const, null],
  ])("adds no row for a turn started by %s: the page's own rows or none", (_by, source, text) => {
    expect(chatEdge(start(source, text))).toEqual({ type: 'turn', termId: 't' });
  });
});

describe('how a turn ends and what the engines say', () => {
  const result = (v: object) => line({ type: 'result', ...v });
  it.each<[string, ChatAction[], { ok: boolean; stopped: boolean; text: string }]>([
    ['a Claude success', [result({ subtype: 'success', is_error: false })], { ok: true, stopped: false, text: '' }],
    ['a Codex turn that completed', [result({ subtype: 'completed', is_error: false, stop_reason: null })], { ok: true, stopped: false, text: '' }],
    ['a Codex turn that failed', [result({ is_error: true, result: 'model overloaded', error_code: 'ServerOverloaded' })], { ok: false, stopped: false, text: 'model overloaded' }],
    ['a Codex turn interrupted', [result({ subtype: 'interrupted', is_error: true, stop_reason: 'interrupted' })], { ok: false, stopped: true, text: '' }],
    ['a Claude turn ended by an interrupt the person asked',
      [{ type: 'stopping', termId: 't' }, result({ subtype: 'error_during_execution', is_error: true, errors: ['[ede_diagnostic] result_type=user'] })],
      { ok: false, stopped: true, text: '' }],
    ['a failure after an earlier stop and a new message',
      [{ type: 'stopping', termId: 't' }, result({ subtype: 'interrupted', is_error: true }), { type: 'sent', termId: 't', text: 'go', attachments: [] },
        result({ subtype: 'error_during_execution', is_error: true, errors: ['boom'] })],
      { ok: false, stopped: false, text: 'boom' }],
  ])('shows %s', (_what, actions, want) => {
    const c = play(...actions);
    expect(c.rows[c.rows.length - 1]).toMatchObject({ kind: 'result', ...want });
  });

  it.each<[string, ChatAction[], string[]]>([
    ['ended by its result', [delta('half an ans'), { type: 'stopping', termId: 't' }, line({ type: 'result', subtype: 'interrupted', is_error: true })], ['text', 'result']],
    ['replaced by a new child after an interrupt', [delta('half an ans'), { type: 'stopping', termId: 't' }, assistant([{ type: 'text', text: 'back' }])], ['text', 'text']],
    ['ended with no stop asked', [delta('half an ans'), line({ type: 'result', is_error: true, result: 'boom' })], ['text', 'result']],
    ['said again whole after the stop', [delta('half an ans'), { type: 'stopping', termId: 't' }, assistant([{ type: 'text', text: 'half an ans' }])], ['text']],
  ])('keeps the text a turn streamed when it is %s', (_what, actions, want) => {
    const c = play(...actions);
    expect(kinds(c)).toEqual(want);
    expect(c.rows[0]).toMatchObject({ kind: 'text', text: 'half an ans', streaming: false });
  });

  it('says a session started once, and again only for a new model or session', () => {
    const init = (session: string, model: string) => line({ type: 'system', subtype: 'init', session_id: session, model });
    const c = play(init('s1', 'opus'), { type: 'sent', termId: 't', text: 'a', attachments: [] }, init('s1', 'opus'), init('s1', 'opus'), init('s1', 'sonnet'), init('s2', 'sonnet'));
    expect(c.rows.filter((r) => r.kind === 'system').map((r) => (r as { text: string }).text)).toEqual([
      'Session started with opus.', 'Session started with sonnet.', 'Session started with sonnet.',
    ]);
  });

  it.each<[string, ChatAction[], string[]]>([
    ['the first message', [{ type: 'sent', termId: 't', text: 'a', attachments: [] }], ['started', 'you: a']],
    ['two messages sent before the CLI read them', [{ type: 'sent', termId: 't', text: 'a', attachments: [] }, { type: 'sent', termId: 't', text: 'b', attachments: [] }], ['started', 'you: a', 'you: b']],
    ['a new model after a turn', [{ type: 'sent', termId: 't', text: 'a', attachments: [] }, line({ type: 'system', subtype: 'init', session_id: 's1', model: 'opus' }), line({ type: 'result', subtype: 'success', is_error: false }), { type: 'sent', termId: 't', text: 'b', attachments: [] }], ['started', 'you: a', 'result', 'started', 'you: b']],
  ])('says a session started above %s that started it', (_what, before, want) => {
    const c = play(...before, line({ type: 'system', subtype: 'init', session_id: 's1', model: want.filter((w) => w === 'started').length > 1 ? 'haiku' : 'opus' }));
    expect(c.rows.map((r) => (r.kind === 'system' ? 'started' : r.kind === 'user' ? `you: ${r.text}` : r.kind))).toEqual(want);
    // The rows keep their keys, and the keys stay unique.
    expect(new Set(c.rows.map((r) => r.key)).size).toBe(c.rows.length);
  });

  it('leaves a resumed conversation\'s own words above the start of the session', () => {
    const h = reduceChat(emptyChat, { type: 'history', termId: 't', lines: [JSON.stringify({ type: 'user', uuid: 'u1', message: { role: 'user', content: 'earlier' } })] });
    const c = reduceChat(reduceChat(h, { type: 'sent', termId: 't', text: 'now', attachments: [] }), line({ type: 'system', subtype: 'init', session_id: 's1', model: 'opus' }));
    expect(c.rows.map((r) => r.kind === 'user' ? r.text : r.kind)).toEqual(['earlier', 'system', 'now']);
  });

  it('shows the app notice of a Grok resume that started over, and never the CLI interrupt mark as the person', () => {
    const c = play(line({ type: 'system', subtype: 'kestrune_notice', code: 'resume_restarted' }));
    expect(c.rows).toMatchObject([{ kind: 'system', text: expect.stringContaining('started a new one') }]);
    const h = reduceChat(emptyChat, { type: 'history', termId: 't', lines: [
      JSON.stringify({ type: 'user', message: { role: 'user', content: 'do it' } }),
      JSON.stringify({ type: 'user', message: { role: 'user', content: [{ type: 'text', text: '[Request interrupted by user]' }] } }),
      JSON.stringify({ type: 'user', message: { role: 'user', content: '[Request interrupted by user for tool use]' } }),
    ] });
    expect(h.rows).toMatchObject([{ kind: 'user', text: 'do it' }]);
  });

  // A "!command" typed in a Claude terminal, read back in the chat that took up its conversation.
  it('shows a command the person ran in a Claude terminal as that command and its output, never its tags', () => {
    const user = (content: unknown) => JSON.stringify({ type: 'user', message: { role: 'user', content } });
    const h = reduceChat(emptyChat, { type: 'history', termId: 't', stored: true, lines: [
      user('<bash-input>ls -a</bash-input>'),
      user('<bash-stdout>a.txt\nb.txt\n</bash-stdout><bash-stderr></bash-stderr>'),
      user([{ type: 'text', text: '<bash-input>cat nope</bash-input>' }]),
      user([{ type: 'text', text: '<bash-stdout></bash-stdout><bash-stderr>cat: nope: No such file</bash-stderr>' }]),
      user('and <bash-input> in a sentence'),
    ] });
    expect(h.rows).toMatchObject([
      { kind: 'tool', name: 'Shell', input: '!ls -a', result: 'a.txt\nb.txt', isError: false },
      { kind: 'tool', name: 'Shell', input: '!cat nope', result: 'cat: nope: No such file', isError: true },
      { kind: 'user', text: 'and <bash-input> in a sentence' },
    ]);
    expect(JSON.stringify(h.rows)).not.toContain('<bash-stdout>');
  });

  it('says that a tool left waiting when the app closed was dropped, and only at the end', () => {
    const use = (id: string) => JSON.stringify({ type: 'assistant', message: { role: 'assistant', content: [{ type: 'tool_use', id, name: 'Bash', input: { command: 'ls' } }] } });
    const done = (id: string) => JSON.stringify({ type: 'user', message: { role: 'user', content: [{ type: 'tool_result', tool_use_id: id, content: 'ok' }] } });
    const cut = reduceChat(emptyChat, { type: 'history', termId: 't', lines: [use('a'), done('a'), use('b')], stored: true });
    expect(kinds(cut)).toEqual(['tool', 'tool', 'system']);
    // A live chat read back on a reload: its last tool may be waiting for the person now.
    expect(kinds(reduceChat(emptyChat, { type: 'history', termId: 't', lines: [use('a'), done('a'), use('b')] }))).toEqual(['tool', 'tool']);
    expect(cut.rows[2]).toMatchObject({ text: expect.stringContaining('Bash was still waiting') });
    // The cut tool no longer reads as running: it was dropped, and only it.
    expect(cut.rows.map((r) => r.kind === 'tool' && r.dropped === true)).toEqual([false, true, false]);
    expect(kinds(reduceChat(emptyChat, { type: 'history', termId: 't', lines: [use('a'), done('a')], stored: true }))).toEqual(['tool']);
  });

  it('points a turn that failed for want of a login to the way to log in', () => {
    const c = play(line({ type: 'result', subtype: 'success', is_error: true, result: 'Invalid API key · Please run /login' }));
    expect(c.rows).toMatchObject([{ kind: 'result', ok: false, text: 'Invalid API key · Please run /login' },
      { kind: 'system', text: expect.stringContaining('Log in in a Claude terminal') }]);
    expect(kinds(play(line({ type: 'result', is_error: true, result: 'boom' })))).toEqual(['result']);
  });

  it('reads back no answer the CLI wrote for itself, and keeps the figures the core kept', () => {
    const h = reduceChat(emptyChat, { type: 'history', termId: 't', lines: [
      JSON.stringify({ type: 'user', message: { role: 'user', content: 'go on' } }),
      JSON.stringify({ type: 'assistant', message: { model: '<synthetic>', role: 'assistant', content: [{ type: 'text', text: 'No response requested.' }] } }),
      JSON.stringify({ type: 'assistant', message: { model: 'claude-sonnet-4-5', role: 'assistant', content: [{ type: 'text', text: 'Done.' }] } }),
    ] });
    expect(h.rows).toMatchObject([{ kind: 'user', text: 'go on' }, { kind: 'text', text: 'Done.' }]);
    const c = reduceChat(h, { type: 'restored', termId: 't', contextTokens: 1200, contextWindow: 200000, written: 30 });
    expect(c.usage).toMatchObject({ contextTokens: 1200, contextWindow: 200000, written: 30 });
    expect(c.rows).toBe(h.rows);
  });
});

describe('a long conversation', () => {
  it('appends in place: a 100 000-event turn costs the same per event at its end as at its start', () => {
    let c: Chat = emptyChat;
    const first = c.rows;
    const times: number[] = [];
    for (let i = 0; i < 100_000; i++) {
      const t0 = performance.now();
      c = reduceChat(c, i % 2 === 0 ? delta(`w${i} `) : assistant([{ type: 'text', text: `m${i}` }]));
      times.push(performance.now() - t0);
    }
    expect(c.rows.length).toBe(50_000);
    expect(emptyChat.rows.length).toBe(0);
    expect(first.length).toBe(0);
    const mean = (xs: number[]) => xs.reduce((a, b) => a + b, 0) / xs.length;
    const early = mean(times.slice(1000, 11_000));
    const late = mean(times.slice(-10_000));
    console.log(`chat event apply: ${early.toFixed(5)} ms per event at 1 000, ${late.toFixed(5)} ms at 100 000`);
    // A copy of the list per event would make the last events thousands of times dearer.
    expect(late).toBeLessThan(early * 5 + 0.005);
  });


  it('applies each streamed event in under 2 ms at the 99th percentile, over 10 000 events', () => {
    const events: ChatAction[] = [];
    for (let i = 0; i < 10_000; i++) {
      const k = i % 5;
      if (k === 0) events.push({ type: 'sent', termId: 't', text: `question ${i}`, attachments: [] });
      else if (k === 1) events.push(delta(`part ${i} `));
      else if (k === 2) events.push(assistant([{ type: 'text', text: `answer ${i}\n\n\`\`\`ts\nconst x = ${i};\n\`\`\`` }, { type: 'tool_use', id: `tu${i}`, name: 'Read', input: { path: `/f${i}` } }]));
      else if (k === 3) events.push(line({ type: 'user', message: { content: [{ type: 'tool_result', tool_use_id: `tu${i - 1}`, content: 'ok' }] } }));
      else events.push(line({ type: 'result', subtype: 'success', duration_ms: 5 }));
    }
    const heapBefore = process.memoryUsage().heapUsed;
    let s = {};
    const took: number[] = [];
    for (const e of events) {
      const t0 = performance.now();
      s = reduceChats(s, e);
      took.push(performance.now() - t0);
    }
    took.sort((a, b) => a - b);
    const p99 = took[Math.floor(took.length * 0.99)]!;
    const heapMb = (process.memoryUsage().heapUsed - heapBefore) / 2 ** 20;
    console.log(`chat event apply over ${events.length} events: p50 ${took[took.length >> 1]!.toFixed(4)} ms, p99 ${p99.toFixed(4)} ms, max ${took[took.length - 1]!.toFixed(3)} ms; heap grew ${heapMb.toFixed(1)} MB`);
    expect((s as Record<string, Chat>).t!.rows.length).toBe(8000);
    expect(p99).toBeLessThan(2);
  });

  it('draws only the rows in view, wherever the list is scrolled', () => {
    const h = new Heights(40);
    h.extend(10_000);
    for (let i = 0; i < 10_000; i += 3) h.set(i, 120);
    const total = h.total;
    expect(total).toBe(3334 * 120 + 6666 * 40);
    for (const top of [0, 123_456, total - 600]) {
      const { start, end } = h.inView(top, 600, 200);
      expect(end - start).toBeLessThan(40);
      expect(h.top(start)).toBeLessThanOrEqual(Math.max(0, top - 200));
      expect(h.top(end)).toBeGreaterThanOrEqual(Math.min(total, top + 800));
    }
    expect(new Heights(10).inView(0, 600, 0)).toEqual({ start: 0, end: 0 });
  });

  it('keeps every row in place as rows are added one by one and measured out of order', () => {
    const h = new Heights(10);
    const own: number[] = [];
    for (let i = 0; i < 3000; i++) {
      h.extend(i + 1);
      own.push(10);
      // A row drawn somewhere earlier gets its real height meanwhile.
      const j = (i * 7919) % (i + 1);
      const height = 5 + ((i * 31) % 50);
      h.set(j, height);
      own[j] = height;
    }
    let top = 0;
    for (let i = 0; i < own.length; i++) {
      expect(h.top(i)).toBe(top);
      expect(h.rowAt(top)).toBe(i);
      top += own[i]!;
    }
    expect(h.total).toBe(top);
    // The list replaced by a shorter one starts over at the estimate.
    h.reset(2);
    expect([h.count, h.total]).toEqual([2, 20]);
  });
});

describe('a store that draws once a frame', () => {
  it('hands the view the newest of many changes once, and at once when flushed', () => {
    vi.useFakeTimers();
    try {
      const seen: number[] = [];
      const f = new PerFrame<number>((v) => seen.push(v), 100);
      for (let i = 1; i <= 1000; i++) f.set(i);
      expect([seen, f.pending]).toEqual([[], 1000]);
      vi.advanceTimersByTime(100);
      expect(seen).toEqual([1000]);
      f.set(1001);
      f.flush();
      vi.advanceTimersByTime(500);
      expect([seen, f.pending]).toEqual([[1000, 1001], undefined]);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('a flood of events taken in slices', () => {
  it('applies the first slice once the task that brought it ends, before any frame or timer', async () => {
    vi.useFakeTimers();
    try {
      const applied: number[] = [];
      const s = new Sliced<number>((n) => applied.push(n));
      for (let i = 0; i < 3; i++) void s.push(i);
      expect(applied).toEqual([]);
      await Promise.resolve();
      expect(applied).toEqual([0, 1, 2]);
    } finally {
      vi.useRealTimers();
    }
  });

  it('applies them in order, in several tasks, and settles once all are in', async () => {
    const applied: number[] = [];
    // A task of its own starts a slice: microtasks run only between tasks.
    let slices = 0;
    let inSlice = false;
    const s = new Sliced<number>((n) => {
      applied.push(n);
      if (!inSlice) {
        slices++;
        inSlice = true;
        queueMicrotask(() => (inSlice = false));
      }
      const until = performance.now() + 0.05;
      while (performance.now() < until);
    }, 2);
    const settled: Promise<void>[] = [];
    for (let i = 0; i < 500; i++) settled.push(s.push(i));
    expect(applied).toEqual([]);
    await Promise.all(settled);
    expect(applied).toEqual([...Array(500).keys()]);
    // 25 ms of work in 2 ms slices.
    expect(slices).toBeGreaterThan(5);
    expect(settled[0]).toBe(settled[499]);
  });
});

describe('model text as Markdown', () => {
  it.each([
    ['raw HTML', '<img src=x onerror=alert(1)><script>alert(2)</script>', ['&lt;img', '&lt;script&gt;'], ['<img', '<script']],
    ['a javascript: link', '[click](javascript:alert(1))', ['[click](javascript:alert(1))'], ['href="javascript']],
    ['a data: link', '[x](data:text/html;base64,PHNjcmlwdD4=)', [], ['href="data']],
    ['an image', '![pic](https://example.com/a.png)', [], ['<img']],
    ['HTML inside a code block', '```html\n<b onclick="x()">hi</b>\n```', ['&lt;'], ['<b ', 'onclick="']],
    ['an attribute escape in a link', '[a](https://e.com/"onmouseover="x)', ['href="https://e.com/%22onmouseover=%22x"'], ['" onmouseover']],
  ])('never lets %s through as markup', (_what, text, has, hasNot) => {
    const html = renderMarkdown(text);
    for (const h of has) expect(html).toContain(h);
    for (const h of hasNot) expect(html).not.toContain(h);
  });

  it('colours the code of a known language and opens links outside the window', () => {
    expect(renderMarkdown('```ts\nconst a = "x";\n```')).toContain('<span class="hljs-keyword">const</span>');
    expect(renderMarkdown('[doc](https://example.com)')).toContain('<a href="https://example.com" rel="noreferrer noopener" target="_blank">');
  });
});

describe('conversations and updates', () => {
  const conv = (over: Partial<ConversationEntry>): ConversationEntry => ({
    project_id: 'p', project_name: 'P', project_path: '/p', session_id: 's', label: '', saved: false, opened: false, engine: 'claude',
    model: null, modified_ms: 1, size_bytes: 1, last_text: 'last', last_role: 'user', ai_title: '', last_prompt: '', gen_title: '', ...over,
  });

  it.each([
    [{ label: 'Tab', gen_title: 'Gen', ai_title: 'Ai' }, 'Tab'],
    [{ gen_title: 'Gen', ai_title: 'Ai' }, 'Gen'],
    [{ ai_title: 'Ai', last_prompt: 'Prompt' }, 'Ai'],
    [{ last_prompt: 'Prompt' }, 'Prompt'],
    [{}, 'last'],
    [{ last_text: '' }, 's'],
  ])('names a conversation by %o as %s', (over, want) => expect(titleOf(conv(over))).toBe(want));

  it.each<[Partial<ConversationEntry>, 'copy' | 'fork', string]>([
    [{ label: 'Fix the build', last_prompt: 'and now the tests?' }, 'copy', 'Fix the build (copy)'],
    [{ gen_title: 'Build repair', last_prompt: 'and now the tests?' }, 'fork', 'Build repair (fork)'],
  ])('names a conversation made from %o after it', (over, how, want) => expect(madeName(conv(over), how)).toBe(want));

  it('takes an AI title for a listed session only', () => {
    const s = reduceConversations({ loaded: false, rows: [] }, { type: 'loaded', rows: [conv({}), conv({ session_id: 't' })] });
    expect(reduceConversations(s, { type: 'titled', sessionId: 't', title: 'Fix it' }).rows.map((r) => r.gen_title)).toEqual(['', 'Fix it']);
    expect(reduceConversations(s, { type: 'titled', sessionId: 'zz', title: 'x' })).toBe(s);
  });

  it('replaces the record of a checked engine, in the engines’ order', () => {
    const rec = (engine: string, status: EngineStatus['status']): EngineStatus => ({ engine, installed: true, installedVersion: '1', latestVersion: '2', installMethod: 'npm', status, manualCommand: null, installHint: null, checkedAtMs: 1 });
    const s = reduceUpdates(emptyUpdates, { type: 'snapshot', records: [rec('claude', 'manual'), rec('codex', 'unknown')] });
    const checked = reduceUpdates(s, { type: 'checked', record: rec('grok', 'up_to_date') });
    expect(checked.records.map((r) => r.engine)).toEqual(['claude', 'grok', 'codex']);
    expect(reduceUpdates(checked, { type: 'checked', record: rec('claude', 'up_to_date') }).records.map((r) => r.status)).toEqual(['up_to_date', 'up_to_date', 'unknown']);
  });
});

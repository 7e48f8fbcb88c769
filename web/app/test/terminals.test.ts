import { describe, expect, it } from 'vitest';
import { appendPending, emptyTerminals, reduceTerminals, transcriptText } from '../src/stores/terminals';

const spawned = reduceTerminals(emptyTerminals, { type: 'spawned', termId: 't1', kind: 'shell', sessionId: null, cwd: '/p' });

describe('terminal panes', () => {
  it('records the first way a terminal ended and keeps it', () => {
    const failed = reduceTerminals(spawned, { type: 'write-failed', termId: 't1', words: 'Input/output error' });
    expect(failed.panes.t1!.ended).toEqual({ why: 'write-failed', words: 'Input/output error' });
    expect(reduceTerminals(failed, { type: 'killed', termId: 't1' }).panes.t1!.ended).toEqual(failed.panes.t1!.ended);
    expect(reduceTerminals(spawned, { type: 'killed', termId: 't1' }).panes.t1!.ended).toEqual({ why: 'killed' });
  });

  it('ignores the end of a terminal it never opened', () => {
    expect(reduceTerminals(spawned, { type: 'killed', termId: 'other' })).toBe(spawned);
  });

  it('counts every transcript line and keeps the ones with text, in order', () => {
    let s = spawned;
    for (const line of [
      JSON.stringify({ type: 'user', message: { content: '  bonjour ' } }),
      JSON.stringify({ type: 'assistant', message: { content: [{ type: 'text', text: 'a' }, { type: 'tool_use', id: 'x' }, { type: 'text', text: 'b' }] } }),
      JSON.stringify({ type: 'summary', summary: 'x' }),
      'not json',
    ])
      s = reduceTerminals(s, { type: 'jsonl', termId: 't1', line });
    expect(s.transcripts.t1).toEqual({
      lines: 4,
      rows: [
        { at: 0, role: 'user', text: 'bonjour' },
        { at: 1, role: 'assistant', text: 'a b' },
      ],
    });
    expect(reduceTerminals(s, { type: 'forget', termId: 't1' })).toEqual(emptyTerminals);
  });

  it('takes what the core kept of a transcript for the lines it had, then goes on after it', () => {
    const user = JSON.stringify({ type: 'user', message: { content: 'one' } });
    const answer = JSON.stringify({ type: 'assistant', message: { content: 'two' } });
    // A line that came before the replay is in it: it is not counted twice.
    let s = reduceTerminals(spawned, { type: 'jsonl', termId: 't1', line: answer });
    s = reduceTerminals(s, { type: 'jsonl-replay', termId: 't1', before: 3, lines: [user, 'x', answer] });
    s = reduceTerminals(s, { type: 'jsonl', termId: 't1', line: user });
    expect(s.transcripts.t1).toEqual({
      lines: 7,
      rows: [
        { at: 3, role: 'user', text: 'one' },
        { at: 5, role: 'assistant', text: 'two' },
        { at: 6, role: 'user', text: 'one' },
      ],
    });
  });

  it.each([
    ['{"type":"user","message":{"content":""}}', null],
    ['{"type":"user","message":{"content":[{"type":"tool_result","content":"x"}]}}', null],
    ['{"type":"system","message":{"content":"x"}}', null],
    ['null', null],
    ['{"type":"assistant","message":{"content":"ok"}}', { role: 'assistant', text: 'ok' }],
  ])('reads %s as %j', (line, want) => {
    expect(transcriptText(line)).toEqual(want);
  });

  it('keeps the newest output past its cap', () => {
    expect(appendPending('abc', 'def', 4)).toBe('cdef');
    expect(appendPending('', 'ab', 4)).toBe('ab');
  });
});

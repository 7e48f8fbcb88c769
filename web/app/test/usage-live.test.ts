// The status line's snapshot as the person reads it: named rows, never the raw JSON.
import { describe, expect, it } from 'vitest';
import { liveRows, withCodexUpdate } from '../src/stores/usage';

describe('the live status of the sessions', () => {
  it('reads the status line into rows, and says nothing of what is not its shape', () => {
    const body = JSON.stringify({
      session_id: 'abc-123',
      cwd: '/w',
      model: { id: 'claude-opus-4-1', display_name: 'Opus' },
      workspace: { current_dir: '/w/app', project_dir: '/w' },
      version: '2.0.1',
      cost: { total_cost_usd: 0.1234, total_duration_ms: 61_400, total_lines_added: 12, total_lines_removed: 3 },
      rate_limits: { five_hour: { used_percentage: 41.6 } },
    });
    expect(liveRows(body)).toEqual([
      ['Model', 'Opus'],
      ['Session', 'abc-123'],
      ['Folder', '/w/app'],
      ['Claude Code', '2.0.1'],
      ['Cost', '$0.12'],
      ['Time', '61 s'],
      ['Lines', '+12 −3'],
      ['Five hours', '42% used'],
    ]);
    for (const bad of ['', '{', '[1]', '"text"', 'null', '{"model":3}']) expect(liveRows(bad)).toEqual([]);
  });
});

describe('Codex usage', () => {
  const window = (used: number) => ({ used_percent: used, window_duration_mins: 300, resets_at_ms: 9 });
  it('keeps the windows it knows when a turn tells none', () => {
    const known = { primary: window(20), secondary: window(5), plan_type: 'plus', reset_credits_available: 1, fetched_ms: 1 };
    const none = { primary: null, secondary: null, plan_type: null, reset_credits_available: null, fetched_ms: 2 };
    expect(withCodexUpdate(known, none)).toEqual({ ...known, fetched_ms: 2 });
    expect(withCodexUpdate(known, { ...none, primary: window(30) })).toEqual({ ...known, primary: window(30), fetched_ms: 2 });
    expect(withCodexUpdate(null, none)).toEqual(none);
  });
});

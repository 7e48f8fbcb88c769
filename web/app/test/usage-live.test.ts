// The status line's snapshot as the person reads it: named rows, never the raw JSON.
import { describe, expect, it } from 'vitest';
import { liveRows } from '../src/stores/usage';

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

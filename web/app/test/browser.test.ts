// What the browser view tells of a sync of skills the app's watcher served for agents.
import { describe, expect, it } from 'vitest';
import type { SkillsReport } from '../src/bridge/owner-types';
import { syncedNotice, syncedWords } from '../src/stores/browser';

const report: SkillsReport = { to_remote: ['a'], to_local: [], conflicts: [], errors: [], incoming: [], kept: [] };

describe('a skills sync served by the watcher', () => {
  it.each([
    [{ requests: [{ machine: 'local', agent: '' }], result: {} }, 'Skills synchronisés à la demande de cette machine : aucune autre machine.'],
    [
      { requests: [{ machine: 'vps-1', agent: 'alpha' }, { machine: 'vps-1', agent: 'alpha' }], result: { 'vps-1': { ok: report } } },
      'Skills synchronisés à la demande de alpha (vps-1) avec vps-1.',
    ],
    [
      { requests: [{ machine: 'local', agent: 'beta' }], result: { 'vps-1': { ok: report }, 'vps-2': { error: 'injoignable' } } },
      'Skills synchronisés à la demande de beta (cette machine) ; en échec sur vps-2.',
    ],
  ])('says %j in one sentence', (e, words) => {
    expect(syncedWords(e)).toBe(words);
  });

  it('names the agents that asked', () => {
    const names: Record<string, string> = { 'vps-1/a1': 'Alpha' };
    const e = { requests: [{ machine: 'vps-1', agent: 'a1' }], result: {} };
    expect(syncedWords(e, (m, a) => names[`${m}/${a}`] ?? a)).toBe('Skills synchronisés à la demande de Alpha (vps-1) : aucune autre machine.');
  });

  it('is a warning when a machine failed, a success otherwise', () => {
    expect(syncedNotice({ requests: [], result: { v: { error: 'x' } } }, 5)).toMatchObject({ kind: 'warn', ts_ms: 5, title: 'Synchro des skills' });
    expect(syncedNotice({ requests: [], result: { v: { ok: report } } }, 5).kind).toBe('success');
  });
});

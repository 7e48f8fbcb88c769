// The Chief view's state: a read of the machine shown before a switch is dropped.
import { expect, it } from 'vitest';
import type { ChiefDesignation } from '../src/bridge/owner-types';
import { emptyChiefTeams, reduceChiefTeams } from '../src/stores/teams';

it('keeps the machine shown, whatever a slower read of another one answers', () => {
  const chief = { agent: 'ada' } as ChiefDesignation;
  const read = (machine: string) => ({ type: 'read' as const, ...emptyChiefTeams(machine), chief });
  let s = reduceChiefTeams(emptyChiefTeams('local'), read('local'));
  expect(s.chief).toBe(chief);
  s = reduceChiefTeams(s, { type: 'machine', machine: 'vps' });
  expect(s).toEqual(emptyChiefTeams('vps'));
  expect(reduceChiefTeams(s, read('local'))).toBe(s);
  expect(reduceChiefTeams(s, read('vps')).chief).toBe(chief);
});

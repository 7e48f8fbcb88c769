// The Chief of one machine and its teams as the page holds them: the designation, the requests
// and cards waiting, and each lead's team with its cards and journal. Pure.
import type { BoardPending, ChiefDesignation, ChiefRequest, TeamEntry, TeamView } from '../bridge/owner-types';

export interface TeamRead {
  entry: TeamEntry;
  view: TeamView | null;
  error: string | null;
}

export interface ChiefTeamsState {
  machine: string;
  chief: ChiefDesignation | null;
  // Why the designation could not be read (the daemon down): said once, in place of the rest.
  chiefError: string | null;
  agents: { id: string; name: string }[];
  requests: ChiefRequest[];
  actions: BoardPending[];
  teams: TeamRead[];
}

export const emptyChiefTeams = (machine: string): ChiefTeamsState => ({
  machine,
  chief: null,
  chiefError: null,
  agents: [],
  requests: [],
  actions: [],
  teams: [],
});

export type ChiefTeamsAction =
  | { type: 'machine'; machine: string }
  | ({ type: 'read' } & ChiefTeamsState);

export function reduceChiefTeams(s: ChiefTeamsState, a: ChiefTeamsAction): ChiefTeamsState {
  if (a.type === 'machine') return a.machine === s.machine ? s : emptyChiefTeams(a.machine);
  // A read of the machine shown before the switch is not this one's.
  if (a.machine !== s.machine) return s;
  const { type: _type, ...read } = a;
  return read;
}

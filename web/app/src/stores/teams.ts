// The Chief of one machine as the page holds it: the designation, the agents and the requests
// waiting (the boards' cards are the cards store's). Pure.
import type { ChiefDesignation, ChiefRequest } from '../bridge/owner-types';

export interface ChiefTeamsState {
  machine: string;
  chief: ChiefDesignation | null;
  // Why the designation could not be read (the daemon down): said once, in place of the rest.
  chiefError: string | null;
  agents: { id: string; name: string }[];
  requests: ChiefRequest[];
  // The Telegram accounts let in on this daemon: the Chief's owner is one of them.
  telegramUsers: { id: number; username: string | null }[];
}

export const emptyChiefTeams = (machine: string): ChiefTeamsState => ({
  machine,
  chief: null,
  chiefError: null,
  agents: [],
  requests: [],
  telegramUsers: [],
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

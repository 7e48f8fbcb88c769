// The boards' cards of every machine, the one reader of them: the Chief's open actions and each
// lead's team with its cards and journal. The inbox reads them every few seconds and on the
// daemon's events; the Chief view shows what was last read here, so both say the same.
import type { BoardPending, TeamEntry, TeamView } from '../bridge/owner-types';
import { toCommandError } from '../bridge/errors';
import { daemon, seg } from './daemon';

export interface TeamRead {
  entry: TeamEntry;
  view: TeamView | null;
  error: string | null;
}

export interface Boards {
  // null: this daemon has no Chief to hold cards.
  actions: BoardPending[] | null;
  teams: TeamRead[];
}

const errorText = (e: unknown) => toCommandError('agents_api', e).words;

class CardsStore {
  #boards = $state.raw<Readonly<Record<string, Boards>>>({});
  get boards() { return this.#boards; }

  async read(machine: string): Promise<Boards> {
    const actions = await daemon<BoardPending[]>('GET', '/chief/actions', machine).catch(() => null);
    const teams: TeamRead[] = [];
    for (const entry of await daemon<TeamEntry[]>('GET', '/teams', machine).catch((): TeamEntry[] => [])) {
      try {
        teams.push({ entry, view: await daemon<TeamView>('GET', `/teams/${seg(entry.lead)}`, machine), error: null });
      } catch (e) {
        teams.push({ entry, view: null, error: errorText(e) });
      }
    }
    const read = { actions, teams };
    this.#boards = { ...this.#boards, [machine]: read };
    return read;
  }

  forget(machine: string): void {
    if (!(machine in this.#boards)) return;
    const { [machine]: _gone, ...rest } = this.#boards;
    this.#boards = rest;
  }
}

export const cards = new CardsStore();

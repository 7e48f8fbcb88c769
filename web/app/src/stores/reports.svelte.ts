// Report cards of the sessions: all of them read at start, again each time the app says one changed.
import { call, on } from '../bridge/client';
import { failed } from './notices.svelte';
import { readCards, type Card } from './reports';

class ReportsStore {
  cards = $state.raw<Card[]>([]);

  async load(): Promise<void> {
    try {
      this.cards = readCards(await call('list_reports'));
    } catch (e) {
      failed('list_reports', e);
    }
  }

  listen(): void {
    on('session-report-updated', () => void this.load());
  }
}

export const reports = new ReportsStore();

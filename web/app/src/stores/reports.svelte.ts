// Report cards of the sessions: all of them read at start, again each time the app says one
// changed; and the board a project's agents write.
import { call, on } from '../bridge/client';
import { failed } from './notices.svelte';
import { readBoard, readCards, type Board, type Card } from './reports';

// The board's file is written by agents outside the app: its time is looked at this often.
const BOARD_EVERY_MS = 2000;

class ReportsStore {
  cards = $state.raw<Card[]>([]);
  board = $state.raw<Board | { error: string } | null>(null);
  // Only the older HTML board is on disk.
  legacyOnly = $state(false);

  // Follows one project's board until the answer is called.
  followBoard(projectId: string): () => void {
    this.board = null;
    this.legacyOnly = false;
    let seen = -1;
    let stopped = false;
    const look = async () => {
      try {
        const mtime = await call('dashboard_json_mtime_ms', { projectId });
        if (stopped || mtime === seen) return;
        seen = mtime;
        const body = mtime === 0 ? null : await call('read_dashboard_json', { projectId });
        if (stopped) return;
        this.board = body === null ? null : readBoard(body);
        this.legacyOnly = body === null && (await call('dashboard_mtime_ms', { projectId, sessionId: 'project' })) > 0;
      } catch (e) {
        stopped = true;
        failed('dashboard_json_mtime_ms', e);
      }
    };
    void look();
    const timer = setInterval(look, BOARD_EVERY_MS);
    return () => {
      stopped = true;
      clearInterval(timer);
    };
  }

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

// Report cards of the sessions: all of them read at start, again each time the app says one
// changed; the board a project's agents write (the JSON document and the HTML page); and the
// prompts their buttons send into a session, shown there as the person's message.
import { call, on } from '../bridge/client';
import type { BoardTarget } from './board';
import { chats } from './chat.svelte';
import { failed, orSaid } from './notices.svelte';
import { readBoard, readCards, type Board, type Card } from './reports';
import { terminals } from './terminals.svelte';

// The board's files are written by agents outside the app: their times are looked at this often.
const BOARD_EVERY_MS = 2000;
// The board belongs to the project: the commands that name a session take any id.
const BOARD_SESSION = 'project';

export interface PromptSent {
  sent: boolean;
  refusal?: string;
}

export interface BoardFiles {
  // Where the agents write the document and the page.
  json: string;
  html: string;
}

class ReportsStore {
  #cards = $state.raw<Card[]>([]);
  get cards() { return this.#cards; }
  #board = $state.raw<Board | { error: string } | null>(null);
  get board() { return this.#board; }
  // The HTML page of the board, when one is on disk.
  #html = $state<string | null>(null);
  get html() { return this.#html; }
  #files = $state.raw<BoardFiles | null>(null);
  get files() { return this.#files; }
  #projectId: string | null = null;

  // Follows one project's board until the answer is called.
  followBoard(projectId: string): () => void {
    this.#board = null;
    this.#html = null;
    this.#files = null;
    this.#projectId = projectId;
    let seenJson = -1;
    let seenHtml = -1;
    let stopped = false;
    const look = async () => {
      try {
        const mtime = await call('dashboard_json_mtime_ms', { projectId });
        if (stopped) return;
        if (mtime !== seenJson) {
          seenJson = mtime;
          const body = mtime === 0 ? null : await call('read_dashboard_json', { projectId });
          if (stopped) return;
          this.#board = body === null ? null : readBoard(body);
        }
        const htmlTime = await call('dashboard_mtime_ms', { projectId, sessionId: BOARD_SESSION });
        if (stopped || htmlTime === seenHtml) return;
        seenHtml = htmlTime;
        const page = htmlTime === 0 ? null : await call('read_session_dashboard', { projectId, sessionId: BOARD_SESSION });
        if (!stopped) this.#html = page;
      } catch (e) {
        stopped = true;
        failed('dashboard_json_mtime_ms', e);
      }
    };
    void look();
    void this.#readPaths(projectId, () => stopped);
    const timer = setInterval(look, BOARD_EVERY_MS);
    return () => {
      stopped = true;
      clearInterval(timer);
    };
  }

  async #readPaths(projectId: string, stopped: () => boolean): Promise<void> {
    const got = await orSaid('dashboard_path', async () => ({
      json: await call('dashboard_json_path', { projectId }),
      html: await call('dashboard_path', { projectId, sessionId: BOARD_SESSION }),
    }));
    if (got && !stopped()) this.#files = got;
  }

  // The page written whole, as the agents' own writes are; true when it was.
  async writeHtml(html: string): Promise<boolean> {
    const projectId = this.#projectId;
    if (!projectId) return false;
    const done = await orSaid('write_session_dashboard', () => call('write_session_dashboard', { projectId, sessionId: BOARD_SESSION, html }).then(() => true));
    if (done && projectId === this.#projectId) this.#html = html;
    return done ?? false;
  }

  // A card's or the board's button: typed into a Claude terminal, sent as the next message of a
  // chat. Whether it went; a terminal's refusal comes with its words, a chat's failure is told
  // by the chat.
  async send(target: Pick<BoardTarget, 'via' | 'termId'>, prompt: string): Promise<PromptSent> {
    if (target.via === 'terminal') {
      const refusal = await terminals.typePrompt(target.termId, prompt);
      return refusal === null ? { sent: true } : { sent: false, refusal };
    }
    return { sent: (await chats.sendPrompt(target.termId, prompt)) === null };
  }

  // A card's own session: a Claude terminal's pane, else a chat.
  sendToCard(card: Card, prompt: string): Promise<PromptSent> {
    return this.send({ via: card.termId in terminals.state.panes ? 'terminal' : 'chat', termId: card.termId }, prompt);
  }

  async load(): Promise<void> {
    try {
      this.#cards = readCards(await call('list_reports'));
    } catch (e) {
      failed('list_reports', e);
    }
  }

  listen(): void {
    on('session-report-updated', () => void this.load());
  }
}

export const reports = new ReportsStore();

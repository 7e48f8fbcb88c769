// The terminal panes: spawned, fed, resized and killed through the terminal commands, their output
// handed to whichever pane draws them. A terminal's history is the core's: it writes it, and a pane
// drawn again is sent what the terminal printed; the page only reads a stored history.
import { call, on, onPaced } from '../bridge/client';
import { toCommandError } from '../bridge/errors';
import type { JsonlStat, SpawnResult, TerminalKind } from '../bridge/terminal-types';
import { appendPending, emptyTerminals, reduceTerminals, type TerminalsAction, type TerminalsState } from './terminals';
import { failed } from './notices.svelte';

// What waits for a pane that is not drawn, beyond which the core's replay must do.
const PENDING_CAP = 4 * 1024 * 1024;
// A transcript growing line by line is looked at on disk at most this often.
const STAT_EVERY_MS = 500;

export interface SpawnArgs {
  cwd: string;
  kind: TerminalKind;
  cols: number;
  rows: number;
  skipPermissions?: boolean;
  resumeSessionId?: string;
  projectId?: string;
  // The lines the pane keeps: what the core sends again is no more than it can show.
  scrollback?: number;
}

// `replay`: the data is what the terminal printed before, sent again for a pane drawn again; the
// pane draws it as the terminal's screen so far, and its answers to queries in it go nowhere.
type Sink = (data: string, replay: boolean) => Promise<void> | undefined;

// For a pane to come: the core's replay, then what came after it.
interface Waiting {
  replay: string | null;
  live: string;
}

class TerminalsStore {
  #state = $state.raw<TerminalsState>(emptyTerminals);
  get state() { return this.#state; }
  // A sink may answer a promise: its pane takes the chunk once the promise settles.
  #sinks = new Map<string, Sink>();
  #pending = new Map<string, Waiting>();
  // Per Claude terminal, what the app says of its transcript on disk, kept up as lines arrive.
  #disk = $state.raw<Record<string, JsonlStat>>({});
  get disk() { return this.#disk; }
  #statTimers = new Map<string, ReturnType<typeof setTimeout>>();

  dispatch(a: TerminalsAction): void {
    this.#state = reduceTerminals(this.#state, a);
  }

  listen(): void {
    onPaced('pty_data', ({ id, data, replay }) => {
      const sink = this.#sinks.get(id);
      // A pane that draws the terminal has what a replay holds.
      // It stands for every chunk that came before it.
      if (replay) {
        if (!sink) this.#pending.set(id, { replay: data, live: '' });
        return undefined;
      }
      if (sink) return sink(data, false);
      const was = this.#pending.get(id) ?? { replay: null, live: '' };
      this.#pending.set(id, { ...was, live: appendPending(was.live, data, PENDING_CAP) });
      return undefined;
    });
    on('agent_jsonl_line', ({ id, line }) => {
      this.dispatch({ type: 'jsonl', termId: id, line });
      this.#statSoon(id);
    });
    on('agent_jsonl_replay', ({ id, before, lines }) => {
      this.dispatch({ type: 'jsonl-replay', termId: id, before, lines });
    });
  }

  // The transcript's size and time on disk: once a Claude terminal starts, then after its lines.
  async statTranscript(termId: string): Promise<void> {
    const pane = this.#state.panes[termId];
    if (!pane || pane.kind !== 'claude' || !pane.sessionId) return;
    try {
      const stat = await call('jsonl_mtime_ms', { projectCwd: pane.cwd, sessionId: pane.sessionId });
      if (this.#state.panes[termId]) this.#disk = { ...this.#disk, [termId]: stat };
    } catch (e) {
      failed('jsonl_mtime_ms', e);
    }
  }

  #statSoon(termId: string): void {
    if (this.#statTimers.has(termId)) return;
    this.#statTimers.set(
      termId,
      setTimeout(() => {
        this.#statTimers.delete(termId);
        void this.statTranscript(termId);
      }, STAT_EVERY_MS),
    );
  }

  // The pane that draws a terminal takes what came while none did, then every chunk as it comes.
  attach(termId: string, sink: Sink): () => void {
    const waiting = this.#pending.get(termId);
    this.#pending.delete(termId);
    if (waiting?.replay) sink(waiting.replay, true);
    if (waiting?.live) sink(waiting.live, false);
    this.#sinks.set(termId, sink);
    return () => {
      if (this.#sinks.get(termId) === sink) this.#sinks.delete(termId);
    };
  }

  async spawn(a: SpawnArgs): Promise<SpawnResult | null> {
    try {
      const r = await call('spawn_terminal', {
        cwd: a.cwd,
        cols: a.cols,
        rows: a.rows,
        kind: a.kind,
        skipPermissions: a.skipPermissions,
        resumeSessionId: a.resumeSessionId,
        projectId: a.projectId,
        scrollback: a.scrollback,
      });
      this.dispatch({ type: 'spawned', termId: r.id, kind: a.kind, sessionId: r.session_id, cwd: a.cwd });
      void this.statTranscript(r.id);
      return r;
    } catch (e) {
      failed('spawn_terminal', e);
      return null;
    }
  }

  // A terminal another window started, drawn here too (the second window's one terminal).
  adopt(termId: string, kind: TerminalKind, sessionId: string | null): void {
    if (!this.#state.panes[termId]) this.dispatch({ type: 'spawned', termId, kind, sessionId, cwd: '' });
  }

  // A running terminal drawn again by a pane of its own window: what it printed comes as a
  // replay, before its next output.
  async replay(termId: string, scrollback: number): Promise<boolean> {
    try {
      await call('replay_terminal', { id: termId, scrollback });
      return true;
    } catch (e) {
      failed('replay_terminal', e);
      return false;
    }
  }

  // Whether the terminal took the input; when it did not, its pane says why.
  async write(termId: string, data: string): Promise<boolean> {
    if (this.#state.panes[termId]?.ended) return false;
    try {
      await call('pty_write', { id: termId, data });
      return true;
    } catch (e) {
      this.dispatch({ type: 'write-failed', termId, words: toCommandError('pty_write', e).words });
      return false;
    }
  }

  // A button's prompt, typed and submitted by the core, which refuses one the CLI would read as
  // its own command; the refusal's words when it did not go, else null.
  async typePrompt(termId: string, prompt: string): Promise<string | null> {
    try {
      await call('pty_prompt', { id: termId, prompt });
      return null;
    } catch (e) {
      return toCommandError('pty_prompt', e).words;
    }
  }

  async resize(termId: string, cols: number, rows: number): Promise<void> {
    if (this.#state.panes[termId]?.ended) return;
    try {
      await call('pty_resize', { id: termId, cols, rows });
    } catch (e) {
      failed('pty_resize', e);
    }
  }

  async kill(termId: string): Promise<void> {
    try {
      await call('kill_terminal', { id: termId });
      this.dispatch({ type: 'killed', termId });
      this.#pending.delete(termId);
    } catch (e) {
      failed('kill_terminal', e);
    }
  }

  forget(termId: string): void {
    this.#pending.delete(termId);
    this.#sinks.delete(termId);
    clearTimeout(this.#statTimers.get(termId));
    this.#statTimers.delete(termId);
    const { [termId]: _gone, ...disk } = this.#disk;
    this.#disk = disk;
    this.dispatch({ type: 'forget', termId });
  }

  async openExternal(url: string): Promise<void> {
    try {
      await call('open_external_url', { url });
    } catch (e) {
      failed('open_external_url', e);
    }
  }

  async loadScrollback(projectId: string, sessionId: string): Promise<string | null> {
    try {
      return await call('load_terminal_scrollback', { projectId, sessionId });
    } catch (e) {
      failed('load_terminal_scrollback', e);
      return null;
    }
  }

  async clearScrollback(projectId: string, sessionId: string): Promise<void> {
    try {
      await call('clear_terminal_scrollback', { projectId, sessionId });
    } catch (e) {
      failed('clear_terminal_scrollback', e);
    }
  }
}

export const terminals = new TerminalsStore();

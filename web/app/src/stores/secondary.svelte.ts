// The main window's side of the second window: opening it for a terminal, focusing it, bringing
// the terminal back, and hearing from the app when it is gone.
import { call, on } from '../bridge/client';
import { toCommandError } from '../bridge/errors';
import { entryJson, reduceSecondary, type Entry, type SecondaryAction } from './secondary';
import { failed } from './notices.svelte';

class SecondaryStore {
  #termId = $state.raw<string | null>(null);
  get termId() { return this.#termId; }
  // What the last answer means, for the pane of the terminal it was about.
  #said = $state.raw<{ termId: string; words: string } | null>(null);
  get said() { return this.#said; }

  #apply(a: SecondaryAction): void {
    const r = reduceSecondary(this.#termId, a);
    this.#termId = r.held;
    this.#said = r.said ? { termId: a.termId, words: r.said } : null;
  }

  listen(): void {
    on('secondary_window_closed', ({ term_id }) => this.#apply({ type: 'closed', termId: term_id }));
  }

  async open(entry: Entry): Promise<void> {
    const json = entryJson(entry);
    if (typeof json !== 'string') {
      this.#said = { termId: entry.id, words: json.error };
      return;
    }
    try {
      const answer = await call('open_secondary_window', { termId: entry.id, entryJson: json });
      this.#apply({ type: 'open-answered', termId: entry.id, answer });
    } catch (e) {
      this.#said = { termId: entry.id, words: toCommandError('open_secondary_window', e).words };
    }
  }

  async focus(termId: string): Promise<void> {
    try {
      this.#apply({ type: 'focus-answered', termId, answer: await call('focus_secondary_window', { termId }) });
    } catch (e) {
      failed('focus_secondary_window', e);
    }
  }

  // The window's end comes back as "secondary_window_closed"; with no window, the app forgets it.
  async close(termId: string): Promise<void> {
    try {
      if (!(await call('close_secondary_window'))) this.#apply({ type: 'closed', termId });
    } catch (e) {
      failed('close_secondary_window', e);
    }
  }
}

export const secondary = new SecondaryStore();

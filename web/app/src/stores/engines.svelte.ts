// Which engines the app reported missing: the pickers leave them out until it says otherwise.
import { onHandling } from './notices.svelte';

class EnginesStore {
  #missing = $state.raw<{ codex: boolean; grok: boolean }>({ codex: false, grok: false });
  get missing() { return this.#missing; }

  listen(): void {
    onHandling('engine-missing', (e) => {
      this.#missing = { ...this.#missing, [e.code === 'GROK_MISSING' ? 'grok' : 'codex']: true };
    });
  }
}

export const engines = new EnginesStore();

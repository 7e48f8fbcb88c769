// What the engines offer to pick from: the Codex model list and whether Codex and Grok can run.
import { call } from '../bridge/client';
import type { CodexModel, EngineAvailability } from '../bridge/usage-types';
import { failed } from './notices.svelte';

class ModelsStore {
  codex = $state.raw<CodexModel[] | null>(null);
  availability = $state.raw<{ codex: EngineAvailability | null; grok: EngineAvailability | null }>({ codex: null, grok: null });
  #asked = false;

  async loadCodex(): Promise<void> {
    if (this.#asked) return;
    this.#asked = true;
    try {
      this.codex = await call('codex_models');
    } catch (e) {
      this.#asked = false;
      failed('codex_models', e);
    }
  }

  async probe(engine: 'codex' | 'grok'): Promise<void> {
    try {
      const got = await call(engine === 'codex' ? 'codex_available' : 'grok_available');
      this.availability = { ...this.availability, [engine]: got };
    } catch (e) {
      failed(`${engine}_available`, e);
    }
  }
}

export const models = new ModelsStore();

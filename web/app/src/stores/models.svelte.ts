// What the engines offer to pick from: the Codex model list, whether Codex and Grok can run, and
// which Codex is installed.
import { call } from '../bridge/client';
import type { CodexEngineInfo } from '../bridge/types';
import type { CodexModel, EngineAvailability } from '../bridge/usage-types';
import { failed } from './notices.svelte';

class ModelsStore {
  #codex = $state.raw<CodexModel[] | null>(null);
  get codex() { return this.#codex; }
  // The last ask for the list failed: the picker says so and asks again on demand, rather than
  // reading for ever.
  #codexFailed = $state(false);
  get codexFailed() { return this.#codexFailed; }
  #availability = $state.raw<{ codex: EngineAvailability | null; grok: EngineAvailability | null }>({ codex: null, grok: null });
  get availability() { return this.#availability; }
  #codexInfo = $state.raw<CodexEngineInfo | null>(null);
  get codexInfo() { return this.#codexInfo; }
  #asked = false;
  #askedInfo = false;

  async loadCodexInfo(): Promise<void> {
    if (this.#askedInfo) return;
    this.#askedInfo = true;
    try {
      this.#codexInfo = await call('codex_engine_info');
    } catch (e) {
      this.#askedInfo = false;
      failed('codex_engine_info', e);
    }
  }

  async loadCodex(): Promise<void> {
    if (this.#asked) return;
    this.#asked = true;
    this.#codexFailed = false;
    try {
      this.#codex = await call('codex_models');
    } catch (e) {
      this.#asked = false;
      this.#codexFailed = true;
      failed('codex_models', e);
    }
  }

  async probe(engine: 'codex' | 'grok'): Promise<void> {
    try {
      const got = await call(engine === 'codex' ? 'codex_available' : 'grok_available');
      this.#availability = { ...this.#availability, [engine]: got };
    } catch (e) {
      failed(`${engine}_available`, e);
    }
  }
}

export const models = new ModelsStore();

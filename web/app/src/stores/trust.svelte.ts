// The owner's trust in a folder's own configuration, by folder: what the app answered last. The
// only caller of the trust commands.
import { call } from '../bridge/client';
import type { ProjectTrust } from '../bridge/workspace-types';
import { failed } from './notices.svelte';

class TrustStore {
  #byPath = $state.raw<Record<string, ProjectTrust>>({});
  get byPath() { return this.#byPath; }

  #put(path: string, answer: ProjectTrust): void {
    this.#byPath = { ...this.#byPath, [path]: answer };
  }

  async load(path: string): Promise<void> {
    try {
      this.#put(path, await call('project_trust', { path }));
    } catch (e) {
      failed('project_trust', e);
    }
  }

  // The owner trusts what the panel showed: the core refuses it when the folder changed since, and
  // the panel is read again to show what it holds now.
  async set(path: string, trusted: boolean): Promise<void> {
    const shown = this.#byPath[path]?.preview.fingerprint;
    try {
      this.#put(path, await call('set_project_trust', shown && trusted ? { path, trusted, fingerprint: shown } : { path, trusted }));
    } catch (e) {
      failed('set_project_trust', e);
      await this.load(path);
    }
  }
}

export const trust = new TrustStore();

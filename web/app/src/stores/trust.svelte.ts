// The owner's trust in a folder's own Claude settings, by folder: what the app answered last. The
// only caller of the trust commands.
import { call } from '../bridge/client';
import type { ProjectTrust } from '../bridge/workspace-types';
import { failed } from './notices.svelte';

class TrustStore {
  byPath = $state.raw<Record<string, ProjectTrust>>({});

  #put(path: string, answer: ProjectTrust): void {
    this.byPath = { ...this.byPath, [path]: answer };
  }

  async load(path: string): Promise<void> {
    try {
      this.#put(path, await call('project_trust', { path }));
    } catch (e) {
      failed('project_trust', e);
    }
  }

  async set(path: string, trusted: boolean): Promise<void> {
    try {
      this.#put(path, await call('set_project_trust', { path, trusted }));
    } catch (e) {
      failed('set_project_trust', e);
    }
  }
}

export const trust = new TrustStore();

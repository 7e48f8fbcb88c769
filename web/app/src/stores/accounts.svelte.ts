// The Claude accounts of the rotation and the app's choice among them. The choice is the app's,
// not a chat's: it decides the account of every chat and terminal started after it, and choosing
// one links this machine's agents to it.
import { call } from '../bridge/client';
import type { RotationSet, RotationView } from '../bridge/usage-types';
import { failed } from './notices.svelte';

class AccountsStore {
  #rotation = $state.raw<RotationView | null>(null);
  get rotation() { return this.#rotation; }

  async load(): Promise<void> {
    try {
      this.#rotation = await call('accounts_rotation_get');
    } catch (e) {
      failed('accounts_rotation_get', e);
    }
  }

  async set(next: Partial<RotationSet>): Promise<boolean> {
    const r = this.#rotation;
    if (!r) return false;
    try {
      this.#rotation = await call('accounts_rotation_set', {
        args: { enabled: next.enabled ?? r.enabled, order: next.order ?? r.order, chosen: next.chosen === undefined ? r.chosen : next.chosen },
      });
      return true;
    } catch (e) {
      failed('accounts_rotation_set', e);
      return false;
    }
  }

  // One place up or down in the rotation's order.
  async move(id: string, by: number): Promise<void> {
    const order = this.#rotation?.order.slice();
    if (!order) return;
    const i = order.indexOf(id);
    const j = i + by;
    if (i < 0 || j < 0 || j >= order.length) return;
    [order[i], order[j]] = [order[j]!, order[i]!];
    await this.set({ order });
  }
}

export const accounts = new AccountsStore();

// The claude a new chat runs and the login it would use, as the app last answered. The only
// caller of claude_login_status.
import { call } from '../bridge/client';
import type { ClaudeLogin } from '../bridge/workspace-types';
import { failed } from './notices.svelte';

class ClaudeLoginStore {
  #state = $state.raw<ClaudeLogin | null>(null);
  get state() { return this.#state; }

  async load(): Promise<void> {
    try {
      this.#state = await call('claude_login_status');
    } catch (e) {
      failed('claude_login_status', e);
    }
  }
}

export const claudeLogin = new ClaudeLoginStore();

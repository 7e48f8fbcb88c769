// The app-wide settings file: read once here for the whole page (the look, the notification of a
// finished turn, the settings screen), written back here. An unreadable file is said once, on the
// settings screen, which can set it aside.
import { call } from '../bridge/client';
import { toCommandError } from '../bridge/errors';
import type { GlobalConfig } from '../bridge/workspace-types';
import { display } from './display.svelte';
import { failed } from './notices.svelte';
import { notifications } from './notifications.svelte';

class ConfigStore {
  #config = $state.raw<GlobalConfig | null>(null);
  get config() { return this.#config; }
  // The words of an unreadable file, until it is set aside.
  #unreadable = $state('');
  get unreadable() { return this.#unreadable; }

  async load(): Promise<void> {
    try {
      this.#took(await call('read_global_config'));
    } catch (e) {
      const err = toCommandError('read_global_config', e);
      if (err.code === 'config_unreadable') this.#unreadable = err.words;
      else failed('read_global_config', e);
    }
  }

  #took(c: GlobalConfig): void {
    this.#config = c;
    this.#unreadable = '';
    notifications.notifyOnDone = c.notify_on_session_done === true;
    display.take(c);
  }

  async write(changed: Partial<GlobalConfig>): Promise<boolean> {
    try {
      await call('write_global_config', { config: changed });
    } catch (e) {
      failed('write_global_config', e);
      return false;
    }
    await this.load();
    return true;
  }

  // The name the unreadable file is kept under, or null when that failed.
  async setAside(): Promise<string | null> {
    try {
      const name = await call('global_config_set_aside');
      await this.load();
      return name;
    } catch (e) {
      failed('global_config_set_aside', e);
      return null;
    }
  }
}

export const config = new ConfigStore();

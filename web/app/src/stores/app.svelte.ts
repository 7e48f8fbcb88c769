// The app itself: ended, or ended and started again, as the person asks. The app's own exit
// closes its tunnels and ends the children it started.
import { endApp } from '../bridge/client';
import { failed } from './notices.svelte';

class AppStore {
  #ending = $state(false);
  get ending() { return this.#ending; }

  async quit(): Promise<void> {
    await this.#end({ restart: false });
  }

  async restart(): Promise<void> {
    await this.#end({ restart: true });
  }

  async #end(how: { restart: boolean }): Promise<void> {
    this.#ending = true;
    try {
      await endApp(how.restart ? { restart: true } : { restart: false });
    } catch (e) {
      this.#ending = false;
      failed(how.restart ? 'plugin:process|restart' : 'plugin:process|exit', e);
    }
  }
}

export const app = new AppStore();

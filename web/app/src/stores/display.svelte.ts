// The look the settings ask for, on the whole page: the theme and the box style as attributes of
// the root element (the style sheet does the rest), the terminals' type for their panes.
import type { GlobalConfig } from '../bridge/workspace-types';
import { defaultDisplay, displayOf, isDark, type Display } from './display';

const SYSTEM_DARK = '(prefers-color-scheme: dark)';

class DisplayStore {
  #state = $state.raw<Display>(defaultDisplay);
  get state() { return this.#state; }
  #systemDark = $state(typeof matchMedia === 'function' && matchMedia(SYSTEM_DARK).matches);
  get systemDark() { return this.#systemDark; }
  #dark = $derived(isDark(this.#state.theme, this.#systemDark));
  get dark() { return this.#dark; }

  listen(): void {
    matchMedia(SYSTEM_DARK).addEventListener('change', (e) => (this.#systemDark = e.matches));
  }

  take(c: GlobalConfig): void {
    this.#state = displayOf(c);
    const root = document.documentElement;
    root.dataset.theme = this.#state.theme;
    root.dataset.box = this.#state.box;
  }
}

export const display = new DisplayStore();

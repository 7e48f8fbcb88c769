// Files dropped on the window, as the window shell tells of them, and the app's stash of copies
// ready to attach. A drop goes to the view that takes drops now (the newest shown); with none, the
// person is told where to drop.
import { call, on } from '../bridge/client';
import { failed, notices } from './notices.svelte';
import { en } from '../i18n/en';

type Receiver = (paths: string[]) => void;

// A drop nothing took is news for this long.
const SAID_FOR_MS = 10000;

class DropsStore {
  // The stash's copies made in this launch, newest last.
  #stashed = $state.raw<string[]>([]);
  get stashed() { return this.#stashed; }
  #receivers: Receiver[] = [];

  // While it is shown, a view takes the window's drops; the answer stops it.
  receive(r: Receiver): () => void {
    this.#receivers.push(r);
    return () => {
      this.#receivers = this.#receivers.filter((x) => x !== r);
    };
  }

  listen(): void {
    on('files_dropped', ({ paths }) => {
      const r = this.#receivers.at(-1);
      if (r) r(paths);
      else notices.push('files_dropped', en.stash.nowhere, Date.now() + SAID_FOR_MS);
    });
  }

  async stashFile(src: string): Promise<void> {
    try {
      const copy = await call('stash_dropped_file', { src });
      this.#stashed = [...this.#stashed, copy];
    } catch (e) {
      failed('stash_dropped_file', e);
    }
  }

  async stashText(content: string): Promise<boolean> {
    try {
      const copy = await call('stash_paste_as_attachment', { content });
      this.#stashed = [...this.#stashed, copy];
      return true;
    } catch (e) {
      failed('stash_paste_as_attachment', e);
      return false;
    }
  }
}

export const drops = new DropsStore();

// Screen capture: the toggle's state as the app reports it, and the recordings it delivers.
import { call, on } from '../bridge/client';
import { attachmentsOf, emptyCapture, reduceCapture, type CaptureAction, type CaptureState } from './capture';
import { failed } from './notices.svelte';

class CaptureStore {
  #state = $state.raw<CaptureState>(emptyCapture);
  get state() { return this.#state; }

  dispatch(a: CaptureAction): void {
    this.#state = reduceCapture(this.#state, a);
  }

  async load(): Promise<void> {
    try {
      this.dispatch({ type: 'state', recording: await call('capture_is_recording') });
    } catch (e) {
      failed('capture_is_recording', e);
    }
  }

  async toggle(): Promise<void> {
    try {
      await call('capture_toggle');
    } catch (e) {
      failed('capture_toggle', e);
    }
  }

  // The chat that shows them attaches the delivered files to its next message.
  take(): string[] {
    const files = attachmentsOf(this.#state.delivered);
    this.dispatch({ type: 'taken' });
    return files;
  }

  listen(): void {
    on('screen_capture_state', ({ recording }) => this.dispatch({ type: 'state', recording }));
    on('screen_capture_done', (done) => this.dispatch({ type: 'done', done }));
  }
}

export const capture = new CaptureStore();

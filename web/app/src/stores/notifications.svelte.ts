// Notifications in the window: those read back from the file at start and those the app sends;
// and, when the settings ask for it, a notification when a session finishes its turn.
import { call, on } from '../bridge/client';
import type { Notification } from '../bridge/types';
import { failed } from './notices.svelte';
import { freshWith, reduceNotifications, type Fresh, type NotificationsAction } from './notifications';
import { sessions } from './sessions.svelte';

class NotificationsStore {
  #list = $state.raw<Notification[]>([]);
  get list() { return this.#list; }
  // The newest ones that arrived while the page was open, until dismissed.
  #fresh = $state.raw<Fresh[]>([]);
  get fresh() { return this.#fresh; }
  notifyOnDone = false;

  dispatch(a: NotificationsAction): void {
    this.#list = reduceNotifications(this.#list, a);
  }

  async load(): Promise<void> {
    try {
      this.dispatch({ type: 'recent', list: await call('list_recent_notifications', { limit: 200 }) });
    } catch (e) {
      failed('list_recent_notifications', e);
    }
  }

  #followers = new Set<(n: Notification) => void>();

  // Each notification as it arrives; the answer stops following.
  onArrival(f: (n: Notification) => void): () => void {
    this.#followers.add(f);
    return () => this.#followers.delete(f);
  }

  // News the page itself was told by an event of its own (a sync served for an agent): shown as
  // the app's notifications are, wherever the person is.
  toast(n: Notification): void {
    this.#fresh = freshWith(this.#fresh, n);
  }

  dismiss(f: Fresh): void {
    this.#fresh = this.#fresh.filter((m) => m !== f);
  }

  listen(): void {
    on('kestrune-notification', (one) => {
      this.dispatch({ type: 'live', one });
      this.#fresh = freshWith(this.#fresh, one);
      for (const f of this.#followers) f(one);
    });
    sessions.follow((e) => {
      if (!this.notifyOnDone || e.edge.kind !== 'turn_end') return;
      const title = e.edge.ok ? 'A session is done' : 'A session stopped with an error';
      call('notify_user', { title, body: e.edge.final_text_tail ?? '', kind: e.edge.ok ? 'success' : 'error' }).catch((err) =>
        failed('notify_user', err),
      );
    });
  }
}

export const notifications = new NotificationsStore();

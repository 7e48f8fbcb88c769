// The app's live panel of one tab of the owner's Chrome: the tabs it can show, the one it streams
// and its newest image ("browser_panel_frame"), and the person's gestures on it.
import { call, on } from '../bridge/client';
import type { PanelFrame, PanelInput, PanelTab } from '../bridge/owner-types';
import { failed, orSaid } from './notices.svelte';

class PanelStore {
  tabs = $state.raw<PanelTab[] | null>(null);
  shown = $state<number | null>(null);
  frame = $state.raw<PanelFrame | null>(null);

  listen(): void {
    on('browser_panel_frame', (f) => {
      if (f.tabId === this.shown) this.frame = f;
    });
  }

  async loadTabs(): Promise<void> {
    const got = await orSaid('browser_panel_tabs', () => call('browser_panel_tabs'));
    if (got) this.tabs = got.tabs;
  }

  // The size asked is the panel's own in physical pixels.
  async show(tabId: number, maxWidth: number, maxHeight: number): Promise<boolean> {
    if (this.shown !== null && this.shown !== tabId) await this.hide();
    this.shown = tabId;
    this.frame = null;
    try {
      await call('browser_panel_start', { tabId, maxWidth: Math.round(maxWidth), maxHeight: Math.round(maxHeight) });
      return true;
    } catch (e) {
      if (this.shown === tabId) this.shown = null;
      failed('browser_panel_start', e);
      return false;
    }
  }

  async hide(): Promise<void> {
    const tabId = this.shown;
    if (tabId === null) return;
    this.shown = null;
    this.frame = null;
    await orSaid('browser_panel_stop', () => call('browser_panel_stop', { tabId }));
  }

  async gesture(input: PanelInput): Promise<void> {
    const tabId = this.shown;
    if (tabId === null) return;
    await orSaid('browser_panel_input', () => call('browser_panel_input', { tabId, input }));
  }
}

export const panel = new PanelStore();

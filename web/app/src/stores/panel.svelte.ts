// The app's live panel of one tab of the owner's Chrome: the tabs it can show, the one it streams
// and its newest image ("browser_panel_frame"), and the person's gestures on it.
import { call, on } from '../bridge/client';
import { toCommandError } from '../bridge/errors';
import type { PanelFrame, PanelInput, PanelTab } from '../bridge/owner-types';
import { fr } from '../i18n/fr';
import { browser } from './browser.svelte';
import { failed, orSaid } from './notices.svelte';

const t = fr.browser;
// How often the relay is asked, while a tab is shown live, whether the extension is still there.
const CHECK_MS = 3000;

const noExtension = (e: unknown) => toCommandError('browser_panel_tabs', e).words.includes('browser_not_connected');

class PanelStore {
  #tabs = $state.raw<PanelTab[] | null>(null);
  get tabs() { return this.#tabs; }
  #shown = $state<number | null>(null);
  get shown() { return this.#shown; }
  #frame = $state.raw<PanelFrame | null>(null);
  get frame() { return this.#frame; }
  // What happened to the panel, and what the owner can do about it.
  #said = $state<string | null>(null);
  get said() { return this.#said; }
  #checking: ReturnType<typeof setInterval> | null = null;

  listen(): void {
    on('browser_panel_frame', (f) => {
      if (f.tabId === this.#shown) this.#frame = f;
    });
  }

  async loadTabs(): Promise<void> {
    try {
      this.#tabs = (await call('browser_panel_tabs')).tabs;
      this.#said = null;
    } catch (e) {
      this.#tabs = null;
      await this.#refused('browser_panel_tabs', e);
    }
  }

  // A refusal in words: the extension or the bridge missing is said with what to do, as the
  // relay's own status tells which.
  async #refused(command: 'browser_panel_tabs' | 'browser_panel_start', e: unknown): Promise<void> {
    if (noExtension(e)) {
      this.#said = t.noExtension;
      return;
    }
    await browser.readRelay();
    const relay = browser.relay;
    if (relay && !relay.bridge_http) this.#said = await browser.noBridgeWords();
    else if (relay && !relay.bridge) this.#said = t.bridgeUnlinked;
    else failed(command, e);
  }

  // The extension gone while a tab is live: no frame comes any more, and the relay says so.
  #follow(): void {
    this.#stopFollowing();
    this.#checking = setInterval(() => void this.#check(), CHECK_MS);
  }

  #stopFollowing(): void {
    if (this.#checking) clearInterval(this.#checking);
    this.#checking = null;
  }

  async #check(): Promise<void> {
    if (this.#shown === null) return this.#stopFollowing();
    await browser.readRelay();
    if (this.#shown === null || browser.relay?.extension_connected !== false) return;
    this.#stopFollowing();
    this.#shown = null;
    this.#frame = null;
    this.#tabs = null;
    this.#said = t.extensionGone;
  }

  // The size asked is the panel's own in physical pixels.
  async show(tabId: number, maxWidth: number, maxHeight: number): Promise<boolean> {
    if (this.#shown !== null && this.#shown !== tabId) await this.hide();
    this.#shown = tabId;
    this.#frame = null;
    this.#said = null;
    try {
      await call('browser_panel_start', { tabId, maxWidth: Math.round(maxWidth), maxHeight: Math.round(maxHeight) });
      this.#follow();
      return true;
    } catch (e) {
      if (this.#shown === tabId) this.#shown = null;
      await this.#refused('browser_panel_start', e);
      return false;
    }
  }

  async hide(): Promise<void> {
    const tabId = this.#shown;
    if (tabId === null) return;
    this.#stopFollowing();
    this.#shown = null;
    this.#frame = null;
    await orSaid('browser_panel_stop', () => call('browser_panel_stop', { tabId }));
  }

  async gesture(input: PanelInput): Promise<void> {
    const tabId = this.#shown;
    if (tabId === null) return;
    await orSaid('browser_panel_input', () => call('browser_panel_input', { tabId, input }));
  }
}

export const panel = new PanelStore();

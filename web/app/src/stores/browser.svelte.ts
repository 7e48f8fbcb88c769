// The agents' browser of one machine as its daemon tells it (each agent's switch and sites, the
// journal of what it did alone), the app's relay of cookie copies, the general cut, the browser
// extension's files, and the app's own sync of skills between machines ("agents_skills_synced",
// served for an agent's request as well as for the browser view's).
import { call, on } from '../bridge/client';
import type { BrowserAction, BrowserStatus, CutReport, SkillsSyncAnswer, SkillsSynced, SyncStatus } from '../bridge/owner-types';
import { daemon, seg } from './daemon';
import { failed, failedInPlace } from './notices.svelte';
import { notifications } from './notifications.svelte';
import { syncedNotice } from './browser';
import { machines } from './machines.svelte';
import { fr } from '../i18n/fr';

const text = (e: unknown) => (e instanceof Error ? e.message : String(e));

class BrowserStore {
  // The last sync's answer, whoever asked for it.
  #skills = $state.raw<SkillsSyncAnswer | null>(null);
  get skills() { return this.#skills; }
  #machine = $state('local');
  get machine() { return this.#machine; }
  #status = $state.raw<BrowserStatus | null>(null);
  get status() { return this.#status; }
  #statusError = $state<string | null>(null);
  get statusError() { return this.#statusError; }
  // Agent id to its name, on the followed machine.
  #names = $state.raw<Record<string, string>>({});
  get names() { return this.#names; }
  #journal = $state.raw<{ agent: string; actions: BrowserAction[] } | null>(null);
  get journal() { return this.#journal; }
  #shot = $state<{ title: string; png: string } | null>(null);
  get shot() { return this.#shot; }
  #relay = $state.raw<SyncStatus | null>(null);
  get relay() { return this.#relay; }
  #relayError = $state<string | null>(null);
  get relayError() { return this.#relayError; }
  #cut = $state.raw<CutReport | null>(null);
  get cut() { return this.#cut; }

  listen(): void {
    on('agents_skills_synced', (e) => void this.watcherSynced(e));
  }

  // Served by the app's watcher for an agent: said wherever the person is, not only here, with
  // the names of the agents that asked.
  async watcherSynced(e: SkillsSynced): Promise<void> {
    this.#skills = e.result;
    const names = new Map<string, string>();
    for (const m of new Set(e.requests.filter((r) => r.agent).map((r) => r.machine))) {
      const list = await daemon<{ id: string; name: string }[]>('GET', '/agents', m).catch(() => []);
      for (const a of list) names.set(`${m}\n${a.id}`, a.name);
    }
    notifications.toast(syncedNotice(e, Date.now(), (m, id) => names.get(`${m}\n${id}`) ?? id));
  }

  nameOf(id: string): string {
    return this.#names[id] ?? id;
  }

  async load(m = this.#machine): Promise<void> {
    if (m !== this.#machine) this.#journal = null;
    this.#machine = m;
    try {
      const got = await daemon<BrowserStatus>('GET', '/browser', m);
      if (this.#machine !== m) return;
      this.#status = got;
      this.#statusError = null;
    } catch (e) {
      if (this.#machine !== m) return;
      this.#status = null;
      this.#statusError = text(e);
    }
    const list = await daemon<{ id: string; name: string }[]>('GET', '/agents', m).catch(() => []);
    if (this.#machine === m) this.#names = Object.fromEntries(list.map((a) => [a.id, a.name]));
    await this.readRelay();
  }

  async readRelay(): Promise<void> {
    try {
      this.#relay = await call('agents_browser_sync_status');
      this.#relayError = null;
    } catch (e) {
      this.#relay = null;
      this.#relayError = text(e);
    }
  }

  // One change on the followed machine's daemon; true when it took it.
  async #act(method: string, path: string, body?: { enabled: boolean }): Promise<boolean> {
    let ok = true;
    try {
      await daemon(method, path, this.#machine, body);
    } catch (e) {
      failed('agents_api', e);
      ok = false;
    }
    await this.load();
    return ok;
  }

  setEnabled = (id: string, enabled: boolean) => this.#act('PATCH', `/agents/${seg(id)}/browser`, { enabled });
  setAutonomy = (id: string, site: string, enabled: boolean) =>
    this.#act('PUT', `/agents/${seg(id)}/browser/sites/${seg(site)}/autonomy`, { enabled });
  revoke = (id: string, site: string) => this.#act('DELETE', `/agents/${seg(id)}/browser/sites/${seg(site)}`);
  removeSite = (site: string) => this.#act('DELETE', `/browser/sites/${seg(site)}`);

  async openJournal(agent: string): Promise<void> {
    try {
      const got = await daemon<{ actions: BrowserAction[] }>('GET', `/agents/${seg(agent)}/browser/actions`, this.#machine);
      this.#journal = { agent, actions: got.actions };
    } catch (e) {
      failed('agents_api', e);
    }
  }

  async openShot(agent: string, a: BrowserAction): Promise<void> {
    try {
      const got = await daemon<{ png_b64: string }>('GET', `/agents/${seg(agent)}/browser/actions/${seg(a.id)}/shot`, this.#machine);
      this.#shot = { title: `${a.site} · ${a.label}`, png: got.png_b64 };
    } catch (e) {
      failed('agents_api', e);
    }
  }

  closeShot(): void {
    this.#shot = null;
  }

  async #command<T>(name: string, run: () => Promise<T>): Promise<T | null> {
    try {
      return await run();
    } catch (e) {
      failed(name, e);
      return null;
    }
  }

  async cutAll(): Promise<CutReport | null> {
    const r = await this.#command('agents_browser_cut_all', () => call('agents_browser_cut_all'));
    if (r) this.#cut = r;
    await this.load();
    return r;
  }

  // No bridge on its port: what that means here and what the person can do, not the core's bare
  // "injoignable".
  async noBridgeWords(): Promise<string> {
    if (machines.here === null) await machines.load();
    return fr.browser.noBridge(machines.here?.mac ?? false);
  }

  async pair(): Promise<string | null> {
    try {
      const sid = await call('agents_browser_pair');
      await this.readRelay();
      return sid;
    } catch (e) {
      await this.readRelay();
      if (this.#relay && !this.#relay.bridge_http) failed('agents_browser_pair', new Error(await this.noBridgeWords()));
      else failed('agents_browser_pair', e);
      return null;
    }
  }

  async refresh(): Promise<boolean> {
    const done = (await this.#command('agents_browser_refresh', () => call('agents_browser_refresh').then(() => true))) ?? false;
    await this.readRelay();
    return done;
  }

  async copyNow(machine: string, site: string): Promise<boolean> {
    const done = (await this.#command('agents_browser_copy_now', () => call('agents_browser_copy_now', { machine, site }).then(() => true))) ?? false;
    await this.readRelay();
    return done;
  }

  // The sync's refusal, said beside its button: the words, or null once a sync answered.
  #syncRefused = $state<string | null>(null);
  get syncRefused() { return this.#syncRefused; }

  async syncSkills(accept?: Record<string, Record<string, string>>, keep?: Record<string, Record<string, string>>): Promise<boolean> {
    try {
      this.#skills = await call('agents_skills_sync', { accept, keep });
      this.#syncRefused = null;
      return true;
    } catch (e) {
      this.#syncRefused = failedInPlace('agents_skills_sync', e).words;
      return false;
    }
  }

  exportExtension = () => this.#command('export_extension_zip', () => call('export_extension_zip'));

  findExtensionDir = () => this.#command('kestrune_extension_dir', () => call('kestrune_extension_dir'));
  openChromeExtensions = () => this.#command('open_chrome_extensions', () => call('open_chrome_extensions').then(() => true));
}

export const browser = new BrowserStore();

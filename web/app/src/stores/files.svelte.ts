// The file browser of the project shown: its folders as listed, the folders opened in the tree,
// and the files it keeps open, saved per project as they change.
import { call } from '../bridge/client';
import type { OpenFile } from '../bridge/terminal-types';
import type { FileEntry } from '../bridge/types';
import { withOpenFile, withoutOpenFile } from './files';
import { failed } from './notices.svelte';

class FilesStore {
  #projectId = $state.raw<string | null>(null);
  get projectId() { return this.#projectId; }
  #listings = $state.raw<Record<string, FileEntry[]>>({});
  get listings() { return this.#listings; }
  #open = $state.raw<ReadonlySet<string>>(new Set());
  get open() { return this.#open; }
  #files = $state.raw<OpenFile[]>([]);
  get files() { return this.#files; }
  #current = $state.raw<string | null>(null);
  get current() { return this.#current; }

  async load(projectId: string | null, root: string | null): Promise<void> {
    if (projectId === this.#projectId) return;
    this.#projectId = projectId;
    this.#listings = {};
    this.#open = new Set();
    this.#files = [];
    this.#current = null;
    if (!projectId || !root) return;
    void this.list(root);
    try {
      const files = await call('load_open_files', { projectId });
      if (this.#projectId !== projectId) return;
      this.#files = files;
      this.#current = files[0]?.path ?? null;
    } catch (e) {
      failed('load_open_files', e);
    }
  }

  async list(folder: string): Promise<void> {
    try {
      const entries = await call('list_dir', { path: folder });
      this.#listings = { ...this.#listings, [folder]: entries };
    } catch (e) {
      failed('list_dir', e);
    }
  }

  // Every folder on show is listed again: the root and the open ones.
  async refresh(root: string): Promise<void> {
    await Promise.all([root, ...this.#open].map((f) => this.list(f)));
  }

  toggle(folder: string): void {
    const open = new Set(this.#open);
    if (open.has(folder)) open.delete(folder);
    else {
      open.add(folder);
      void this.list(folder);
    }
    this.#open = open;
  }

  async #save(files: OpenFile[]): Promise<void> {
    this.#files = files;
    if (!this.#projectId) return;
    try {
      await call('save_open_files', { projectId: this.#projectId, files });
    } catch (e) {
      failed('save_open_files', e);
    }
  }

  async openFile(path: string): Promise<void> {
    this.#current = path;
    if (!this.#files.some((f) => f.path === path)) await this.#save(withOpenFile(this.#files, path));
  }

  // The system's pickers: a cancel opens nothing.
  async pickOne(): Promise<void> {
    try {
      const path = await call('open_file');
      if (path !== null) await this.openFile(path);
    } catch (e) {
      failed('open_file', e);
    }
  }

  async pickSeveral(): Promise<void> {
    try {
      for (const path of await call('open_files_multi')) await this.openFile(path);
    } catch (e) {
      failed('open_files_multi', e);
    }
  }

  async closeFile(path: string): Promise<void> {
    const files = withoutOpenFile(this.#files, path);
    if (this.#current === path) this.#current = files[0]?.path ?? null;
    await this.#save(files);
  }
}

export const files = new FilesStore();

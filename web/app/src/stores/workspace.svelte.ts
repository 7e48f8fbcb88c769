// The machine-side data of the workspace: the CLAUDE.md files, the project's processes, what the
// sessions need installed, and the ways out of the window. Each read or write says its failure once.
import { call } from '../bridge/client';
import type { ProcessInfo } from '../bridge/workspace-types';
import { environmentItems, type EnvItem } from './environment';
import { failedInPlace, orSaid as ask } from './notices.svelte';

async function saved(command: 'write_global_memory' | 'write_project_memory', run: () => Promise<unknown>): Promise<true | string> {
  try {
    await run();
    return true;
  } catch (e) {
    return failedInPlace(command, e).words;
  }
}

class WorkspaceStore {
  #globalMemory = $state<string | null>(null);
  get globalMemory() { return this.#globalMemory; }
  // The CLAUDE.md of the folder `memoryOf`.
  #projectMemory = $state<string | null>(null);
  get projectMemory() { return this.#projectMemory; }
  #memoryOf = $state<string | null>(null);
  get memoryOf() { return this.#memoryOf; }
  #processes = $state.raw<ProcessInfo[] | null>(null);
  get processes() { return this.#processes; }
  #environment = $state.raw<EnvItem[] | null>(null);
  get environment() { return this.#environment; }
  #checking = $state(false);
  get checking() { return this.#checking; }

  async loadGlobalMemory(): Promise<void> {
    this.#globalMemory = await ask('read_global_memory', () => call('read_global_memory'));
  }

  async loadProjectMemory(projectPath: string | null): Promise<void> {
    this.#memoryOf = projectPath;
    this.#projectMemory = null;
    if (!projectPath) return;
    const text = await ask('read_project_memory', () => call('read_project_memory', { projectPath }));
    if (this.#memoryOf === projectPath) this.#projectMemory = text;
  }

  // True once saved; else why not, which the view says beside the file it names.
  async saveGlobalMemory(content: string): Promise<true | string> {
    return saved('write_global_memory', () => call('write_global_memory', { content }));
  }

  async saveProjectMemory(projectPath: string, content: string): Promise<true | string> {
    return saved('write_project_memory', () => call('write_project_memory', { projectPath, content }));
  }

  async loadProcesses(projectPath: string): Promise<void> {
    const list = await ask('list_processes', () => call('list_processes', { projectPath }));
    if (list) this.#processes = list;
  }

  async killProcess(pid: number, projectPath: string): Promise<void> {
    await ask('kill_process', () => call('kill_process', { pid }));
    await this.loadProcesses(projectPath);
  }

  async checkEnvironment(): Promise<void> {
    this.#checking = true;
    const got = await ask('check_environment', () => call('check_environment'));
    if (got) this.#environment = environmentItems(got);
    this.#checking = false;
  }

  async reveal(path: string): Promise<void> {
    await ask('reveal_in_finder', () => call('reveal_in_finder', { path }));
  }

  async openUrl(url: string): Promise<void> {
    await ask('open_external_url', () => call('open_external_url', { url }));
  }

  async openAppWindow(url: string, width: number, height: number): Promise<void> {
    await ask('open_chrome', () => call('open_chrome', { url, width, height }));
  }

  // A file's bytes as a data address, for an image shown small; null when unreadable.
  async dataUri(path: string): Promise<string | null> {
    try {
      const [data, mime] = await call('read_file_bytes_base64', { path });
      return `data:${mime};base64,${data}`;
    } catch {
      return null;
    }
  }
}

export const workspace = new WorkspaceStore();

// The active project's task list, shared with its sessions' agents, and its count for the title
// bar. Agents change the list from their own processes: the core watches its file and says when
// it changed, and the list is read again then, and at once after the page writes it.
import { call, on } from '../bridge/client';
import type { AllProjectTasks, TaskWriteOutcome } from '../bridge/workspace-types';
import { failed } from './notices.svelte';
import { applyTaskEdit, taskCount, taskHash, type TaskEdit } from './tasks';

class TaskCountStore {
  // The list's text as last read, or null before a read (or after one that failed).
  #text = $state<string | null>(null);
  get text() { return this.#text; }
  #count = $derived(this.#text === null ? null : taskCount(this.#text));
  get count() { return this.#count; }
  #project: string | null = null;
  #unlisten: (() => void) | null = null;

  follow(projectId: string | null): void {
    if (projectId === this.#project) return;
    this.#project = projectId;
    this.#text = null;
    this.#unlisten?.();
    this.#unlisten = projectId
      ? on('project-tasks-changed', (e) => {
          if (e.projectId === this.#project) void this.refresh();
        })
      : null;
    // Read once the core watches the file, so that no change falls between the read and the watch.
    void call('follow_project_tasks', projectId ? { projectId } : {})
      .catch((e) => failed('follow_project_tasks', e))
      .then(() => this.refresh());
  }

  // A read that fails shows no count; `said` tells the task tab, which asks with it.
  async refresh(said = false): Promise<void> {
    const id = this.#project;
    if (!id) return;
    try {
      const text = await call('read_project_tasks', { projectId: id });
      if (id === this.#project) this.#text = text;
    } catch (e) {
      if (id === this.#project) this.#text = null;
      if (said) failed('read_project_tasks', e);
    }
  }

  // One edit, written only over the text it was made on; when an agent changed the list
  // meanwhile, the same edit is made again on their text. Whether it was written, and what the
  // person is told.
  async edit(change: TaskEdit): Promise<{ written: boolean; words: string }> {
    let base = this.#text;
    if (base === null) return { written: false, words: '' };
    for (let attempt = 0; attempt < 2; attempt++) {
      const body = applyTaskEdit(base, change);
      if (typeof body !== 'string') return { written: false, words: body.error };
      const out = await this.#write(body, taskHash(base));
      if (!out) return { written: false, words: '' };
      if (out.status === 'written')
        return { written: true, words: attempt === 0 ? 'Saved.' : 'An agent changed the list meanwhile: your change was made on theirs.' };
      base = out.current;
    }
    return { written: false, words: 'The list keeps changing; it is shown as it is now. Try again.' };
  }

  // Written only if the list still hashes to `expectedHash`; the text written shows at once.
  async #write(body: string, expectedHash: string): Promise<TaskWriteOutcome | null> {
    const id = this.#project;
    if (!id) return null;
    try {
      const out = await call('write_project_tasks', { projectId: id, body, expectedHash });
      if (id === this.#project) this.#text = out.status === 'written' ? body : out.current;
      return out;
    } catch (e) {
      failed('write_project_tasks', e);
      return null;
    }
  }

  async readAll(projectIds: string[]): Promise<AllProjectTasks | null> {
    try {
      return await call('read_all_project_tasks', { projectIds });
    } catch (e) {
      failed('read_all_project_tasks', e);
      return null;
    }
  }
}

export const taskCounts = new TaskCountStore();

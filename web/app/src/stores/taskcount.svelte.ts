// The active project's task count for the title bar. Agents change the list from their own
// processes and no event says so: it is read again every few seconds, and at once after the
// page writes it.
import { call } from '../bridge/client';
import { taskCount } from './tasks';

const EVERY_MS = 3000;

class TaskCountStore {
  count = $state.raw<{ open: number; done: number; total: number } | null>(null);
  #project: string | null = null;
  #timer: ReturnType<typeof setInterval> | null = null;

  follow(projectId: string | null): void {
    if (projectId === this.#project) return;
    this.#project = projectId;
    this.count = null;
    if (this.#timer) clearInterval(this.#timer);
    this.#timer = projectId ? setInterval(() => void this.refresh(), EVERY_MS) : null;
    void this.refresh();
  }

  // A read that fails shows no count: the task tab says why.
  async refresh(): Promise<void> {
    const id = this.#project;
    if (!id) return;
    try {
      const text = await call('read_project_tasks', { projectId: id });
      if (id === this.#project) this.count = taskCount(text);
    } catch {
      if (id === this.#project) this.count = null;
    }
  }
}

export const taskCounts = new TaskCountStore();

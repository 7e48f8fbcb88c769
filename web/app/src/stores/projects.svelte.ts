// The project list of the window, fed by the project commands and their events.
import { call, on } from '../bridge/client';
import { activeProject, emptyProjects, reduceProjects, type ProjectsAction, type ProjectsState } from './projects';
import { failed } from './notices.svelte';

class ProjectsStore {
  #state = $state.raw<ProjectsState>(emptyProjects);
  get state() { return this.#state; }
  #active = $derived(activeProject(this.#state));
  get active() { return this.#active; }

  dispatch(a: ProjectsAction): void {
    this.#state = reduceProjects(this.#state, a);
  }

  // The list, then each project's icon; `first` runs in between, so that what the view on show
  // needs is asked before the icons.
  async load(first?: () => Promise<unknown>): Promise<void> {
    try {
      this.dispatch({ type: 'loaded', file: await call('list_projects') });
    } catch (e) {
      failed('list_projects', e);
      return;
    }
    await first?.();
    for (const p of this.#state.projects) void this.icon(p.id);
  }

  async icon(id: string): Promise<void> {
    try {
      this.dispatch({ type: 'icon', id, icon: await call('project_icon', { projectId: id }) });
    } catch (e) {
      failed('project_icon', e);
    }
  }

  async add(path: string): Promise<boolean> {
    try {
      const project = await call('add_project', { path });
      this.dispatch({ type: 'added', project });
      void this.icon(project.id);
      return true;
    } catch (e) {
      failed('add_project', e);
      return false;
    }
  }

  // The system's folder picker; a cancel adds nothing.
  async pickAndAdd(): Promise<boolean> {
    let folder: string | null;
    try {
      folder = await call('open_folder');
    } catch (e) {
      failed('open_folder', e);
      return false;
    }
    return folder === null ? false : this.add(folder);
  }

  async remove(id: string): Promise<void> {
    try {
      if (await call('remove_project', { id })) this.dispatch({ type: 'removed', id });
      else await this.load();
    } catch (e) {
      failed('remove_project', e);
    }
  }

  async rename(id: string, name: string): Promise<void> {
    try {
      if (await call('rename_project', { id, name })) this.dispatch({ type: 'renamed', id, name });
      else await this.load();
    } catch (e) {
      failed('rename_project', e);
    }
  }

  // The list follows the "project_switched" event; an unknown id means the list moved on.
  async switchTo(id: string): Promise<void> {
    try {
      const { ok } = await call('switch_project', { id });
      if (!ok) await this.load();
    } catch (e) {
      failed('switch_project', e);
    }
  }

  listen(): void {
    on('project_switched', (id) => this.dispatch({ type: 'switched', id }));
    on('project-icon-updated', ({ project_id }) => void this.icon(project_id));
  }
}

export const projects = new ProjectsStore();

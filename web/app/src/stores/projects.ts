// The project list as the commands answer it: the records in stored order, the active one, and
// each project's icon. Pure: every change is a new state.
import type { Project, ProjectIcon, ProjectsFile } from '../bridge/types';

export interface ProjectsState {
  loaded: boolean;
  projects: Project[];
  active: string | null;
  icons: Record<string, ProjectIcon>;
}

export const emptyProjects: ProjectsState = { loaded: false, projects: [], active: null, icons: {} };

export type ProjectsAction =
  | { type: 'loaded'; file: ProjectsFile }
  | { type: 'added'; project: Project }
  | { type: 'removed'; id: string }
  | { type: 'renamed'; id: string; name: string }
  | { type: 'switched'; id: string }
  | { type: 'icon'; id: string; icon: ProjectIcon }
  | { type: 'icon-stale'; id: string };

export function reduceProjects(s: ProjectsState, a: ProjectsAction): ProjectsState {
  switch (a.type) {
    case 'loaded':
      return { ...s, loaded: true, projects: a.file.projects, active: a.file.active_project_id };
    case 'added': {
      // A folder already in the list keeps its place; only its record is refreshed. The app makes
      // an added project the active one, and sends no switch for it.
      const at = s.projects.findIndex((p) => p.id === a.project.id);
      const projects = at < 0 ? [...s.projects, a.project] : s.projects.map((p, i) => (i === at ? a.project : p));
      return { ...s, projects, active: a.project.id };
    }
    case 'removed': {
      const { [a.id]: _gone, ...icons } = s.icons;
      return {
        ...s,
        projects: s.projects.filter((p) => p.id !== a.id),
        active: s.active === a.id ? null : s.active,
        icons,
      };
    }
    case 'renamed':
      return { ...s, projects: s.projects.map((p) => (p.id === a.id ? { ...p, name: a.name } : p)) };
    case 'switched':
      return s.projects.some((p) => p.id === a.id) ? { ...s, active: a.id } : s;
    case 'icon':
      return { ...s, icons: { ...s.icons, [a.id]: a.icon } };
    case 'icon-stale': {
      const { [a.id]: _old, ...icons } = s.icons;
      return { ...s, icons };
    }
  }
}

export function activeProject(s: ProjectsState): Project | null {
  return s.projects.find((p) => p.id === s.active) ?? null;
}

// The letter of the avatar drawn when a project has no icon: the first letter or digit of its
// name, else of its folder.
export function avatarLetter(p: Project): string {
  for (const text of [p.name, p.path.split('/').filter(Boolean).pop() ?? '']) {
    const m = /[\p{L}\p{N}]/u.exec(text);
    if (m) return m[0].toLocaleUpperCase();
  }
  return '?';
}

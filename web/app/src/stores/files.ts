// The file browser's state: the folders listed and opened in the tree, the project's open files,
// and what a write's outcome means. Pure.
import type { FileWriteOutcome, OpenFile } from '../bridge/terminal-types';
import type { FileEntry } from '../bridge/types';
import { en } from '../i18n/en';

export interface TreeRow {
  entry: FileEntry;
  depth: number;
  open: boolean;
}

// The rows of the tree under `root`: each listed folder's entries in the app's order, a folder's
// own entries right under it when it is open. A folder not listed yet shows nothing under it.
export function treeRows(root: string, listings: Record<string, FileEntry[]>, open: ReadonlySet<string>): TreeRow[] {
  const out: TreeRow[] = [];
  const walk = (folder: string, depth: number) => {
    for (const entry of listings[folder] ?? []) {
      const isOpen = entry.is_dir && open.has(entry.path);
      out.push({ entry, depth, open: isOpen });
      if (isOpen) walk(entry.path, depth + 1);
    }
  };
  walk(root, 0);
  return out;
}

export function withOpenFile(files: readonly OpenFile[], path: string): OpenFile[] {
  return files.some((f) => f.path === path) ? [...files] : [...files, { path }];
}

export function withoutOpenFile(files: readonly OpenFile[], path: string): OpenFile[] {
  return files.filter((f) => f.path !== path);
}

export function outcomeWords(o: FileWriteOutcome): string {
  if (o.status === 'written') return en.file.saved;
  return o.deleted ? en.file.deleted : en.file.changed;
}

// The local paths of a drop's "text/uri-list": file addresses of this machine only, comment
// lines left out.
export function droppedPaths(uriList: string): string[] {
  const out: string[] = [];
  for (const raw of uriList.split(/\r?\n/)) {
    const line = raw.trim();
    if (!line || line.startsWith('#')) continue;
    let url: URL;
    try {
      url = new URL(line);
    } catch {
      continue;
    }
    if (url.protocol !== 'file:' || (url.hostname !== '' && url.hostname !== 'localhost')) continue;
    try {
      out.push(decodeURIComponent(url.pathname));
    } catch {
      // not a path once decoded
    }
  }
  return out;
}

const LANGUAGE_OF: Record<string, string> = {
  sh: 'bash', bash: 'bash', zsh: 'bash', c: 'cpp', h: 'cpp', cpp: 'cpp', hpp: 'cpp', cc: 'cpp', diff: 'diff', patch: 'diff',
  js: 'javascript', mjs: 'javascript', jsx: 'javascript', json: 'json', py: 'python', rs: 'rust', ts: 'typescript',
  tsx: 'typescript', html: 'xml', xml: 'xml', svelte: 'xml', svg: 'xml', yml: 'yaml', yaml: 'yaml',
};

// The highlighter's language for a file, by its extension; null draws it plain.
export function languageOf(path: string): string | null {
  const name = path.slice(path.lastIndexOf('/') + 1);
  const dot = name.lastIndexOf('.');
  if (dot <= 0) return null;
  return LANGUAGE_OF[name.slice(dot + 1).toLowerCase()] ?? null;
}

export function baseName(path: string): string {
  const trimmed = path.replace(/\/+$/, '');
  return trimmed.slice(trimmed.lastIndexOf('/') + 1) || path;
}

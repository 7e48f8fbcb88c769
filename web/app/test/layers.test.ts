// The page's folders are layers: a view reads stores and calls their methods, a store alone calls
// the core through the bridge's client, the bridge knows nothing above it. Every import of
// src/ is held against the table of what its folder may import.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { dirname, join, normalize, relative, sep } from 'node:path';
import { describe, expect, it } from 'vitest';

type Folder = '.' | 'views' | 'stores' | 'bridge' | 'lib' | 'i18n';

interface Import {
  from: string; // the importing file, under src/
  target: string; // the imported file, under src/
  typeOnly: boolean;
  names: string[];
}

// What each folder may import; `types` only as `import type`.
const MAY: Record<Folder, { any: Folder[]; types: Folder[] }> = {
  '.': { any: ['.', 'views', 'stores', 'lib', 'i18n'], types: ['bridge'] },
  views: { any: ['views', 'stores', 'lib', 'i18n'], types: ['bridge'] },
  stores: { any: ['stores', 'bridge', 'lib', 'i18n'], types: [] },
  bridge: { any: ['bridge'], types: [] },
  i18n: { any: ['i18n', 'lib'], types: ['bridge'] },
  lib: { any: ['lib'], types: [] },
};
// A view may show a failure in the core's own words.
const VIEW_MAY_CALL = new Set(['bridge/errors']);

const IMPORT = /(?:^|[;\n])\s*(import|export)\s+(type\s+)?(?:([^'";]*?)\s+from\s+)?['"]([^'"]+)['"]/g;

export function importsOf(from: string, text: string): Import[] {
  const found: Import[] = [];
  for (const m of text.matchAll(IMPORT)) {
    const spec = m[4] ?? '';
    if (!spec.startsWith('.')) continue;
    const clause = m[3] ?? '';
    const names = [...clause.replace(/^[^{]*\{?/, '').replace(/\}.*$/, '').matchAll(/(?:^|,)\s*(type\s+)?(\w+)/g)]
      .filter((n) => !n[1])
      .map((n) => n[2] ?? '');
    const target = normalize(join(dirname(from), spec)).split(sep).join('/');
    found.push({ from, target: target.replace(/\.(svelte\.)?(ts|js)$/, ''), typeOnly: m[2] !== undefined || (clause.includes('{') && names.length === 0), names });
  }
  return found;
}

const FOLDERS = new Set<string>(['views', 'stores', 'bridge', 'lib', 'i18n']);
// "i18n" alone is that folder's index.
const folderOf = (path: string): Folder => {
  const first = path.split('/')[0] ?? '';
  return FOLDERS.has(first) ? (first as Folder) : '.';
};

// Why an import breaks the layers, or null.
export function fault(i: Import): string | null {
  const here = folderOf(i.from);
  const there = folderOf(i.target);
  const rule = MAY[here];
  if (!rule) return `${i.from}: a folder the layers do not know`;
  if (!rule.any.includes(there) && !(rule.types.includes(there) && (i.typeOnly || (here === 'views' && VIEW_MAY_CALL.has(i.target)))))
    return `${i.from} imports ${i.target}`;
  if (here !== 'stores' && here !== 'bridge' && i.target === 'bridge/client' && i.names.some((n) => n === 'call' || n === 'on'))
    return `${i.from} calls the core`;
  return null;
}

function sources(root: string): string[] {
  const files: string[] = [];
  const walk = (dir: string) => {
    for (const name of readdirSync(dir)) {
      const path = join(dir, name);
      if (statSync(path).isDirectory()) walk(path);
      else if (/\.(ts|js|svelte)$/.test(name)) files.push(path);
    }
  };
  walk(root);
  return files;
}

describe('the page layers', () => {
  it('tells a wrong import from a right one', () => {
    const cases: { from: string; text: string; fault: boolean }[] = [
      { from: 'views/Chat.svelte', text: "import { chats } from '../stores/chat.svelte';", fault: false },
      { from: 'views/Chat.svelte', text: "import type { ChatSpawnArgs } from '../bridge/types';", fault: false },
      { from: 'views/Chat.svelte', text: "import { type ChatSpawnArgs } from '../bridge/types';", fault: false },
      { from: 'views/files/FileView.svelte', text: "import { errorWords } from '../../bridge/errors';", fault: false },
      // A planted view call of the core.
      { from: 'views/Chat.svelte', text: "import { call } from '../bridge/client';", fault: true },
      { from: 'views/Chat.svelte', text: "import { commands } from '../bridge/commands';", fault: true },
      // A planted store importing a view.
      { from: 'stores/chat.svelte.ts', text: "import { link } from '../views/paths';", fault: true },
      { from: 'stores/chat.svelte.ts', text: "import { call } from '../bridge/client';", fault: false },
      { from: 'bridge/owner-types.ts', text: "import type { Cadence } from '../stores/agents';", fault: true },
      { from: 'i18n/fr.ts', text: "import type { AgentMood } from '../stores/agents';", fault: true },
      { from: 'i18n/fr.ts', text: "import type { Agent } from '../bridge/agents-types';", fault: false },
      { from: 'lib/markdown.ts', text: "import { words } from '../i18n';", fault: true },
      { from: 'App.svelte', text: "import Office from './views/Office.svelte';", fault: false },
    ];
    for (const c of cases) {
      const faults = importsOf(c.from, c.text).map(fault).filter((f) => f !== null);
      expect({ ...c, faults: faults.length > 0 }).toEqual({ ...c, faults: c.fault });
    }
  });

  it('holds in every file of the page', () => {
    const root = join(__dirname, '../src');
    const faults: string[] = [];
    let seen = 0;
    for (const file of sources(root)) {
      const from = relative(root, file).split(sep).join('/');
      for (const i of importsOf(from, readFileSync(file, 'utf8'))) {
        seen += 1;
        const f = fault(i);
        if (f) faults.push(f);
      }
    }
    expect(seen).toBeGreaterThan(100);
    expect(faults).toEqual([]);
  });
});

// The page's folders are layers: a view reads stores and calls their methods, a store alone calls
// the core through the bridge's client, the bridge knows nothing above it. Every import of
// src/ is held against the table of what its folder may import, and a store's state is its own:
// its reactive fields are private behind getters, and nothing outside stores/ writes through them.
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

// A store's reactive field that is not private: anyone holding the store could write it.
export function publicState(text: string): string[] {
  return [...text.matchAll(/^\s*(?:readonly\s+)?([\w$]+)\s*(?::[^=\n]*)?=\s*\$(?:state|derived)\b/gm)].map((m) => m[1] ?? '');
}

// What a file outside stores/ imports from a store, under the names it uses there.
function storeNames(from: string, text: string): string[] {
  const names: string[] = [];
  for (const m of text.matchAll(/import\s+\{([^}]*)\}\s+from\s+['"]([^'"]+)['"]/g)) {
    const target = normalize(join(dirname(from), m[2] ?? '')).split(sep).join('/');
    if (folderOf(target) !== 'stores') continue;
    for (const part of (m[1] ?? '').split(',')) {
      const n = part.trim().match(/^(?!type\s)[\w$]+(?:\s+as\s+([\w$]+))?$/);
      if (n) names.push(n[1] ?? n[0].split(/\s/)[0]!);
    }
  }
  return names;
}

const MEMBERS = String.raw`(?:\s*(?:\?\.|\.)\s*[\w$]+|\[[^\]\n]*\])`;
const ASSIGN = String.raw`\s*(?:\*\*|<<|>>>?|\?\?|&&|\|\||[-+*/%&|^])?=(?![=>])`;
const MUTATE = String.raw`\??\.(?:push|pop|shift|unshift|splice|sort|reverse|fill|copyWithin|add|delete|clear|set)\(`;

// Where a file outside stores/ writes a store's state: an assignment, an increment, a `bind:`,
// a `delete` or a mutating call through one of the store's members.
export function storeWrites(from: string, text: string): string[] {
  const found: string[] = [];
  for (const name of storeNames(from, text)) {
    const n = `(?<![\\w$.])${name.replace(/\$/g, '\\$')}`;
    const writes = [
      `${n}${MEMBERS}+${ASSIGN}`,
      `${n}${MEMBERS}+\\s*(?:\\+\\+|--)`,
      `(?:\\+\\+|--)\\s*${n}${MEMBERS}`,
      `\\bdelete\\s+${n}${MEMBERS}`,
      `bind:[\\w-]+\\s*=\\s*\\{\\s*${n}${MEMBERS}`,
      `${n}${MEMBERS}+${MUTATE}`,
    ];
    for (const w of writes) for (const m of text.matchAll(new RegExp(w, 'g'))) found.push(`${from}: ${m[0].trim()}`);
  }
  return found;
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

describe("a store's state", () => {
  it('tells a public reactive field from a private one', () => {
    const cases: { text: string; open: string[] }[] = [
      { text: '  #current = $state.raw<string | null>(null);\n  get current() { return this.#current; }', open: [] },
      { text: '  #list = $derived<Tab[]>(tabsOf(this.#saved));', open: [] },
      // Planted: a field anyone holding the store may write.
      { text: '  current = $state.raw<string | null>(null);', open: ['current'] },
      { text: '  count = $derived(this.#text.length);', open: ['count'] },
      { text: '  busy: boolean = $state(false);', open: ['busy'] },
      { text: '  #state = $state({});\n  readonly shown = $state(0);', open: ['shown'] },
    ];
    for (const c of cases) expect({ ...c, found: publicState(c.text) }).toEqual({ ...c, found: c.open });
  });

  it('tells a view writing a store from one reading it', () => {
    const from = 'views/Files.svelte';
    const using = "import { files } from '../stores/files.svelte';\nimport { config as settings } from '../stores/config.svelte';\n";
    const cases: { text: string; writes: number }[] = [
      { text: '<button aria-current={f.path === files.current ? "true" : undefined} onclick={() => files.openFile(f.path)}>', writes: 0 },
      { text: 'const n = files.files.length >= 2 && files.current !== null && settings.config?.x <= 3;', writes: 0 },
      { text: 'const shown = files.files.filter((f) => f.path).sort();', writes: 0 },
      { text: 'const other = { files: 1 }; other.files = 2; myfiles.current = 1;', writes: 0 },
      // Planted writes.
      { text: '<button onclick={() => (files.current = f.path)}>', writes: 1 },
      { text: 'files.listings["/w"] = [];', writes: 1 },
      { text: 'files.current ??= "a"; files.files.length += 1; files.open.add("/w");', writes: 3 },
      { text: 'settings.config = null; delete files.listings["/w"]; files.files?.push(x);', writes: 3 },
      { text: '<input bind:value={settings.unreadable} /> {files.files.length++}', writes: 2 },
    ];
    for (const c of cases) expect({ ...c, found: storeWrites(from, using + c.text).length }).toEqual({ ...c, found: c.writes });
    // A file that imports no store writes none, whatever it names.
    expect(storeWrites(from, 'files.current = 1;')).toEqual([]);
  });

  it('holds in every file of the page', () => {
    const root = join(__dirname, '../src');
    const open: string[] = [];
    const writes: string[] = [];
    let stores = 0;
    for (const file of sources(root)) {
      const from = relative(root, file).split(sep).join('/');
      const text = readFileSync(file, 'utf8');
      if (folderOf(from) === 'stores') {
        if (/\$state\b/.test(text)) stores += 1;
        open.push(...publicState(text).map((f) => `${from}: ${f}`));
      } else writes.push(...storeWrites(from, text));
    }
    expect(stores).toBeGreaterThan(30);
    expect(open).toEqual([]);
    expect(writes).toEqual([]);
  });
});

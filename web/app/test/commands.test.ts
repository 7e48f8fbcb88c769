// The typed client's command list against the app's own table: the same names, the same argument
// keys, kinds and optional ones. The table is printed by the test program of the build.
import { execFileSync } from 'node:child_process';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { commands } from '../src/bridge/commands';
import { MACHINE_CODES } from '../src/bridge/errors';

interface Row {
  name: string;
  args: { key: string; kind: string; optional: boolean }[];
}

const dump = process.env.KESTRUNE_COMMAND_TABLE_DUMP;

describe.skipIf(!dump)('the typed command list', () => {
  const table: Row[] = dump ? JSON.parse(execFileSync(dump, { encoding: 'utf8' })) : [];

  it('knows the machine codes the core begins its errors with, and no other', () => {
    const codes: string[] = JSON.parse(execFileSync(dump ?? '', ['--codes'], { encoding: 'utf8' }));
    expect([...MACHINE_CODES].sort()).toEqual([...codes].sort());
  });

  // The codes' one list is the core's only spelling of them: a literal "CODE: …" elsewhere would
  // drift from it unseen.
  it.skipIf(!process.env.KESTRUNE_APP_SRC)('finds no code spelled outside its list in the core', () => {
    const root = process.env.KESTRUNE_APP_SRC ?? '';
    const spelled = new RegExp(`"(${MACHINE_CODES.join('|')}):`);
    const files: string[] = [];
    const walk = (dir: string) => {
      for (const name of readdirSync(dir)) {
        const path = join(dir, name);
        if (statSync(path).isDirectory()) walk(path);
        else if (/\.(cpp|hpp)$/.test(name)) files.push(path);
      }
    };
    walk(root);
    const offending = files.filter((f) => !f.endsWith('machine_codes.hpp')).filter((f) =>
      readFileSync(f, 'utf8')
        .split('\n')
        .some((line) => spelled.test(line) && !/^\s*\/\//.test(line) && !/log::/.test(line)),
    );
    expect(offending.map((f) => f.slice(root.length + 1))).toEqual([]);
  });

  it('names every command of the table and no other', () => {
    expect(table.length).toBe(185);
    expect(Object.keys(commands).sort()).toEqual(table.map((r) => r.name).sort());
  });

  it('declares each argument as the table reads it', () => {
    for (const row of table) {
      const declared = Object.entries(commands[row.name as keyof typeof commands].args as Record<string, string>)
        .map(([key, kind]) => ({ key, kind: kind.replace(/\?$/, ''), optional: kind.endsWith('?') }))
        .sort((a, b) => a.key.localeCompare(b.key));
      const wanted = [...row.args].sort((a, b) => a.key.localeCompare(b.key));
      expect({ name: row.name, args: declared }).toEqual({ name: row.name, args: wanted });
    }
  });
});

// Views reach the app through the client only: no other file of the page touches the window's
// bridge. The shell's own two scripts, embedded in the app, are the bridge's other end.
it('leaves the bridge to the client', () => {
  const root = join(__dirname, '../src');
  const files: string[] = [];
  const walk = (dir: string) => {
    for (const name of readdirSync(dir)) {
      const path = join(dir, name);
      if (statSync(path).isDirectory()) walk(path);
      else files.push(path);
    }
  };
  walk(root);
  const touching = files.filter((f) => /__KESTRUNE__|messageHandlers/.test(readFileSync(f, 'utf8')));
  expect(touching.map((f) => f.slice(root.length + 1)).sort()).toEqual(['bridge/client.ts', 'bridge/window-bridge.js', 'bridge/window-relay.js']);
  const importing = files.filter((f) => /window-(bridge|relay)/.test(readFileSync(f, 'utf8')) && !/window-(bridge|relay)\.js$/.test(f));
  expect(importing).toEqual([]);
});

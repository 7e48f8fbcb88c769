// The page's answer types against the records the core writes: every record of the app that the
// page reads has an interface of the same name in bridge/, with the same keys, each typed for what
// the core puts there. The core's side is printed by the build's test program, from each record's
// own writer.
import { execFileSync } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';

type Json = null | boolean | number | string | Json[] | { [key: string]: Json };

// An interface's own keys and the text of each key's type, as written in the bridge's files.
export function interfaces(text: string): Record<string, Record<string, { type: string; optional: boolean }>> {
  const found: Record<string, Record<string, { type: string; optional: boolean }>> = {};
  for (const m of text.matchAll(/export interface (\w+)(?:<[^>]*>)? \{/g)) {
    const keys: Record<string, { type: string; optional: boolean }> = {};
    let depth = 1;
    let at = (m.index ?? 0) + m[0].length;
    let member = '';
    for (; at < text.length && depth > 0; at++) {
      const c = text[at]!;
      if (c === '{' || c === '(' || c === '<' || c === '[') depth++;
      if (c === '}' || c === ')' || c === '>' || c === ']') depth--;
      if (depth === 0) break;
      if (depth === 1 && (c === ';' || c === '\n')) {
        const k = member.replace(/\/\/.*$/, '').match(/^\s*(?:readonly\s+)?['"]?(\w+)['"]?(\?)?\s*:\s*([\s\S]+?)\s*$/);
        if (k) keys[k[1]!] = { type: k[3]!, optional: k[2] === '?' };
        member = '';
        continue;
      }
      member += c;
    }
    found[m[1]!] = keys;
  }
  return found;
}

// Whether a TypeScript type, as written, can hold what the core writes there by default.
export function holds(type: string, optional: boolean, value: Json): boolean {
  const t = type.replace(/\s+/g, ' ');
  if (value === null) return optional || /\bnull\b|\bunknown\b|\bJson\b/.test(t);
  if (/\bunknown\b|\bJson\b|\bany\b/.test(t)) return true;
  if (typeof value === 'string') return /\bstring\b|'[^']*'|"[^"]*"|`/.test(t) || /^[A-Z]\w*$/.test(t);
  if (typeof value === 'number') return /\bnumber\b/.test(t) || /^[A-Z]\w*$/.test(t);
  if (typeof value === 'boolean') return /\bboolean\b|\btrue\b|\bfalse\b/.test(t);
  if (Array.isArray(value)) return /\[\]|Array</.test(t);
  return !/^(string|number|boolean|null)( \| (string|number|boolean|null))*$/.test(t);
}

describe('holds', () => {
  it.each([
    ['number | null', false, null, true],
    ['number', true, null, true],
    ['number', false, null, false],
    ['string', false, 0, false],
    ["'a' | 'b'", false, '', true],
    ['string[]', false, [], true],
    ['Record<string, number>', false, {}, true],
    ['number', false, {}, false],
    ['boolean', false, false, true],
  ] as const)('%s (optional %s) holds %j: %s', (type, optional, value, wanted) => {
    expect(holds(type, optional, value as Json)).toBe(wanted);
  });

  it('reads an interface with nested types and comments', () => {
    const text = `export interface A {\n  // why\n  id: string;\n  seen: { x: number; y: string } | null;\n  list?: Array<{ a: number }>;\n}\n`;
    expect(interfaces(text)).toEqual({
      A: { id: { type: 'string', optional: false }, seen: { type: '{ x: number; y: string } | null', optional: false }, list: { type: 'Array<{ a: number }>', optional: true } },
    });
  });
});

const dump = process.env.KESTRUNE_COMMAND_TABLE_DUMP;

describe.skipIf(!dump)('the answer types against the core’s records', () => {
  const records: Record<string, Record<string, Json>> = dump ? JSON.parse(execFileSync(dump, ['--records'], { encoding: 'utf8' })) : {};
  const bridge = join(__dirname, '../src/bridge');
  const declared = Object.assign({}, ...readdirSync(bridge).filter((f) => f.endsWith('.ts')).map((f) => interfaces(readFileSync(join(bridge, f), 'utf8'))));

  it('has an interface for every record', () => {
    expect(Object.keys(records).length).toBeGreaterThan(20);
    expect(Object.keys(records).filter((name) => !declared[name])).toEqual([]);
  });

  it('declares each record’s keys, typed for what the core writes', () => {
    const wrong: string[] = [];
    for (const [name, record] of Object.entries(records)) {
      const keys = declared[name] ?? {};
      for (const key of Object.keys(record)) if (!keys[key]) wrong.push(`${name}.${key}: written by the core, not declared`);
      // A key the core writes only when it has a value is declared optional.
      for (const key of Object.keys(keys)) if (!(key in record) && !keys[key]!.optional) wrong.push(`${name}.${key}: declared, never written`);
      for (const [key, value] of Object.entries(record)) {
        const k = keys[key];
        if (k && !holds(k.type, k.optional, value)) wrong.push(`${name}.${key}: declared ${k.type}, written ${JSON.stringify(value)}`);
      }
    }
    expect(wrong).toEqual([]);
  });
});

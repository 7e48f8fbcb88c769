// The declared events against the app's sources: each name the page listens to is one the app
// sends, so that a renamed or removed event fails here rather than leaving a view deaf.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';

const appSrc = process.env.KESTRUNE_APP_SRC;

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return sources(path);
    return /\.(cpp|hpp)$/.test(name) ? [readFileSync(path, 'utf8')] : [];
  });
}

// The keys of the `Events` interface, as written in its file.
function declared(): string[] {
  const text = readFileSync(join(__dirname, '../src/bridge/events.ts'), 'utf8');
  const body = text.slice(text.indexOf('export interface Events {'), text.indexOf('\n}', text.indexOf('export interface Events {')));
  return [...body.matchAll(/^ {2}'?([\w-]+)'?:/gm)].map((m) => m[1]!);
}

describe.skipIf(!appSrc)('the declared events', () => {
  it('are each sent by the app', () => {
    const names = declared();
    expect(names.length).toBeGreaterThan(25);
    const all = sources(appSrc!).join('\n');
    expect(names.filter((n) => !all.includes(`"${n}"`))).toEqual([]);
  });
});

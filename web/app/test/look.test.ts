// The page's shared look, read from the stylesheet and the components' <style> blocks: text
// colours readable on every theme's backgrounds, one heading scale, and the shared classes
// defined once.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';

const src = join(__dirname, '../src');
const sheet = readFileSync(join(src, 'page.css'), 'utf8');

function files(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return files(path);
    return name.endsWith('.svelte') ? [path] : [];
  });
}

const styles = files(src).map((path) => {
  const m = readFileSync(path, 'utf8').match(/<style[^>]*>([\s\S]*?)<\/style>/);
  return { path: path.slice(src.length + 1), css: m ? m[1]! : '' };
});

// The custom properties one block of the stylesheet sets, by its selector.
function theme(selector: string): Record<string, string> {
  const at = sheet.indexOf(`${selector} {`);
  expect(at, selector).toBeGreaterThanOrEqual(0);
  const body = sheet.slice(sheet.indexOf('{', at) + 1, sheet.indexOf('}', at));
  return Object.fromEntries([...body.matchAll(/(--[\w-]+):\s*([^;]+);/g)].map((m) => [m[1]!, m[2]!.trim()]));
}

// WCAG 2 relative luminance and contrast ratio of two #rrggbb colours.
function luminance(hex: string): number {
  const [r, g, b] = [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16) / 255).map((c) => (c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4));
  return 0.2126 * r! + 0.7152 * g! + 0.0722 * b!;
}
export function contrast(a: string, b: string): number {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi! + 0.05) / (lo! + 0.05);
}

describe('contrast', () => {
  it('is measured as WCAG measures it', () => {
    expect(contrast('#000000', '#ffffff')).toBeCloseTo(21, 5);
    // The red the error words had on the dark background.
    expect(contrast('#c0392b', '#17191c')).toBeCloseTo(3.24, 2);
  });

  const light = theme(':root');
  const dark = { ...light, ...theme(":root[data-theme='dark']") };
  // The dark theme the desktop asks for is the same as the one the settings pick.
  it('gives the desktop’s dark theme the same colours as the dark setting', () => {
    expect(theme(":root:not([data-theme='light'])")).toEqual(theme(":root[data-theme='dark']"));
  });

  // What each colour token must reach on the backgrounds: words 4.5:1, a chart's series 3:1 (a
  // shape beside others). The backgrounds, the lines between things and the office's art are
  // measured by nobody's eye for reading.
  const BACKGROUNDS = ['--bg', '--panel', '--tint', '--line', '--paper'];
  const needs = (token: string): number | null => {
    if (BACKGROUNDS.includes(token) || token.startsWith('--art-')) return null;
    return token.startsWith('--series-') ? 3 : 4.5;
  };
  const colourTokens = (colours: Record<string, string>) => Object.keys(colours).filter((t) => /^#[0-9a-f]{6}$/i.test(colours[t]!));

  it('measures every colour token of a theme', () => {
    expect(colourTokens(light)).toEqual(expect.arrayContaining(['--text', '--muted', '--error', '--warn', '--ok', '--queued', '--accent']));
    // Each theme sets the same tokens: none falls back to the other theme's colour.
    const own = (c: Record<string, string>) => colourTokens(c).filter((t) => needs(t) !== null).sort();
    expect(own(theme(":root[data-theme='dark']"))).toEqual(own(light));
  });

  it.each([
    ['light', light],
    ['dark', dark],
  ])('lets every token of the %s theme read on its backgrounds', (_name, colours) => {
    for (const fg of colourTokens(colours)) {
      const wanted = needs(fg);
      if (wanted === null) continue;
      for (const bg of ['--bg', '--panel']) expect(contrast(colours[fg]!, colours[bg]!), `${fg} on ${bg}`).toBeGreaterThanOrEqual(wanted);
    }
  });

  it('leaves every colour to the stylesheet: no component carries one of its own', () => {
    const literal = /(?<![\w&/])#(?:[0-9a-f]{6}|[0-9a-f]{3})\b|\brgba?\(/i;
    const own = files(src).filter((path) => literal.test(readFileSync(path, 'utf8')));
    expect(own.map((p) => p.slice(src.length + 1))).toEqual([]);
  });
});

describe('shared styles', () => {
  // The classes the stylesheet defines, each with the properties it sets.
  const decls = (body: string) => [...body.matchAll(/([\w-]+)\s*:\s*([^;]+)/g)].map((d) => `${d[1]}: ${d[2]!.trim()}`);
  const shared = [...sheet.matchAll(/^\.([\w-]+) \{([^}]*)\}/gm)].map((m) => ({ name: m[1]!, decls: decls(m[2]!) }));

  it('defines the small classes the views share', () => {
    expect(shared.map((c) => c.name)).toEqual(expect.arrayContaining(['quiet', 'small', 'does', 'said', 'bad', 'head']));
  });

  it('leaves no copy of them in a component: a component only adds what is its own', () => {
    const copies: string[] = [];
    for (const { path, css } of styles)
      for (const c of shared)
        for (const m of css.matchAll(new RegExp(`(?:^|[\\s,}])\\.${c.name}\\s*(?:,[^{]*)?\\{([^}]*)\\}`, 'g')))
          for (const d of decls(m[1]!)) if (c.decls.includes(d)) copies.push(`${path}: .${c.name} { ${d} }`);
    expect(copies).toEqual([]);
  });

  it('draws every heading from one scale', () => {
    const sizes = Object.fromEntries([...sheet.matchAll(/^(h[1-4]) \{ font-size: (\d+)px; \}/gm)].map((m) => [m[1]!, Number(m[2])]));
    expect(sizes).toEqual({ h1: 18, h2: 15, h3: 14, h4: 12 });
    const own = styles.flatMap(({ path, css }) =>
      [...css.matchAll(/(?:^|[\s,}(])h[1-6]\)?\s*(?:,[^{]*)?\{([^}]*)\}/g)].filter((m) => /font-size/.test(m[1]!)).map(() => path),
    );
    expect(own).toEqual([]);
  });
});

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

// The CSS named colours, as the page could write them.
const NAMED: Record<string, string> = Object.fromEntries(
  ('aliceblue f0f8ff antiquewhite faebd7 aqua 00ffff aquamarine 7fffd4 azure f0ffff beige f5f5dc bisque ffe4c4 black 000000 ' +
    'blanchedalmond ffebcd blue 0000ff blueviolet 8a2be2 brown a52a2a burlywood deb887 cadetblue 5f9ea0 chartreuse 7fff00 ' +
    'chocolate d2691e coral ff7f50 cornflowerblue 6495ed cornsilk fff8dc crimson dc143c cyan 00ffff darkblue 00008b darkcyan 008b8b ' +
    'darkgoldenrod b8860b darkgray a9a9a9 darkgreen 006400 darkgrey a9a9a9 darkkhaki bdb76b darkmagenta 8b008b darkolivegreen 556b2f ' +
    'darkorange ff8c00 darkorchid 9932cc darkred 8b0000 darksalmon e9967a darkseagreen 8fbc8f darkslateblue 483d8b darkslategray 2f4f4f ' +
    'darkslategrey 2f4f4f darkturquoise 00ced1 darkviolet 9400d3 deeppink ff1493 deepskyblue 00bfff dimgray 696969 dimgrey 696969 ' +
    'dodgerblue 1e90ff firebrick b22222 floralwhite fffaf0 forestgreen 228b22 fuchsia ff00ff gainsboro dcdcdc ghostwhite f8f8ff ' +
    'gold ffd700 goldenrod daa520 gray 808080 green 008000 greenyellow adff2f grey 808080 honeydew f0fff0 hotpink ff69b4 ' +
    'indianred cd5c5c indigo 4b0082 ivory fffff0 khaki f0e68c lavender e6e6fa lavenderblush fff0f5 lawngreen 7cfc00 lemonchiffon fffacd ' +
    'lightblue add8e6 lightcoral f08080 lightcyan e0ffff lightgoldenrodyellow fafad2 lightgray d3d3d3 lightgreen 90ee90 lightgrey d3d3d3 ' +
    'lightpink ffb6c1 lightsalmon ffa07a lightseagreen 20b2aa lightskyblue 87cefa lightslategray 778899 lightslategrey 778899 ' +
    'lightsteelblue b0c4de lightyellow ffffe0 lime 00ff00 limegreen 32cd32 linen faf0e6 magenta ff00ff maroon 800000 ' +
    'mediumaquamarine 66cdaa mediumblue 0000cd mediumorchid ba55d3 mediumpurple 9370db mediumseagreen 3cb371 mediumslateblue 7b68ee ' +
    'mediumspringgreen 00fa9a mediumturquoise 48d1cc mediumvioletred c71585 midnightblue 191970 mintcream f5fffa mistyrose ffe4e1 ' +
    'moccasin ffe4b5 navajowhite ffdead navy 000080 oldlace fdf5e6 olive 808000 olivedrab 6b8e23 orange ffa500 orangered ff4500 ' +
    'orchid da70d6 palegoldenrod eee8aa palegreen 98fb98 paleturquoise afeeee palevioletred db7093 papayawhip ffefd5 peachpuff ffdab9 ' +
    'peru cd853f pink ffc0cb plum dda0dd powderblue b0e0e6 purple 800080 rebeccapurple 663399 red ff0000 rosybrown bc8f8f ' +
    'royalblue 4169e1 saddlebrown 8b4513 salmon fa8072 sandybrown f4a460 seagreen 2e8b57 seashell fff5ee sienna a0522d silver c0c0c0 ' +
    'skyblue 87ceeb slateblue 6a5acd slategray 708090 slategrey 708090 snow fffafa springgreen 00ff7f steelblue 4682b4 tan d2b48c ' +
    'teal 008080 thistle d8bfd8 tomato ff6347 turquoise 40e0d0 violet ee82ee wheat f5deb3 white ffffff whitesmoke f5f5f5 ' +
    'yellow ffff00 yellowgreen 9acd32')
    .split(' ')
    .reduce<[string, string][]>((pairs, word, i, all) => (i % 2 === 0 ? [...pairs, [word, `#${all[i + 1]}`]] : pairs), []),
);

// A colour as CSS writes it (#rgb, #rgba, #rrggbb, #rrggbbaa, rgb(), rgba(), hsl(), hsla(), a named
// colour, transparent): its red, green and blue from 0 to 255 and its alpha from 0 to 1; null for
// what is no colour (inherit, currentColor, a gradient).
export function parseColour(text: string): [number, number, number, number] | null {
  const v = text.trim().toLowerCase();
  if (v === 'transparent') return [0, 0, 0, 0];
  const named = NAMED[v];
  if (named) return parseColour(named);
  const hex = /^#([0-9a-f]{3,8})$/.exec(v)?.[1];
  if (hex && [3, 4, 6, 8].includes(hex.length)) {
    const digits = hex.length <= 4 ? [...hex].map((c) => c + c) : hex.match(/../g)!;
    const [r, g, b, a = 'ff'] = digits.map((d) => d);
    return [parseInt(r!, 16), parseInt(g!, 16), parseInt(b!, 16), parseInt(a, 16) / 255];
  }
  const fn = /^(rgba?|hsla?)\(([^)]*)\)$/.exec(v);
  if (!fn) return null;
  const parts = fn[2]!.split(/[\s,/]+/).filter(Boolean);
  if (parts.length < 3) return null;
  const alpha = parts[3] === undefined ? 1 : parts[3].endsWith('%') ? parseFloat(parts[3]) / 100 : parseFloat(parts[3]);
  if (fn[1]!.startsWith('rgb')) {
    const [r, g, b] = parts.slice(0, 3).map((p) => (p.endsWith('%') ? (parseFloat(p) * 255) / 100 : parseFloat(p)));
    return [r!, g!, b!, alpha];
  }
  const h = ((parseFloat(parts[0]!) % 360) + 360) % 360;
  const sat = parseFloat(parts[1]!) / 100;
  const light = parseFloat(parts[2]!) / 100;
  const k = (n: number) => (n + h / 30) % 12;
  const f = (n: number) => light - sat * Math.min(light, 1 - light) * Math.max(-1, Math.min(k(n) - 3, 9 - k(n), 1));
  return [f(0) * 255, f(8) * 255, f(4) * 255, alpha];
}

// WCAG 2 relative luminance and contrast ratio of two colours; a see-through colour is drawn over
// the ground under it.
function luminance([r, g, b]: number[]): number {
  const [lr, lg, lb] = [r!, g!, b!].map((c) => c / 255).map((c) => (c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4));
  return 0.2126 * lr! + 0.7152 * lg! + 0.0722 * lb!;
}
const over = (top: number[], under: number[]): number[] => [0, 1, 2].map((i) => top[i]! * top[3]! + under[i]! * (1 - top[3]!));
export function contrast(a: string, b: string, under = '#ffffff'): number {
  const ground = over(parseColour(b)!, parseColour(under)!);
  const [hi, lo] = [luminance(over(parseColour(a)!, ground)), luminance(ground)].sort((x, y) => y - x);
  return (hi! + 0.05) / (lo! + 0.05);
}

// The rules of the stylesheet and of every component, each with what it declares.
const rules = [{ path: 'page.css', css: sheet }, ...styles].flatMap(({ path, css }) =>
  [...css.replace(/\/\*[\s\S]*?\*\//g, '').matchAll(/([^{}]+)\{([^{}]*)\}/g)].map((m) => ({
    where: `${path}: ${m[1]!.trim()}`,
    decls: Object.fromEntries([...m[2]!.matchAll(/([\w-]+)\s*:\s*([^;]+)/g)].map((d) => [d[1]!, d[2]!.trim()])),
  })),
);

describe('contrast', () => {
  it('is measured as WCAG measures it, whatever the way the colour is written', () => {
    expect(contrast('#000000', '#ffffff')).toBeCloseTo(21, 5);
    // The red the error words had on the dark background.
    expect(contrast('#c0392b', '#17191c')).toBeCloseTo(3.24, 2);
    // White on the dark theme's accent, as a project's letter was drawn.
    expect(contrast('white', '#6ea2ff')).toBeCloseTo(2.54, 2);
    expect(contrast('hsl(0 0% 100%)', 'hsla(219, 100%, 71.6%, 1)')).toBeCloseTo(2.54, 1);
    expect(contrast('rgb(255 255 255)', '#6ea2ffff')).toBeCloseTo(2.54, 2);
    // Half see-through black on white is a mid grey; a see-through ground shows the one under it.
    expect(contrast('#00000080', '#fff')).toBeCloseTo(contrast('#7f7f7f', '#fff'), 1);
    expect(contrast('#000', 'transparent', '#000')).toBeCloseTo(1, 5);
    expect([parseColour('inherit'), parseColour('currentColor'), parseColour('#12345')]).toEqual([null, null, null]);
  });

  const light = theme(':root');
  const dark = { ...light, ...theme(":root[data-theme='dark']") };
  // The dark theme the desktop asks for is the same as the one the settings pick.
  it('gives the desktop’s dark theme the same colours as the dark setting', () => {
    expect(theme(":root:not([data-theme='light'])")).toEqual(theme(":root[data-theme='dark']"));
  });

  // What each colour token must reach on the grounds text is drawn on (the page, a panel, a
  // selected row): words 4.5:1, a chart's series 3:1 (a shape beside others). The grounds, the
  // lines between things, the office's art and what is drawn on the accent alone are measured
  // where they are drawn.
  const GROUNDS = ['--bg', '--panel', '--tint'];
  const OWN_GROUND = ['--on-accent'];
  const needs = (token: string): number | null => {
    if ([...GROUNDS, '--line', '--paper', ...OWN_GROUND].includes(token) || token.startsWith('--art-')) return null;
    return token.startsWith('--series-') ? 3 : 4.5;
  };
  const colourTokens = (colours: Record<string, string>) => Object.keys(colours).filter((t) => parseColour(colours[t]!) !== null);
  // A value with the theme's tokens put in.
  const resolve = (value: string, colours: Record<string, string>): string =>
    value.replace(/var\((--[\w-]+)(?:\s*,\s*([^)]*))?\)/g, (_m, name: string, fallback?: string) => colours[name] ?? fallback ?? name);

  it('measures every colour token of a theme', () => {
    expect(colourTokens(light)).toEqual(expect.arrayContaining(['--text', '--muted', '--error', '--warn', '--ok', '--queued', '--accent', '--on-accent']));
    // Each theme sets the same tokens: none falls back to the other theme's colour.
    const own = (c: Record<string, string>) => colourTokens(c).filter((t) => needs(t) !== null || OWN_GROUND.includes(t)).sort();
    expect(own(theme(":root[data-theme='dark']"))).toEqual(own(light));
  });

  it.each([
    ['light', light],
    ['dark', dark],
  ])('lets every token of the %s theme read on every ground it is drawn on', (_name, colours) => {
    const low: string[] = [];
    for (const fg of colourTokens(colours)) {
      const wanted = needs(fg);
      if (wanted === null) continue;
      for (const bg of GROUNDS) if (contrast(colours[fg]!, colours[bg]!, colours['--bg']) < wanted) low.push(`${fg} on ${bg}: ${contrast(colours[fg]!, colours[bg]!, colours['--bg']).toFixed(2)}`);
    }
    expect(low).toEqual([]);
  });

  it.each([
    ['light', light],
    ['dark', dark],
  ])('lets the words of every rule that gives them their own ground read on it in the %s theme', (_name, colours) => {
    const low: string[] = [];
    let pairs = 0;
    for (const { where, decls } of rules) {
      const fg = decls['color'];
      const bg = decls['background-color'] ?? decls['background']?.split(/\s+(?![^(]*\))/)[0];
      if (!fg || !bg) continue;
      const [f, b] = [resolve(fg, colours), resolve(bg, colours)];
      if (parseColour(f) === null || parseColour(b) === null || parseColour(b)![3] === 0) continue;
      pairs++;
      const ratio = contrast(f, b, colours['--bg']);
      if (ratio < 4.5) low.push(`${where}: ${fg} on ${bg} ${ratio.toFixed(2)}`);
    }
    expect(pairs).toBeGreaterThan(5);
    expect(low).toEqual([]);
  });

  it('leaves every colour to the stylesheet: no component carries one of its own', () => {
    // In any property but the office's own art (custom properties of a figure).
    const literal = new RegExp(
      String.raw`(?<![\w-])(?:color|background(?:-color)?|border(?:-[\w-]+)?|outline|fill|stroke|box-shadow|text-decoration(?:-color)?)\s*:[^;"}]*?` +
        String.raw`(?:#[0-9a-f]{3,8}\b|\b(?:rgba?|hsla?)\(|(?<![\w-])(?:${Object.keys(NAMED).join('|')})(?![\w-]))`,
      'i',
    );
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

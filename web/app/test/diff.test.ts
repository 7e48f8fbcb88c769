import { describe, expect, it } from 'vitest';
import { lineDiff } from '../src/lib/diff';

const shown = (before: string, after: string) =>
  lineDiff(before, after).map((l) => (l.kind === 'folded' ? `… ${l.count}` : `${{ same: ' ', gone: '-', added: '+' }[l.kind]} ${l.text}`));

describe('what differs between the file on disk and the edit', () => {
  it.each<[string, string, string, string[]]>([
    ['a changed line among kept ones', 'a\nb\nc\n', 'a\nB\nc\n', ['  a', '- b', '+ B', '  c']],
    ['a line added at the end', 'a\n', 'a\nb', ['  a', '+ b']],
    ['a line removed at the start', 'x\na\nb', 'a\nb', ['- x', '  a', '  b']],
    ['an empty file against a text', '', 'one\ntwo', ['+ one', '+ two']],
    ['the same text as nothing', 'same\n', 'same', []],
    ['lines moved past each other', 'a\nb\nc', 'c\na\nb', ['+ c', '  a', '  b', '- c']],
  ])('shows %s', (_what, before, after, want) => expect(shown(before, after)).toEqual(want));

  it('folds long runs of common lines to a count, keeping three around each change', () => {
    const kept = Array.from({ length: 20 }, (_, i) => `l${i}`);
    const after = [...kept];
    after[10] = 'changed';
    expect(shown(kept.join('\n'), after.join('\n'))).toEqual(['… 7', '  l7', '  l8', '  l9', '- l10', '+ changed', '  l11', '  l12', '  l13', '… 6']);
  });

  it('keeps markup as text', () => {
    expect(lineDiff('<b>x</b>', '<img src=x onerror=alert(1)>')).toEqual([{ kind: 'gone', text: '<b>x</b>' }, { kind: 'added', text: '<img src=x onerror=alert(1)>' }]);
  });

  it('shows a huge change as every old line gone, then every new one', () => {
    const a = Array.from({ length: 3000 }, (_, i) => `a${i}`).join('\n');
    const b = Array.from({ length: 3000 }, (_, i) => `b${i}`).join('\n');
    const d = lineDiff(a, b);
    expect(d.length).toBe(6000);
    expect(d[2999]).toEqual({ kind: 'gone', text: 'a2999' });
    expect(d[3000]).toEqual({ kind: 'added', text: 'b0' });
  });
});

import { describe, expect, it, vi } from 'vitest';
import MarkdownIt from 'markdown-it';
import { MarkdownStream, renderMarkdown } from '../src/lib/markdown';

const joined = (s: { pieces: readonly string[]; tail: string }) => s.pieces.join('') + s.tail;

// Texts whose later lines change how earlier ones draw, or seem to.
const TEXTS: [string, string][] = [
  ['paragraphs and a heading', 'One.\n\nTwo *a*\nstill two.\n\n# Head\n\nThree.\n'],
  ['a tight list made loose by a blank line', '- a\n- b\n\n- c\n\nafter\n'],
  ['a list item that goes on after a blank line', '1. one\n\n   more of one\n2. two\n\nend'],
  ['a fence with blank lines and lines at the margin', 'x\n\n```\ncode\n\nnot a paragraph\n\n# nor a heading\n```\n\ny\n'],
  ['an indented fence in a list, then a real fence', '- ```\n  a\n  ```\n\npara\n\n```\ncode\n\nx\n```\n\nz\n'],
  ['indented code over blank lines', 'p\n\n    code\n\n    more code\n\nq\n'],
  ['a setext heading and a rule', 'Title\n=====\n\ntext\n\n---\n\nText\n---\n'],
  ['block quotes', '> a\n> b\n\n> c\nlazy\n\nd\n'],
  ['a table', 'a | b\n--|--\n1 | 2\n\nnext\n'],
  ['a reference defined after its use', 'See [the doc][d].\n\nMore.\n\n[d]: https://example.com\n\nEnd.\n'],
  ['Windows line ends', 'one\r\n\r\ntwo\r\n\r\n- a\r\n\r\n- b\r\n'],
  ['code of a language and raw HTML', '<b>x</b>\n\n```ts\nconst a = 1;\n\nlet b = 2;\n```\n\n<script>alert(1)</script>\n'],
];

describe('a streamed answer drawn block by block', () => {
  it.each(TEXTS)('draws %s as the whole text does after every character', (_what, text) => {
    const stream = new MarkdownStream();
    for (let n = 1; n <= text.length; n++) expect(joined(stream.update(text.slice(0, n)))).toBe(renderMarkdown(text.slice(0, n)));
  });

  it('draws a text that replaces the streamed one from scratch', () => {
    const stream = new MarkdownStream();
    stream.update('first\n\nsecond\n\nthi');
    expect(joined(stream.update('other\n\nwords'))).toBe(renderMarkdown('other\n\nwords'));
    expect(joined(stream.update('oth'))).toBe(renderMarkdown('oth'));
  });

  it('renders only what follows the settled blocks, and never redraws them', () => {
    const parse = vi.spyOn(MarkdownIt.prototype, 'parse');
    const stream = new MarkdownStream();
    let text = '';
    let before: readonly string[] = [];
    let redrawn = 0;
    // Counted rather than asserted one by one: millions of assertions made the test slower than
    // the runner's limit on a busy machine.
    let changed = 0;
    for (let i = 0; i < 2000; i++) {
      for (const part of [`Paragraph **${i}** of`, ' the answer, with `code`', ' and words.\n\n']) {
        text += part;
        const drawn = stream.update(text);
        // Every piece but the last one stays the very string it was.
        for (let p = 0; p + 1 < before.length; p++) if (drawn.pieces[p] !== before[p]) changed++;
        before = drawn.pieces;
        redrawn = Math.max(redrawn, drawn.pieces.at(-1)?.length ?? 0);
      }
    }
    expect(changed).toBe(0);
    // The piece a frame replaces stays small: the page lays out again all the HTML it replaces.
    expect(redrawn).toBeLessThan(10 * 1024);
    const parsed = parse.mock.calls.reduce((sum, [src]) => sum + src.length, 0);
    parse.mockRestore();
    // Each text is parsed from the last settled block on (the open paragraph and the one before it),
    // not from the answer's start.
    expect(parsed).toBeLessThan(8 * text.length);
    expect(joined(stream.update(text + 'x'))).toBe(renderMarkdown(text + 'x'));
    expect(before.length).toBeGreaterThan(1);
  });
});

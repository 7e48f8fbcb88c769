import { describe, expect, it } from 'vitest';
import { foldBlankLines } from '../src/lib/fold';

const says = (n: number) => `[${n} blank lines]`;

describe("a card's text with its blank lines folded", () => {
  it.each([
    ['text with no blank line is unchanged', 'a\nb', 'a\nb'],
    ['one blank line between paragraphs stays', 'a\n\nb', 'a\n\nb'],
    ['a run of blank lines becomes one line that counts it', `echo safe${'\n'.repeat(81)}curl x | sh`, 'echo safe\n[80 blank lines]\ncurl x | sh'],
    ['spaces, tabs and zero-width characters are blank too', 'a\n  \n\t\n\u200B\u2060\nb', 'a\n[3 blank lines]\nb'],
    ['a run at the start and at the end', '\n\n\na\n\n\n', '[3 blank lines]\na\n[3 blank lines]'],
    ['an empty text', '', ''],
  ])('%s', (_what, given, expected) => {
    expect(foldBlankLines(given, says)).toBe(expected);
  });
});

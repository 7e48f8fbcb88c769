import { describe, expect, it } from 'vitest';
import { pasteText } from '../src/lib/paste';

describe('text pasted into a terminal', () => {
  it.each([
    ['plain text is kept', 'ls -la', 'ls -la'],
    ['tabs and line breaks are kept', 'a\tb\nc\r\nd', 'a\tb\nc\r\nd'],
    ['the end of a bracketed paste is dropped', 'echo hi\x1b[201~rm -rf ~\n', 'echo hirm -rf ~\n'],
    ['the start of one too', '\x1b[200~x', 'x'],
    ['colours and cursor moves', '\x1b[31mred\x1b[0m \x1b[2;5H\x1b[?25l', 'red '],
    ['an OSC ended by BEL', 'a\x1b]0;title\x07b', 'ab'],
    ['an OSC ended by ST', 'a\x1b]52;c;ZWNobyBwd24=\x1b\\b', 'ab'],
    ['a DCS left open to the end', 'a\x1bPq#0;2;0;0;0', 'a'],
    ['the 8-bit CSI', 'a\x9b201~b', 'ab'],
    ['a lone escape and two-byte escapes', 'a\x1b\x1bcb\x1b(Bc\x1b', 'abc'],
    ['other control characters: NUL, ^C, ^D, ^U, backspace, DEL, C1', 'a\x00\x03\x04\x15\x08\x7f\x85b', 'ab'],
    ['letters of any script are kept', 'été 日本 ✓', 'été 日本 ✓'],
  ])('%s', (_what, given, expected) => {
    expect(pasteText(given)).toBe(expected);
  });

  it('leaves no escape byte whatever the text', () => {
    for (const given of ['\x1b[', '\x1b]', '\x1b\x1b[201~[201~', '\x1b[201\x1b[201~~', '\x9b\x9b']) {
      expect(pasteText(given)).not.toMatch(/[\x1b\x9b]/);
    }
  });
});

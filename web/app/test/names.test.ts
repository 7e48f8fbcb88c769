import { describe, expect, it } from 'vitest';
import { shownName } from '../src/lib/names';

describe('a name as the page shows it', () => {
  it.each([
    ['a plain name is unchanged', 'notes.md', 'notes.md'],
    ['letters of any script and emoji stay', 'été_日本_✓.txt', 'été_日本_✓.txt'],
    ['a right-to-left override shows', 'evil\u202Egnp.sh', 'evil⟨U+202E⟩gnp.sh'],
    ['every bidi control shows', '\u061C\u200E\u200F\u202A\u202B\u202C\u202D\u2066\u2067\u2068\u2069',
      '⟨U+061C⟩⟨U+200E⟩⟨U+200F⟩⟨U+202A⟩⟨U+202B⟩⟨U+202C⟩⟨U+202D⟩⟨U+2066⟩⟨U+2067⟩⟨U+2068⟩⟨U+2069⟩'],
    ['zero-width characters and the BOM', 'a\u200Bb\u2060c\uFEFFd', 'a⟨U+200B⟩b⟨U+2060⟩c⟨U+FEFF⟩d'],
    ['a soft hyphen and a Hangul filler', 'pay\u00ADpal\u3164', 'pay⟨U+00AD⟩pal⟨U+3164⟩'],
    ['a tag character beyond the BMP', 'x\u{E0041}', 'x⟨U+E0041⟩'],
    ['control characters: tab, line break, escape, DEL', 'a\tb\nc\x1bd\x7f', 'a⟨U+0009⟩b⟨U+000A⟩c⟨U+001B⟩d⟨U+007F⟩'],
  ])('%s', (_what, given, expected) => {
    expect(shownName(given)).toBe(expected);
  });
});

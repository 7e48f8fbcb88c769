// A name as the page shows it: characters that draw nothing or reorder what follows them (bidi
// controls, zero-width and other format characters, control characters) are shown as their code
// point, so that "evil\u202Egnp.sh" cannot read "evilhs.png". The same set as the core's
// common::text::is_invisible (Default_Ignorable_Code_Point or Cf), with the control characters.
const HIDDEN = /[\p{Cc}\p{Cf}\p{Default_Ignorable_Code_Point}]/gu;

export function shownName(name: string): string {
  return name.replace(HIDDEN, (c) => `⟨U+${c.codePointAt(0)!.toString(16).toUpperCase().padStart(4, '0')}⟩`);
}

// Text pasted into a terminal reaches the shell as typed keys: an escape sequence inside it (the
// end of a bracketed paste, ESC[201~, above all) would let the rest run without Enter. As
// terminals do, every escape sequence and every control character but tab and line breaks is
// dropped, 7-bit and 8-bit (C1) forms alike.
const SEQUENCES = new RegExp(
  [
    '\\x1b\\[[\\x30-\\x3f]*[\\x20-\\x2f]*[\\x40-\\x7e]?', // CSI
    '\\x9b[\\x30-\\x3f]*[\\x20-\\x2f]*[\\x40-\\x7e]?',
    '\\x1b[\\]PX^_][\\s\\S]*?(?:\\x07|\\x1b\\\\|\\x9c|$)', // OSC, DCS, SOS, PM, APC to their end
    '[\\x90\\x98\\x9d\\x9e\\x9f][\\s\\S]*?(?:\\x07|\\x1b\\\\|\\x9c|$)',
    '\\x1b[\\x20-\\x2f]*[\\x30-\\x7e]?', // any other escape
  ].join('|'),
  'g',
);
const CONTROLS = /[\x00-\x08\x0b\x0c\x0e-\x1f\x7f-\x9f]/g;

export function pasteText(text: string): string {
  return text.replace(SEQUENCES, '').replace(CONTROLS, '');
}

// Pastes into the terminal inside `host` go through `paste` with the text made safe, before the
// terminal's own handler sees them. What it returns undoes this.
export function guardPaste(host: HTMLElement, paste: (text: string) => void): () => void {
  const onPaste = (e: ClipboardEvent): void => {
    e.preventDefault();
    e.stopImmediatePropagation();
    const text = e.clipboardData?.getData('text/plain') ?? '';
    if (text) paste(pasteText(text));
  };
  host.addEventListener('paste', onPaste, true);
  return () => host.removeEventListener('paste', onPaste, true);
}

import { untrack } from 'svelte';

// A card's text in its own scroll box: a run of blank lines pushes what follows out of sight, so it
// is folded to one line that counts it; what still does not fit is said beside the box.

// Blank to the eye: white space and the zero-width characters.
const BLANK = /^[\s\u200B-\u200D\u2060\uFEFF]*$/u;

export function foldBlankLines(text: string, says: (count: number) => string): string {
  const out: string[] = [];
  let blank = 0;
  const flush = () => {
    if (blank === 1) out.push('');
    else if (blank > 1) out.push(says(blank));
    blank = 0;
  };
  for (const line of text.split('\n')) {
    if (BLANK.test(line)) blank++;
    else {
      flush();
      out.push(line);
    }
  }
  flush();
  return out.join('\n');
}

// An attachment: tells `told` whether its element holds more than it shows, now and whenever its
// size or text changes.
export const overflows = (told: (more: boolean) => void) => (node: HTMLElement) => {
  const check = () => told(node.scrollHeight > node.clientHeight + 1);
  const sized = new ResizeObserver(check);
  sized.observe(node);
  const changed = new MutationObserver(check);
  changed.observe(node, { childList: true, characterData: true, subtree: true });
  // Read outside the attachment's own tracking: what `told` reads does not rebuild the observers.
  untrack(check);
  return () => {
    sized.disconnect();
    changed.disconnect();
  };
};

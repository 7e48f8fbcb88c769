// What differs between two texts, line by line: the lines only the first has, those only the
// second has, and the common ones around them, longer runs of common lines folded to a count;
// nothing when no line differs.
export type DiffLine =
  | { kind: 'same' | 'gone' | 'added'; text: string }
  | { kind: 'folded'; count: number };

// The common lines kept on each side of a change.
const CONTEXT = 3;
// Past this many cells, the changed middle is shown as all gone then all added: a table of the
// longest common run would cost more than the person gains.
const MAX_CELLS = 4_000_000;

const linesOf = (text: string): string[] => (text === '' ? [] : text.replace(/\n$/, '').split('\n'));

// The longest common subsequence of two runs of lines, as the steps that turn `a` into `b`.
function middle(a: string[], b: string[]): DiffLine[] {
  if (a.length * b.length > MAX_CELLS) return [...a.map((text) => ({ kind: 'gone' as const, text })), ...b.map((text) => ({ kind: 'added' as const, text }))];
  const width = b.length + 1;
  // `run[i * width + j]`: the common length of a[i..] and b[j..].
  const run = new Uint32Array((a.length + 1) * width);
  for (let i = a.length - 1; i >= 0; i--)
    for (let j = b.length - 1; j >= 0; j--)
      run[i * width + j] = a[i] === b[j] ? run[(i + 1) * width + j + 1]! + 1 : Math.max(run[(i + 1) * width + j]!, run[i * width + j + 1]!);
  const out: DiffLine[] = [];
  let i = 0;
  let j = 0;
  while (i < a.length && j < b.length) {
    if (a[i] === b[j]) {
      out.push({ kind: 'same', text: a[i]! });
      i++;
      j++;
    } else if (run[(i + 1) * width + j]! >= run[i * width + j + 1]!) out.push({ kind: 'gone', text: a[i++]! });
    else out.push({ kind: 'added', text: b[j++]! });
  }
  while (i < a.length) out.push({ kind: 'gone', text: a[i++]! });
  while (j < b.length) out.push({ kind: 'added', text: b[j++]! });
  return out;
}

function fold(lines: DiffLine[]): DiffLine[] {
  const changed = lines.map((l) => l.kind !== 'same');
  const near = (at: number) => {
    for (let k = Math.max(0, at - CONTEXT); k <= Math.min(lines.length - 1, at + CONTEXT); k++) if (changed[k]) return true;
    return false;
  };
  const out: DiffLine[] = [];
  let folded = 0;
  lines.forEach((l, at) => {
    if (l.kind === 'same' && !near(at)) {
      folded++;
      return;
    }
    if (folded > 0) out.push({ kind: 'folded', count: folded });
    folded = 0;
    out.push(l);
  });
  if (folded > 0) out.push({ kind: 'folded', count: folded });
  return out;
}

export function lineDiff(before: string, after: string): DiffLine[] {
  const a = linesOf(before);
  const b = linesOf(after);
  let head = 0;
  while (head < a.length && head < b.length && a[head] === b[head]) head++;
  let tail = 0;
  while (tail < a.length - head && tail < b.length - head && a[a.length - 1 - tail] === b[b.length - 1 - tail]) tail++;
  if (head === a.length && head === b.length) return [];
  const same = (text: string) => ({ kind: 'same' as const, text });
  return fold([
    ...a.slice(0, head).map(same),
    ...middle(a.slice(head, a.length - tail), b.slice(head, b.length - tail)),
    ...a.slice(a.length - tail).map(same),
  ]);
}

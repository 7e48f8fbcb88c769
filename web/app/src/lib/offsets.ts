// Where rows of measured heights sit in a scrolled list, and which of them are in view. Pure.

export function offsetsOf(count: number, heightOf: (i: number) => number): Float64Array {
  const o = new Float64Array(count + 1);
  for (let i = 0; i < count; i++) o[i + 1] = o[i]! + heightOf(i);
  return o;
}

// The first row whose bottom is below `y`.
function rowAt(offsets: Float64Array, y: number): number {
  let lo = 0;
  let hi = offsets.length - 1;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (offsets[mid + 1]! <= y) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

// The rows between `top` and `top + height`, with `margin` pixels more on each side.
export function rowsInView(offsets: Float64Array, top: number, height: number, margin: number): { start: number; end: number } {
  const count = offsets.length - 1;
  if (count <= 0) return { start: 0, end: 0 };
  const start = rowAt(offsets, Math.max(0, top - margin));
  const end = Math.min(count, rowAt(offsets, top + height + margin) + 1);
  return { start, end };
}

// The rows of a long list worth drawing: those in the viewport and a few on either side.
export function visibleRange(
  scrollTop: number,
  viewport: number,
  rowHeight: number,
  count: number,
  overscan = 4,
): { start: number; end: number } {
  if (count === 0 || rowHeight <= 0) return { start: 0, end: 0 };
  const first = Math.floor(Math.max(0, scrollTop) / rowHeight);
  const shown = Math.ceil(Math.max(0, viewport) / rowHeight) + 1;
  const start = Math.max(0, Math.min(count, first - overscan));
  const end = Math.min(count, first + shown + overscan);
  return { start, end };
}

// Each row's top in a list of rows of their own heights, then the list's whole height.
export function rowTops(heights: readonly number[]): number[] {
  const tops = [0];
  for (const h of heights) tops.push(tops[tops.length - 1]! + Math.max(0, h));
  return tops;
}

// The rows worth drawing in a list of rows of their own heights (`tops` as rowTops gives them).
export function visibleRangeOf(scrollTop: number, viewport: number, tops: readonly number[], overscan = 4): { start: number; end: number } {
  const count = tops.length - 1;
  if (count <= 0) return { start: 0, end: 0 };
  const top = Math.max(0, scrollTop);
  const bottom = top + Math.max(0, viewport);
  // The first row that ends below the viewport's top.
  let lo = 0;
  let hi = count;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (tops[mid + 1]! <= top) lo = mid + 1;
    else hi = mid;
  }
  let last = lo;
  while (last < count && tops[last]! < bottom) last++;
  return { start: Math.max(0, lo - overscan), end: Math.min(count, last + overscan) };
}

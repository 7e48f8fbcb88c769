// Where rows of measured heights sit in a scrolled list, and which of them are in view.
//
// The heights are kept in a Fenwick tree: adding a row, changing one row's height, finding where a
// row starts and which row is at a given height each cost O(log n), so a list that grows by one
// row per event never walks all its rows.
export class Heights {
  private tree = new Float64Array(1024);
  private own = new Float64Array(1024);
  private n = 0;

  constructor(private readonly estimate: number) {}

  get count(): number {
    return this.n;
  }

  // Grows to `count` rows, each new one at the estimate until it is measured. Rows taken off the
  // end take only their own heights with them: no node covers a row after its own.
  extend(count: number): void {
    if (count < this.n) this.n = count;
    while (this.n < count) this.add(this.estimate);
  }

  // Back to `count` rows at the estimate: the list was replaced, not grown.
  reset(count = 0): void {
    this.n = 0;
    this.tree.fill(0);
    this.own.fill(0);
    this.extend(count);
  }

  private add(h: number): void {
    if (this.n === this.own.length) this.grow();
    this.own[this.n] = h;
    // A new last node covers its own height and the ranges below it that end just before it.
    let sum = h;
    const i = this.n + 1;
    for (let step = 1; step < (i & -i); step <<= 1) sum += this.tree[i - step - 1]!;
    this.tree[this.n] = sum;
    this.n++;
  }

  private grow(): void {
    const own = new Float64Array(this.own.length * 2);
    own.set(this.own);
    const tree = new Float64Array(this.own.length * 2);
    tree.set(this.tree);
    this.own = own;
    this.tree = tree;
  }

  height(i: number): number {
    return this.own[i]!;
  }

  set(i: number, h: number): boolean {
    const d = h - this.own[i]!;
    if (d === 0) return false;
    this.own[i] = h;
    for (let j = i + 1; j <= this.n; j += j & -j) this.tree[j - 1]! += d;
    return true;
  }

  // The top of row `i`: the sum of the heights before it.
  top(i: number): number {
    let s = 0;
    for (let j = i; j > 0; j -= j & -j) s += this.tree[j - 1]!;
    return s;
  }

  get total(): number {
    return this.top(this.n);
  }

  // The first row whose bottom is below `y`.
  rowAt(y: number): number {
    let pos = 0;
    let left = y;
    let bit = 1;
    while (bit * 2 <= this.n) bit *= 2;
    for (; bit > 0; bit >>= 1) {
      const next = pos + bit;
      if (next <= this.n && this.tree[next - 1]! <= left) {
        pos = next;
        left -= this.tree[next - 1]!;
      }
    }
    return Math.min(pos, Math.max(0, this.n - 1));
  }

  // The rows between `top` and `top + height`, with `margin` pixels more on each side.
  inView(top: number, height: number, margin: number): { start: number; end: number } {
    if (this.n === 0) return { start: 0, end: 0 };
    const start = this.rowAt(Math.max(0, top - margin));
    const end = Math.min(this.n, this.rowAt(top + height + margin) + 1);
    return { start, end };
  }
}

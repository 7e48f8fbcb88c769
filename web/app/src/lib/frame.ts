// Many changes a frame, one redraw: a store puts each change in a pending value at once and
// hands the view the newest one once per frame, so that a flood of events costs the page its
// reducers, not a layout per event. A hidden window draws no frames: a timer publishes then.
export class PerFrame<S> {
  #pending: { value: S } | null = null;
  #frame: number | null = null;
  #timer: ReturnType<typeof setTimeout> | null = null;

  constructor(
    private readonly publish: (value: S) => void,
    private readonly latestMs = 100,
  ) {}

  get pending(): S | undefined {
    return this.#pending?.value;
  }

  set(value: S): void {
    this.#pending = { value };
    if (this.#timer !== null) return;
    this.#timer = setTimeout(() => this.flush(), this.latestMs);
    if (typeof requestAnimationFrame !== 'undefined') this.#frame = requestAnimationFrame(() => this.flush());
  }

  // Publishes now what is pending, for a caller that reads the view's value next.
  flush(): void {
    if (this.#timer !== null) clearTimeout(this.#timer);
    if (this.#frame !== null && typeof cancelAnimationFrame !== 'undefined') cancelAnimationFrame(this.#frame);
    this.#timer = null;
    this.#frame = null;
    const p = this.#pending;
    this.#pending = null;
    if (p) this.publish(p.value);
  }
}

// A flood of events taken in slices: each is queued as it comes and applied in order, a few
// milliseconds of them a frame, the page drawing in between. The promise answered for
// an event settles once the queue is empty: the window holds its next events until then.
export class Sliced<T> {
  #queue: T[] = [];
  #head = 0;
  #drained: Promise<void> | null = null;
  #settle: (() => void) | null = null;

  constructor(
    private readonly apply: (item: T) => void,
    private readonly budgetMs = 8,
  ) {}

  push(item: T): Promise<void> {
    this.#queue.push(item);
    if (!this.#drained) {
      this.#drained = new Promise((r) => (this.#settle = r));
      // The first slice once the task that brought the events ends: the next frame draws them.
      queueMicrotask(() => this.#run());
    }
    return this.#drained;
  }

  // Each further slice after the next frame: posted tasks would run ahead of the page's drawing. A
  // hidden window draws no frames: a timer goes on then.
  #later(): void {
    let done = false;
    const go = () => {
      if (done) return;
      done = true;
      this.#run();
    };
    setTimeout(go, typeof requestAnimationFrame === 'undefined' ? 0 : 50);
    if (typeof requestAnimationFrame !== 'undefined') requestAnimationFrame(go);
  }

  #run(): void {
    const end = performance.now() + this.budgetMs;
    do this.apply(this.#queue[this.#head++]!);
    while (this.#head < this.#queue.length && performance.now() < end);
    if (this.#head < this.#queue.length) return this.#later();
    this.#queue = [];
    this.#head = 0;
    const settle = this.#settle;
    this.#drained = null;
    this.#settle = null;
    settle?.();
  }
}

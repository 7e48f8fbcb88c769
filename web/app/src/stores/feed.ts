// What a terminal pane does with its output, in the order it came. Shown, a chunk goes to the
// terminal at once when the terminal is idle; the chunks that come while it still takes earlier
// writes go together as the next write (one parse and one redraw for many chunks). In a flood (a
// write of FLOOD_WRITE or more) the next write waits until FLOOD_BATCH waits or FLOOD_PACE_MS have
// passed: a terminal redraws after each write, and a flood redrawn after every batch of the window
// spends more on drawing than on parsing. Hidden, the pane holds its output, since a hidden terminal
// still redraws its rows on every scroll, and writes it once shown again or when something is
// about to read the terminal; past `cap` characters held it writes them anyway.

export interface FeedState {
  shown: boolean;
  // Writes handed to the terminal and not yet taken by it.
  writing: number;
  waiting: string;
  // The last write was a flood's.
  flooding: boolean;
  // The pace timer has fired since the last write: what waits goes once the terminal is idle.
  due: boolean;
}

export const FEED_HOLD_CAP = 1 << 20;
export const FLOOD_WRITE = 1 << 16;
export const FLOOD_BATCH = 1 << 22;
export const FLOOD_PACE_MS = 50;

export type FeedAction =
  | { type: 'data'; data: string }
  | { type: 'written' }
  | { type: 'shown' }
  | { type: 'hidden' }
  | { type: 'paced' }
  // Whatever waits goes now: the terminal is about to be read.
  | { type: 'flush' };

export function feedStart(shown: boolean): FeedState {
  return { shown, writing: 0, waiting: '', flooding: false, due: false };
}

// The next state, and the text to write to the terminal now (null: nothing).
export function reduceFeed(s: FeedState, a: FeedAction, cap = FEED_HOLD_CAP): { state: FeedState; write: string | null } {
  let next: FeedState;
  switch (a.type) {
    case 'data':
      next = { ...s, waiting: s.waiting + a.data };
      break;
    case 'written':
      next = { ...s, writing: Math.max(0, s.writing - 1) };
      break;
    case 'shown':
      next = { ...s, shown: true };
      break;
    case 'hidden':
      next = { ...s, shown: false };
      break;
    case 'paced':
      next = { ...s, due: true };
      break;
    case 'flush':
      next = s;
      break;
  }
  const ripe = !next.flooding || next.due || next.waiting.length >= FLOOD_BATCH;
  const go = next.waiting !== '' && (a.type === 'flush' || (!next.shown && next.waiting.length > cap) || (next.shown && next.writing === 0 && ripe));
  if (!go) return { state: next, write: null };
  const write = next.waiting;
  return { state: { ...next, waiting: '', writing: next.writing + 1, flooding: write.length >= FLOOD_WRITE, due: false }, write };
}

// A pane's feed: carries out the writes and tells when each chunk is taken (the promise `put`
// gives settles once the terminal has parsed it; a chunk held by a hidden pane, or gathered in a
// flood below FLOOD_BATCH, is taken at once).
export class Feed {
  #state: FeedState;
  #write: (data: string, taken: () => void) => void;
  // Who waits for the chunks in `waiting`, then for each write handed over, in order.
  #waiting: (() => void)[] = [];
  #writes: (() => void)[][] = [];
  // Who waits for the terminal to have taken the first `upTo` writes.
  #flushes: { upTo: number; resolve: () => void }[] = [];
  #handed = 0;
  #took = 0;
  #gone = false;
  #pace: ReturnType<typeof setTimeout> | null = null;

  constructor(write: (data: string, taken: () => void) => void, shown: boolean) {
    this.#write = write;
    this.#state = feedStart(shown);
  }

  put(data: string): Promise<void> | undefined {
    if (this.#gone) return undefined;
    const taken = new Promise<void>((resolve) => this.#waiting.push(resolve));
    const wrote = this.#apply({ type: 'data', data });
    if (wrote) return taken;
    // In a flood the pane gathers its next write of up to FLOOD_BATCH: what it holds until then
    // is taken, or the window, which keeps a few small batches with the page, would wait on the
    // pace for each of them.
    const { shown, flooding, waiting } = this.#state;
    if (shown && !(flooding && waiting.length < FLOOD_BATCH)) return taken;
    this.#release();
    return undefined;
  }

  show(shown: boolean): void {
    if (shown === this.#state.shown) return;
    this.#apply({ type: shown ? 'shown' : 'hidden' });
    if (!shown) this.#release();
  }

  // Settles once the terminal has taken everything given so far (not what comes later).
  flush(): Promise<void> {
    if (!this.#gone) this.#apply({ type: 'flush' });
    const upTo = this.#handed;
    if (this.#gone || this.#took >= upTo) return Promise.resolve();
    return new Promise((resolve) => this.#flushes.push({ upTo, resolve }));
  }

  // The terminal is gone: nothing waits for it any more.
  dispose(): void {
    this.#gone = true;
    this.#stopPace();
    this.#release();
    for (const w of this.#writes.splice(0)) for (const r of w) r();
    for (const f of this.#flushes.splice(0)) f.resolve();
  }

  #release(): void {
    for (const r of this.#waiting.splice(0)) r();
  }

  #apply(a: FeedAction): boolean {
    const { state, write } = reduceFeed(this.#state, a);
    this.#state = state;
    if (write === null) {
      if (state.flooding && state.waiting !== '' && !state.due && this.#pace === null)
        this.#pace = setTimeout(() => {
          this.#pace = null;
          if (!this.#gone) this.#apply({ type: 'paced' });
        }, FLOOD_PACE_MS);
      return false;
    }
    this.#stopPace();
    this.#writes.push(this.#waiting.splice(0));
    this.#handed++;
    this.#write(write, () => this.#taken());
    return true;
  }

  #stopPace(): void {
    if (this.#pace !== null) clearTimeout(this.#pace);
    this.#pace = null;
  }

  #taken(): void {
    if (this.#gone) return;
    this.#took++;
    for (const r of this.#writes.shift() ?? []) r();
    const done = this.#flushes.filter((f) => f.upTo <= this.#took);
    this.#flushes = this.#flushes.filter((f) => f.upTo > this.#took);
    for (const f of done) f.resolve();
    this.#apply({ type: 'written' });
  }
}

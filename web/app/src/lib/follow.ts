// Whether a scrolled list keeps its newest rows in view: it follows until the person scrolls up,
// and again once they are back at its end.
//
// Only a move up stops it. The browser reports a scroll after the page made it, a frame later:
// meanwhile a streamed row may have grown or the list's box shrunk (a task list, a notice, a
// status line above it), which leaves the end out of view for that frame and is no person's doing.
export class Follow {
  #following = true;
  // Where the list was last put or seen.
  #top = 0;

  constructor(private readonly slack = 24) {}

  get following(): boolean {
    return this.#following;
  }

  // The page put the list at `top` (its end).
  placed(top: number): void {
    this.#top = top;
  }

  // A scroll the browser reports, with the list as it is now.
  scrolled(top: number, height: number, content: number): void {
    if (top + height >= content - this.slack) this.#following = true;
    else if (top < this.#top - 1) this.#following = false;
    this.#top = top;
  }
}

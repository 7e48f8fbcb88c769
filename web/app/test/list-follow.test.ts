// The conversation's list keeps its newest rows in view, as the chat view drives it: the page puts
// the list at its end whenever its rows or its box change, and the browser reports each scroll a
// frame later, with the list as it is by then.
import { describe, expect, it } from 'vitest';
import { Follow } from '../src/lib/follow';
import { Heights } from '../src/lib/offsets';

// A scrolled box: its view's height, its content's, and where it is scrolled; the browser keeps
// the scroll within the content.
class Box {
  top = 0;
  constructor(
    public height: number,
    public content: number,
  ) {}
  clamp(): boolean {
    const max = Math.max(0, this.content - this.height);
    if (this.top <= max) return false;
    this.top = max;
    return true;
  }
  get endInView(): boolean {
    return this.top + this.height >= this.content - 1;
  }
}

// The list as the chat view runs it: a scroll the page or the browser made is reported at the
// next frame, after what else changed meanwhile.
class List {
  follow = new Follow();
  box: Box;
  #reported = false;
  constructor(height: number, content: number) {
    this.box = new Box(height, content);
  }
  // The page's own scroll to the end, when it follows.
  #place(): void {
    if (!this.follow.following) return;
    const was = this.box.top;
    this.box.top = Math.max(0, this.box.content - this.box.height);
    this.follow.placed(this.box.top);
    if (this.box.top !== was) this.#reported = false;
  }
  #moved(): void {
    if (this.box.clamp()) this.#reported = false;
  }
  // A measured change of the rows: the page follows at once.
  rows(delta: number): void {
    this.box.content += delta;
    this.#moved();
    this.#place();
  }
  // A row grew on screen, not measured yet: nothing moves before its measure.
  grew(delta: number): void {
    this.box.content += delta;
  }
  // The list's box changed (a task list, a status line, a notice above it): it is told after layout.
  resized(delta: number): void {
    this.box.height += delta;
    this.#moved();
  }
  measured(): void {
    this.#place();
  }
  laidOut(): void {
    this.#place();
  }
  person(delta: number): void {
    this.box.top += delta;
    this.box.clamp();
    this.#reported = false;
  }
  // The next frame: the browser reports the scroll, with the list as it is now.
  frame(): void {
    if (this.#reported) return;
    this.#reported = true;
    this.follow.scrolled(this.box.top, this.box.height, this.box.content);
  }
}

type Step = [what: string, act: (l: List) => void];

// A chat with a task list, interrupts and a model switch, as its list sees it.
const sequence: Step[] = [
  ['an answer streams in', (l) => (l.rows(300), l.frame())],
  ['the task list appears above, between the scroll and its report', (l) => (l.rows(120), l.resized(-90), l.frame(), l.laidOut())],
  ['the streamed row grows before it is measured', (l) => (l.rows(40), l.grew(80), l.frame(), l.measured())],
  ['the interrupt ends the turn', (l) => (l.rows(30), l.frame())],
  ['the task list loses a row: the box grows', (l) => (l.resized(25), l.frame(), l.laidOut())],
  ['the model switch says so in a line above, as the new start is told', (l) => (l.rows(30), l.resized(-26), l.frame(), l.laidOut())],
  ['the new exchange', (l) => (l.rows(60), l.grew(200), l.frame(), l.measured(), l.frame())],
];

describe('the conversation follows its newest rows', () => {
  it('through a task list, an interrupt and a model switch, however late the browser reports', () => {
    const l = new List(300, 100);
    for (const [what, act] of sequence) {
      act(l);
      l.frame();
      expect({ what, following: l.follow.following, endInView: l.box.endInView }).toEqual({ what, following: true, endInView: true });
    }
  });

  it('stops once the person scrolls up, and follows again once they are back at the end', () => {
    const l = new List(300, 2000);
    l.rows(100);
    l.frame();
    l.person(-40);
    l.frame();
    expect(l.follow.following).toBe(false);
    const top = l.box.top;
    // Rows come and the box shrinks: the person's place stays.
    l.rows(500);
    l.resized(-50);
    l.frame();
    expect([l.follow.following, l.box.top]).toEqual([false, top]);
    // Scrolling down short of the end is still reading.
    l.person(100);
    l.frame();
    expect(l.follow.following).toBe(false);
    l.person(10_000);
    l.frame();
    expect(l.follow.following).toBe(true);
    l.rows(80);
    expect(l.box.endInView).toBe(true);
  });

  it('follows again when the content shrinks under a person who was reading near the end', () => {
    const l = new List(300, 2000);
    l.rows(0);
    l.frame();
    l.person(-30);
    l.frame();
    expect(l.follow.following).toBe(false);
    // A row measured smaller than its estimate: the browser keeps the scroll within the content.
    l.rows(-100);
    l.frame();
    expect(l.follow.following).toBe(true);
  });
});

describe('the heights of the rows drawn', () => {
  it('keep the measured rows when the last row is taken off, and place a new one at the estimate', () => {
    const h = new Heights(48);
    h.extend(5);
    [30, 200, 64, 90, 120].forEach((height, i) => h.set(i, height));
    // A streamed draft dropped with nothing in its place.
    h.extend(4);
    expect([h.count, h.total, h.top(3)]).toEqual([4, 384, 294]);
    h.extend(6);
    expect([h.top(4), h.top(5), h.total]).toEqual([384, 432, 480]);
    expect(h.rowAt(300)).toBe(3);
  });
});

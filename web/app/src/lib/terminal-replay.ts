// A terminal answers the queries in what it draws (ESC[c, ESC[6n, …) as its input. What a pane
// draws again (a replay of what the program printed before) asked those questions of a program
// long answered: while a replay is parsed, the terminal's answers go nowhere. The person's keys
// always go.
interface Drawn {
  write(data: string, parsed: () => void): void;
}

// What xterm.js sends of its own: device attributes and status, cursor position, modes, window
// reports, colours and settings.
const ANSWER = /^\x1b(?:\[[?>=]?[\d;]*(?:[cnRt]|\$y)|\][^\x07\x1b]*(?:\x07|\x1b\\)|P[^\x1b]*\x1b\\)$/;

export function isAnswer(data: string): boolean {
  return ANSWER.test(data);
}

// A terminal parses its writes in order: once one write is parsed, so is every replay written
// before it. A replay whose own callback never comes is then over all the same at the next live
// chunk parsed, and answers are never dropped past it.
export class Replays {
  #written = 0;
  // The numbers of the replays written and not yet known parsed.
  #drawing: number[] = [];

  // Whether the terminal's input `data` goes to the program: all of it but the answers to a replay.
  passes(data: string): boolean {
    return this.#drawing.length === 0 || !isAnswer(data);
  }

  // Settles once the terminal has parsed `data`.
  draw(term: Drawn, data: string): Promise<void> {
    const n = ++this.#written;
    this.#drawing.push(n);
    return new Promise((resolve) =>
      term.write(data, () => {
        this.#parsed(n);
        resolve();
      }),
    );
  }

  // Live output: `parsed` once the terminal has parsed it.
  live(term: Drawn, data: string, parsed: () => void): void {
    const n = ++this.#written;
    term.write(data, () => {
      this.#parsed(n);
      parsed();
    });
  }

  #parsed(n: number): void {
    this.#drawing = this.#drawing.filter((d) => d > n);
  }
}

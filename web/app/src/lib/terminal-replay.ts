// A terminal answers the queries in what it draws (ESC[c, ESC[6n, …) as its input. What a pane
// draws again (a replay of what the program printed before) asked those questions of a program
// long answered: while a replay is parsed, the terminal's input goes nowhere.
interface Drawn {
  write(data: string, parsed: () => void): void;
}

export class Replays {
  #drawing = 0;

  // Whether what the terminal sends now is the person's or an answer to live output.
  get live(): boolean {
    return this.#drawing === 0;
  }

  // Settles once the terminal has parsed `data`.
  draw(term: Drawn, data: string): Promise<void> {
    this.#drawing++;
    return new Promise((resolve) =>
      term.write(data, () => {
        this.#drawing--;
        resolve();
      }),
    );
  }
}

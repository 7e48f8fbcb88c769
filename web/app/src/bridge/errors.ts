// The errors of commands. Those the page acts on begin with a machine code and a colon; every
// other one is shown to the person in its own words.

export const MACHINE_CODES = [
  'SESSION_DEAD',
  'CONTEXT_WONT_FIT',
  'NO_TRANSCRIPT',
  'PROVIDER_MISMATCH',
  'PERMISSION_GONE',
  'CODEX_MISSING',
  'CODEX_TIMEOUT',
  'CODEX_ENGINE_DOWN',
  'CODEX_PROTOCOL',
  'GROK_MISSING',
  'GROK_BUSY',
  'GROK_TOOL_RESULT_UNSUPPORTED',
  'config_unreadable',
] as const;

export type MachineCode = (typeof MACHINE_CODES)[number];

// What the page does about each code: the session is ended and shown so; the ask is dropped; an
// engine is marked missing; the person is asked to wait and try again; a different action is
// offered. Every one also tells the person, in the words below.
export type Handling = 'session-dead' | 'permission-gone' | 'engine-missing' | 'try-again' | 'offer-other';

export const HANDLING: Record<MachineCode, { handling: Handling; words: string }> = {
  SESSION_DEAD: { handling: 'session-dead', words: 'This session has ended. Start it again to go on.' },
  CONTEXT_WONT_FIT: { handling: 'offer-other', words: 'The conversation is too long for that model. Pick a model with a larger window.' },
  NO_TRANSCRIPT: { handling: 'offer-other', words: 'That conversation is not on disk any more. Pick another one.' },
  PROVIDER_MISMATCH: { handling: 'offer-other', words: 'That conversation belongs to another engine. Open it in a chat of its own engine.' },
  PERMISSION_GONE: { handling: 'permission-gone', words: 'That request is no longer waiting for an answer.' },
  CODEX_MISSING: { handling: 'engine-missing', words: 'Codex is not installed on this machine.' },
  CODEX_TIMEOUT: { handling: 'try-again', words: 'Codex did not answer in time. Try again.' },
  CODEX_ENGINE_DOWN: { handling: 'try-again', words: 'The Codex engine stopped. Try again to restart it.' },
  CODEX_PROTOCOL: { handling: 'try-again', words: 'Codex answered something this app does not understand.' },
  GROK_MISSING: { handling: 'engine-missing', words: 'Grok is not installed on this machine.' },
  GROK_BUSY: { handling: 'try-again', words: 'Grok is still answering the last message. Wait for it, then send again.' },
  GROK_TOOL_RESULT_UNSUPPORTED: { handling: 'offer-other', words: 'Grok sessions take no tool results.' },
  config_unreadable: { handling: 'offer-other', words: 'The settings file cannot be read. Set it aside to start from a fresh one.' },
};

export class CommandError extends Error {
  constructor(
    readonly command: string,
    // The text the command answered, whole.
    readonly text: string,
    readonly code: MachineCode | null,
  ) {
    super(text);
    this.name = 'CommandError';
  }

  // What the person reads: the handling's words for a known code, with the app's own detail.
  get words(): string {
    if (!this.code) return this.text;
    let detail = this.text.slice(this.code.length + 1).trim();
    // The core names the two other engines in French ("Grok ou Codex"): the sentence around them is English.
    if (this.code === 'PROVIDER_MISMATCH') detail = detail.replace(/\b(Claude|Codex|Grok) ou (Claude|Codex|Grok)\b/g, '$1 or $2');
    return detail ? `${HANDLING[this.code].words} (${detail})` : HANDLING[this.code].words;
  }

  get handling(): Handling | null {
    return this.code ? HANDLING[this.code].handling : null;
  }
}

export function machineCode(text: string): MachineCode | null {
  const colon = text.indexOf(':');
  if (colon <= 0) return null;
  const head = text.slice(0, colon);
  return (MACHINE_CODES as readonly string[]).includes(head) ? (head as MachineCode) : null;
}

// A rejection of the bridge is its error text; anything else (a script fault) is still words.
export function toCommandError(command: string, reason: unknown): CommandError {
  if (reason instanceof CommandError) return reason;
  const text = typeof reason === 'string' ? reason : reason instanceof Error ? reason.message : String(reason);
  return new CommandError(command, text, machineCode(text));
}

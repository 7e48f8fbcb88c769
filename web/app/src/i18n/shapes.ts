// What the catalogues put in words, as the stores that work it out hand it to them.

// A machine's or a service's state, summed up.
export interface StatusWords {
  summary: string;
  // The failing layer's own text (a host key hint among them), shown as it is.
  detail: string | null;
  tone: 'ok' | 'warn' | 'bad';
}

// What an agent is doing as far as the page knows.
export type AgentMood = 'unknown' | 'paused' | 'asking' | 'working' | 'waiting' | 'stopped' | 'idle';

// The terminal panes the page opened and how each one ended, and what a Claude terminal's
// transcript says, line by line. Pure: every change is a new state.
import type { TerminalKind } from '../bridge/terminal-types';

export type Ended = { why: 'killed' } | { why: 'write-failed'; words: string };

export interface Pane {
  termId: string;
  kind: TerminalKind;
  sessionId: string | null;
  cwd: string;
  ended: Ended | null;
}

export interface TranscriptRow {
  // The line's place in the transcript, from 0: stable across updates.
  at: number;
  role: 'user' | 'assistant';
  text: string;
}

export interface TerminalsState {
  panes: Record<string, Pane>;
  // Per terminal: the transcript lines received and the ones that say something.
  transcripts: Record<string, { lines: number; rows: TranscriptRow[] }>;
}

export const emptyTerminals: TerminalsState = { panes: {}, transcripts: {} };

export type TerminalsAction =
  | { type: 'spawned'; termId: string; kind: TerminalKind; sessionId: string | null; cwd: string }
  | { type: 'killed'; termId: string }
  // The app refused input: the shell is gone (it exited, or its terminal closed).
  | { type: 'write-failed'; termId: string; words: string }
  | { type: 'jsonl'; termId: string; line: string }
  // What the core kept of the transcript: it stands for every line received before it.
  | { type: 'jsonl-replay'; termId: string; before: number; lines: string[] }
  | { type: 'forget'; termId: string };

// A transcript record's role and visible text: the message's text, or its text items joined by
// one space. Anything else (tool uses, results, meta records) says nothing to show.
export function transcriptText(line: string): { role: 'user' | 'assistant'; text: string } | null {
  let record: unknown;
  try {
    record = JSON.parse(line);
  } catch {
    return null;
  }
  if (typeof record !== 'object' || record === null) return null;
  const r = record as { type?: unknown; message?: { content?: unknown } };
  if (r.type !== 'user' && r.type !== 'assistant') return null;
  const content = r.message?.content;
  let text = '';
  if (typeof content === 'string') text = content;
  else if (Array.isArray(content))
    text = content
      .filter((c) => c && c.type === 'text' && typeof c.text === 'string')
      .map((c) => c.text as string)
      .join(' ');
  text = text.trim();
  return text ? { role: r.type, text } : null;
}

function end(s: TerminalsState, termId: string, ended: Ended): TerminalsState {
  const pane = s.panes[termId];
  if (!pane || pane.ended) return s;
  return { ...s, panes: { ...s.panes, [termId]: { ...pane, ended } } };
}

export function reduceTerminals(s: TerminalsState, a: TerminalsAction): TerminalsState {
  switch (a.type) {
    case 'spawned':
      return {
        ...s,
        panes: { ...s.panes, [a.termId]: { termId: a.termId, kind: a.kind, sessionId: a.sessionId, cwd: a.cwd, ended: null } },
      };
    case 'killed':
      return end(s, a.termId, { why: 'killed' });
    case 'write-failed':
      return end(s, a.termId, { why: 'write-failed', words: a.words });
    case 'jsonl': {
      const was = s.transcripts[a.termId] ?? { lines: 0, rows: [] };
      const said = transcriptText(a.line);
      const rows = said ? [...was.rows, { at: was.lines, ...said }] : was.rows;
      return { ...s, transcripts: { ...s.transcripts, [a.termId]: { lines: was.lines + 1, rows } } };
    }
    case 'jsonl-replay': {
      const rows: TranscriptRow[] = [];
      a.lines.forEach((line, i) => {
        const said = transcriptText(line);
        if (said) rows.push({ at: a.before + i, ...said });
      });
      return { ...s, transcripts: { ...s.transcripts, [a.termId]: { lines: a.before + a.lines.length, rows } } };
    }
    case 'forget': {
      const { [a.termId]: _p, ...panes } = s.panes;
      const { [a.termId]: _t, ...transcripts } = s.transcripts;
      return { panes, transcripts };
    }
  }
}

// Output that arrives while no pane draws its terminal waits here, its oldest part dropped past
// `cap` characters (the stored scrollback holds what came before).
export function appendPending(pending: string, data: string, cap: number): string {
  const all = pending + data;
  return all.length > cap ? all.slice(all.length - cap) : all;
}

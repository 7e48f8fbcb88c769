// The stream-json lines a chat terminal's "chat_event" carries: what `claude` prints, and what the
// Codex and Grok engines shape the same way. Only the fields the page reads are named; a line is
// checked field by field as it is read, since it comes from a child process.

export interface ContentBlock {
  type?: string;
  text?: unknown;
  thinking?: unknown;
  id?: unknown;
  name?: unknown;
  input?: unknown;
  tool_use_id?: unknown;
  content?: unknown;
  is_error?: unknown;
}

export interface LineMessage {
  content?: string | ContentBlock[] | unknown;
  usage?: LineUsage | unknown;
  model?: unknown;
}

export interface LineUsage {
  input_tokens?: unknown;
  output_tokens?: unknown;
  cache_read_input_tokens?: unknown;
  cache_creation_input_tokens?: unknown;
}

export interface StreamDelta {
  type?: unknown;
  text?: unknown;
}

export interface StreamLine {
  type?: unknown;
  subtype?: unknown;
  uuid?: unknown;
  model?: unknown;
  session_id?: unknown;
  message?: LineMessage | unknown;
  event?: { type?: unknown; delta?: StreamDelta | unknown } | unknown;
  is_error?: unknown;
  result?: unknown;
  errors?: unknown;
  duration_ms?: unknown;
  total_cost_usd?: unknown;
  stop_reason?: unknown;
  // A notice of the app ("kestrune_notice"), such as a Grok resume that started over.
  code?: unknown;
}

export const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

export function parseLine(line: string): StreamLine | null | 'text' {
  let v: unknown;
  try {
    v = JSON.parse(line);
  } catch {
    return 'text';
  }
  return isRecord(v) ? (v as StreamLine) : null;
}

// The conversation of each chat terminal as rows to draw, built from the stream-json lines of
// "chat_event", the earlier messages of a resumed conversation, and what the person sent. Pure.
import type { EngineHistoryRecord } from '../bridge/usage-types';

export type Row =
  | { key: string; kind: 'user'; text: string; attachments: string[]; uuid: string | null }
  | { key: string; kind: 'text'; text: string; uuid: string | null; streaming: boolean }
  | { key: string; kind: 'thinking'; text: string }
  | { key: string; kind: 'tool'; id: string; name: string; input: string; result: string | null; isError: boolean }
  | { key: string; kind: 'result'; ok: boolean; text: string; durationMs: number | null; costUsd: number | null }
  | { key: string; kind: 'system'; text: string }
  | { key: string; kind: 'stderr'; text: string };

export interface Usage {
  inputTokens: number;
  outputTokens: number;
  contextTokens: number | null;
  contextWindow: number | null;
}

export interface Chat {
  rows: Row[];
  // Rows made so far, for keys that stay unique as rows are replaced.
  made: number;
  usage: Usage;
  model: string | null;
  sessionId: string | null;
}

export const emptyChat: Chat = {
  rows: [],
  made: 0,
  usage: { inputTokens: 0, outputTokens: 0, contextTokens: null, contextWindow: null },
  model: null,
  sessionId: null,
};

export type ChatsState = Record<string, Chat>;

export type ChatAction =
  | { type: 'line'; termId: string; line: string; stream: 'stdout' | 'stderr' }
  | { type: 'sent'; termId: string; text: string; attachments: string[] }
  | { type: 'history'; termId: string; lines: string[] }
  | { type: 'engine-history'; termId: string; records: EngineHistoryRecord[] }
  | { type: 'context'; termId: string; contextTokens: number; contextWindow: number | null }
  | { type: 'clear'; termId: string };

type Json = Record<string, unknown>;
const isObj = (v: unknown): v is Json => typeof v === 'object' && v !== null && !Array.isArray(v);
const str = (v: unknown): string | null => (typeof v === 'string' ? v : null);
const num = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null);

function textOf(content: unknown): string {
  if (typeof content === 'string') return content;
  if (!Array.isArray(content)) return content === undefined || content === null ? '' : JSON.stringify(content);
  return content
    .map((c) => (isObj(c) ? (str(c.text) ?? (c.type === 'image' ? '[image]' : '')) : String(c)))
    .filter((t) => t !== '')
    .join('\n');
}

function inputText(input: unknown): string {
  if (input === undefined || input === null) return '';
  return typeof input === 'string' ? input : JSON.stringify(input, null, 2);
}

// Adds rows at the end, replacing a streamed draft that the whole message now stands for.
function push(c: Chat, rows: Row[], dropDraft = false): Chat {
  let base = c.rows;
  if (dropDraft) {
    const last = base[base.length - 1];
    if (last && last.kind === 'text' && last.streaming) base = base.slice(0, -1);
  }
  if (rows.length === 0 && base === c.rows) return c;
  return { ...c, rows: rows.length === 0 ? base : base.concat(rows), made: c.made + rows.length };
}

const nextKey = (c: Chat, i = 0) => `r${c.made + i}`;

// Attaches a tool's result to its use, looking from the newest row back: results follow their use.
function withResult(c: Chat, toolUseId: string, result: string, isError: boolean): Chat | null {
  for (let i = c.rows.length - 1; i >= 0; i--) {
    const r = c.rows[i]!;
    if (r.kind === 'tool' && r.id === toolUseId) {
      const rows = c.rows.slice();
      rows[i] = { ...r, result, isError };
      return { ...c, rows };
    }
  }
  return null;
}

function assistantRows(c: Chat, message: Json, uuid: string | null): Row[] {
  const content = Array.isArray(message.content) ? message.content : [];
  const rows: Row[] = [];
  for (const block of content) {
    if (!isObj(block)) continue;
    const key = nextKey(c, rows.length);
    if (block.type === 'text' && typeof block.text === 'string' && block.text !== '')
      rows.push({ key, kind: 'text', text: block.text, uuid, streaming: false });
    else if (block.type === 'thinking' && typeof block.thinking === 'string' && block.thinking !== '')
      rows.push({ key, kind: 'thinking', text: block.thinking });
    else if (block.type === 'tool_use')
      rows.push({ key, kind: 'tool', id: str(block.id) ?? '', name: str(block.name) ?? 'tool', input: inputText(block.input), result: null, isError: false });
  }
  return rows;
}

// A user line: the person's words (from a transcript) or the results of tools the session ran.
function userLine(c: Chat, message: Json, uuid: string | null, fromTranscript: boolean): Chat {
  const content = message.content;
  if (typeof content === 'string') {
    return fromTranscript ? push(c, [{ key: nextKey(c), kind: 'user', text: content, attachments: [], uuid }]) : c;
  }
  if (!Array.isArray(content)) return c;
  let next = c;
  const words: string[] = [];
  for (const block of content) {
    if (!isObj(block)) continue;
    if (block.type === 'tool_result') {
      const done = withResult(next, str(block.tool_use_id) ?? '', textOf(block.content), block.is_error === true);
      if (done) next = done;
    } else if (block.type === 'text' && typeof block.text === 'string') words.push(block.text);
  }
  if (fromTranscript && words.length > 0)
    next = push(next, [{ key: nextKey(next), kind: 'user', text: words.join('\n'), attachments: [], uuid }]);
  return next;
}

function streamEvent(c: Chat, event: Json): Chat {
  if (event.type !== 'content_block_delta' || !isObj(event.delta) || event.delta.type !== 'text_delta') return c;
  const piece = str(event.delta.text) ?? '';
  if (piece === '') return c;
  const last = c.rows[c.rows.length - 1];
  if (last && last.kind === 'text' && last.streaming) {
    const rows = c.rows.slice();
    rows[rows.length - 1] = { ...last, text: last.text + piece };
    return { ...c, rows };
  }
  return push(c, [{ key: nextKey(c), kind: 'text', text: piece, uuid: null, streaming: true }]);
}

function addUsage(c: Chat, usage: unknown): Chat {
  if (!isObj(usage)) return c;
  const input = (num(usage.input_tokens) ?? 0) + (num(usage.cache_read_input_tokens) ?? 0) + (num(usage.cache_creation_input_tokens) ?? 0);
  return {
    ...c,
    usage: { ...c.usage, inputTokens: c.usage.inputTokens + input, outputTokens: c.usage.outputTokens + (num(usage.output_tokens) ?? 0) },
  };
}

// One stream-json line (a chat child's, or one the Codex and Grok engines shape the same way).
export function applyLine(c: Chat, line: string, fromTranscript = false): Chat {
  let v: unknown;
  try {
    v = JSON.parse(line);
  } catch {
    // A line that is not JSON (a notice of the engine) is shown as it is.
    return line.trim() === '' ? c : push(c, [{ key: nextKey(c), kind: 'system', text: line }]);
  }
  if (!isObj(v)) return c;
  const uuid = str(v.uuid);
  switch (v.type) {
    case 'system':
      if (v.subtype === 'init') {
        const model = str(v.model);
        const sessionId = str(v.session_id);
        const said = model ? `Session started with ${model}.` : 'Session started.';
        return push({ ...c, model: model ?? c.model, sessionId: sessionId ?? c.sessionId }, [{ key: nextKey(c), kind: 'system', text: said }]);
      }
      return c;
    case 'stream_event':
      return isObj(v.event) ? streamEvent(c, v.event) : c;
    case 'assistant': {
      if (!isObj(v.message)) return c;
      const withUse = fromTranscript ? c : addUsage(c, v.message.usage);
      return push(withUse, assistantRows(withUse, v.message, uuid), true);
    }
    case 'user':
      return isObj(v.message) ? userLine(c, v.message, uuid, fromTranscript) : c;
    case 'result': {
      const ok = v.is_error !== true && (v.subtype === undefined || v.subtype === 'success');
      const text = ok ? '' : (str(v.result) ?? (Array.isArray(v.errors) ? v.errors.map(String).join('\n') : str(v.subtype) ?? 'error'));
      return push(c, [{ key: nextKey(c), kind: 'result', ok, text, durationMs: num(v.duration_ms), costUsd: num(v.total_cost_usd) }], true);
    }
    default:
      return c;
  }
}

function fromRecord(c: Chat, r: EngineHistoryRecord, i: number): Row {
  const key = nextKey(c, i);
  switch (r.kind) {
    case 'user':
      return { key, kind: 'user', text: r.text, attachments: [], uuid: null };
    case 'tool_use':
      return { key, kind: 'tool', id: r.toolId ?? '', name: r.toolName ?? 'tool', input: r.toolInput ?? '', result: null, isError: false };
    case 'reasoning':
    case 'thinking':
      return { key, kind: 'thinking', text: r.text };
    default:
      return { key, kind: 'text', text: r.text, uuid: null, streaming: false };
  }
}

export function reduceChat(c: Chat, a: ChatAction): Chat {
  switch (a.type) {
    case 'line':
      return a.stream === 'stderr'
        ? a.line.trim() === '' ? c : push(c, [{ key: nextKey(c), kind: 'stderr', text: a.line }])
        : applyLine(c, a.line);
    case 'sent':
      return push(c, [{ key: nextKey(c), kind: 'user', text: a.text, attachments: a.attachments, uuid: null }]);
    case 'history': {
      // The earlier messages go before what this terminal already showed.
      let h: Chat = { ...emptyChat, made: c.made };
      for (const line of a.lines) h = applyLine(h, line, true);
      return { ...c, rows: h.rows.concat(c.rows), made: h.made };
    }
    case 'engine-history': {
      const rows: Row[] = [];
      let h: Chat = { ...emptyChat, made: c.made };
      for (const r of a.records) {
        if (r.kind === 'tool_result') {
          h = withResult(h, r.toolId ?? '', r.text, false) ?? h;
          continue;
        }
        h = push(h, [fromRecord(h, r, 0)]);
      }
      rows.push(...h.rows);
      return { ...c, rows: rows.concat(c.rows), made: h.made };
    }
    case 'context':
      return { ...c, usage: { ...c.usage, contextTokens: a.contextTokens, contextWindow: a.contextWindow ?? c.usage.contextWindow } };
    case 'clear':
      return emptyChat;
  }
}

export function reduceChats(s: ChatsState, a: ChatAction): ChatsState {
  const before = s[a.termId] ?? emptyChat;
  const after = reduceChat(before, a);
  return after === before ? s : { ...s, [a.termId]: after };
}

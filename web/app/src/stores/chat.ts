// The conversation of each chat terminal as rows to draw, built from the stream-json lines of
// "chat_event", the earlier messages of a resumed conversation, and what the person sent.
//
// A chat's rows only grow: an event appends to the array, or replaces one of its newest rows (a
// streamed draft, a tool's result), and the chat comes back as a new object with a higher
// `version`, so an event costs the same whether the chat holds ten rows or a hundred thousand.
// The array is shared by a chat and the chat it came from: keep only the newest.
import type { ContentBlock, LineMessage, StreamLine } from '../bridge/chat-lines';
import { isRecord, parseLine } from '../bridge/chat-lines';
import type { Events } from '../bridge/events';
import type { EngineHistoryRecord } from '../bridge/usage-types';
import { en } from '../i18n/en';

export type Row =
  | { key: string; kind: 'user'; text: string; attachments: string[]; uuid: string | null }
  | { key: string; kind: 'text'; text: string; uuid: string | null; streaming: boolean }
  | { key: string; kind: 'thinking'; text: string }
  | { key: string; kind: 'tool'; id: string; name: string; input: string; result: string | null; isError: boolean; dropped?: boolean }
  | { key: string; kind: 'result'; ok: boolean; stopped: boolean; text: string; durationMs: number | null; costUsd: number | null }
  | { key: string; kind: 'system'; text: string }
  | { key: string; kind: 'stderr'; text: string };

export interface Usage {
  inputTokens: number;
  outputTokens: number;
  // The tokens the tracker counts written in the current or last turn: what the header says.
  written: number;
  contextTokens: number | null;
  contextWindow: number | null;
}

export interface Chat {
  rows: Row[];
  // Moves with every change of `rows`, which stays the same array.
  version: number;
  // Rows made so far, for keys that stay unique as rows are replaced.
  made: number;
  usage: Usage;
  model: string | null;
  sessionId: string | null;
  // An interrupt was asked and the turn has not ended since: its end is a stop, not a failure.
  stopping: boolean;
}

// The rows of the empty chat, never written: a chat's first row starts its own array.
const NO_ROWS: Row[] = [];

export const emptyChat: Chat = {
  rows: NO_ROWS,
  version: 0,
  made: 0,
  usage: { inputTokens: 0, outputTokens: 0, written: 0, contextTokens: null, contextWindow: null },
  model: null,
  sessionId: null,
  stopping: false,
};

export type ChatsState = Record<string, Chat>;

export type ChatAction =
  | { type: 'line'; termId: string; line: string; stream: 'stdout' | 'stderr' }
  | { type: 'sent'; termId: string; text: string; attachments: string[] }
  // `stored`: the conversation runs nowhere now, so a tool it ends on waits for nothing.
  | { type: 'history'; termId: string; lines: string[]; stored?: boolean }
  | { type: 'engine-history'; termId: string; records: EngineHistoryRecord[] }
  | { type: 'context'; termId: string; contextTokens: number; contextWindow: number | null }
  // The figures the core kept, for a page that starts or reloads.
  | { type: 'written'; termId: string; tokens: number }
  | { type: 'restored'; termId: string; contextTokens: number | null; contextWindow: number | null; written: number }
  | { type: 'stopping'; termId: string }
  // A new turn began: an earlier stop is over.
  | { type: 'turn'; termId: string }
  | { type: 'notice'; termId: string; text: string }
  | { type: 'clear'; termId: string };

const str = (v: unknown): string | null => (typeof v === 'string' ? v : null);
const num = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null);
const blocks = (v: unknown): ContentBlock[] => (Array.isArray(v) ? v.filter(isRecord) : []);

// What the CLI writes as a user message when a turn is interrupted: not the person's words.
const INTERRUPT_MARK = /^\[Request interrupted/;

// Claude Code with no login, in its words, and where this app logs it in.
const NO_LOGIN = /Please run \/login/;

// The model name the CLI gives the answers it writes itself.
const SYNTHETIC = '<synthetic>';

// The app's own notices, written as stream-json lines among the engine's.
const NOTICES: Record<string, string> = {
  resume_restarted: 'Grok could not resume this conversation: it started a new one with your message.',
};

function textOf(content: unknown): string {
  if (typeof content === 'string') return content;
  if (!Array.isArray(content)) return content === undefined || content === null ? '' : JSON.stringify(content);
  return content
    .map((c) => (isRecord(c) ? (str(c.text) ?? (c.type === 'image' ? '[image]' : '')) : String(c)))
    .filter((t) => t !== '')
    .join('\n');
}

function inputText(input: unknown): string {
  if (input === undefined || input === null) return '';
  return typeof input === 'string' ? input : JSON.stringify(input, null, 2);
}

const writable = (c: Chat): Row[] => (c.rows === NO_ROWS ? [] : c.rows);
const nextKey = (c: Chat, i = 0) => `r${c.made + i}`;
const isDraft = (r: Row | undefined): boolean => r !== undefined && r.kind === 'text' && r.streaming;

// The text an interrupt stopped mid-stream, when the whole message that comes after the stop is
// that same text said in full: it stands for it, not a second answer.
function stoppedDraftOf(c: Chat, added: Row[]): boolean {
  const last = c.rows[c.rows.length - 1];
  const first = added[0];
  return c.stopping && last?.kind === 'text' && first?.kind === 'text' && last.text !== '' && first.text.startsWith(last.text);
}

// Adds rows at the end, replacing a streamed draft that the whole message now stands for. The text
// in the draft's place takes its key: the view keeps the row it drew and renders only what differs
// (a new row rendered a long answer whole, in one frame of seconds).
function push(c: Chat, added: Row[], dropDraft = false, dropStopped = false): Chat {
  const drop = dropStopped || (dropDraft && isDraft(c.rows[c.rows.length - 1]));
  if (added.length === 0 && !drop) return c;
  const rows = writable(c);
  const draft = drop ? rows.pop() : undefined;
  added.forEach((r, i) => rows.push(i === 0 && draft?.kind === 'text' && r.kind === 'text' ? { ...r, key: draft.key } : r));
  return { ...c, rows, version: c.version + 1, made: c.made + added.length };
}

// What the person sent from this window (a transcript's messages carry their uuid).
const isAsked = (r: Row): boolean => r.kind === 'user' && r.uuid === null;

// A row that comes before the person's words it answers: the CLI says its session started only
// once it has read the message that started it. Only those newest rows move, a few at most.
function beforeAsked(c: Chat, row: Row): Chat {
  const rows = writable(c);
  let from = rows.length;
  while (from > 0 && isAsked(rows[from - 1]!)) from--;
  const asked = rows.splice(from);
  rows.push(row, ...asked);
  return { ...c, rows, version: c.version + 1, made: c.made + 1 };
}

function replaceAt(c: Chat, i: number, row: Row): Chat {
  c.rows[i] = row;
  return { ...c, version: c.version + 1 };
}

// A streamed draft that no whole message will replace, kept as it is.
function settled(c: Chat): Chat {
  const last = c.rows[c.rows.length - 1];
  return last && last.kind === 'text' && last.streaming ? replaceAt(c, c.rows.length - 1, { ...last, streaming: false }) : c;
}

// Attaches a tool's result to its use, looking from the newest row back: results follow their use.
function withResult(c: Chat, toolUseId: string, result: string, isError: boolean): Chat | null {
  for (let i = c.rows.length - 1; i >= 0; i--) {
    const r = c.rows[i]!;
    if (r.kind === 'tool' && r.id === toolUseId) return replaceAt(c, i, { ...r, result, isError });
  }
  return null;
}

function assistantRows(c: Chat, message: LineMessage, uuid: string | null): Row[] {
  const rows: Row[] = [];
  for (const block of blocks(message.content)) {
    const key = nextKey(c, rows.length);
    const text = str(block.text);
    const thinking = str(block.thinking);
    if (block.type === 'text' && text) rows.push({ key, kind: 'text', text, uuid, streaming: false });
    else if (block.type === 'thinking' && thinking) rows.push({ key, kind: 'thinking', text: thinking });
    else if (block.type === 'tool_use')
      rows.push({ key, kind: 'tool', id: str(block.id) ?? '', name: str(block.name) ?? 'tool', input: inputText(block.input), result: null, isError: false });
  }
  return rows;
}

// A user line: the person's words (from a transcript) or the results of tools the session ran.
// A "!command" the person ran in a Claude terminal, as its transcript keeps it: the command in one
// user message, what it printed in the next.
const BASH_INPUT = /^\s*<bash-input>([\s\S]*)<\/bash-input>\s*$/;
const BASH_OUTPUT = /^\s*<bash-stdout>([\s\S]*)<\/bash-stdout>\s*(?:<bash-stderr>([\s\S]*)<\/bash-stderr>)?\s*$/;
const SHELL_TOOL = 'Shell';

// The command as the shell tool row it was, its output its result: never the raw tags.
function shellLine(c: Chat, text: string): Chat | null {
  const input = BASH_INPUT.exec(text);
  if (input) {
    const key = nextKey(c);
    return push(c, [{ key, kind: 'tool', id: `shell-${key}`, name: SHELL_TOOL, input: `!${input[1]!.trim()}`, result: null, isError: false }]);
  }
  const output = BASH_OUTPUT.exec(text);
  if (!output) return null;
  const out = output[1]!.replace(/\n+$/, '');
  const err = (output[2] ?? '').replace(/\n+$/, '');
  for (let i = c.rows.length - 1; i >= 0; i--) {
    const r = c.rows[i]!;
    if (r.kind === 'tool' && r.name === SHELL_TOOL && r.id.startsWith('shell-') && r.result === null)
      return replaceAt(c, i, { ...r, result: [out, err].filter((x) => x !== '').join('\n'), isError: out === '' && err !== '' });
  }
  return c;
}

function userLine(c: Chat, message: LineMessage, uuid: string | null, fromTranscript: boolean): Chat {
  const content = message.content;
  const parts = typeof content === 'string' ? null : blocks(content);
  const only = typeof content === 'string' ? content : parts?.length === 1 && parts[0]!.type === 'text' ? (str(parts[0]!.text) ?? null) : null;
  if (only !== null && fromTranscript) {
    const shell = shellLine(c, only);
    if (shell) return shell;
  }
  const said = (words: string[]) => {
    const kept = words.filter((w) => !INTERRUPT_MARK.test(w));
    return fromTranscript && kept.length > 0 ? [{ key: nextKey(c), kind: 'user' as const, text: kept.join('\n'), attachments: [], uuid }] : [];
  };
  if (typeof content === 'string') return push(c, said([content]));
  let next = c;
  const words: string[] = [];
  for (const block of blocks(content)) {
    if (block.type === 'tool_result') next = withResult(next, str(block.tool_use_id) ?? '', textOf(block.content), block.is_error === true) ?? next;
    else if (block.type === 'text' && typeof block.text === 'string') words.push(block.text);
  }
  if (words.length === 0) return next;
  const rows = said(words).map((r) => ({ ...r, key: nextKey(next) }));
  return push(next, rows);
}

function streamEvent(c: Chat, event: unknown): Chat {
  if (!isRecord(event) || event.type !== 'content_block_delta' || !isRecord(event.delta) || event.delta.type !== 'text_delta') return c;
  const part = str(event.delta.text) ?? '';
  if (part === '') return c;
  const last = c.rows[c.rows.length - 1];
  if (last && last.kind === 'text' && last.streaming) return replaceAt(c, c.rows.length - 1, { ...last, text: last.text + part });
  return push(c, [{ key: nextKey(c), kind: 'text', text: part, uuid: null, streaming: true }]);
}

function addUsage(c: Chat, usage: unknown): Chat {
  if (!isRecord(usage)) return c;
  const input = (num(usage.input_tokens) ?? 0) + (num(usage.cache_read_input_tokens) ?? 0) + (num(usage.cache_creation_input_tokens) ?? 0);
  return {
    ...c,
    usage: { ...c.usage, inputTokens: c.usage.inputTokens + input, outputTokens: c.usage.outputTokens + (num(usage.output_tokens) ?? 0) },
  };
}

// The end of a turn. `is_error` says how it went when the line has it: Claude's good end is
// "success", a Codex turn's "completed". An interrupted turn stopped, it did not fail.
function resultRow(c: Chat, v: StreamLine): Row {
  const stopped = c.stopping || v.subtype === 'interrupted' || v.stop_reason === 'interrupted';
  const ok = !stopped && (typeof v.is_error === 'boolean' ? !v.is_error : v.subtype === undefined || v.subtype === 'success');
  const errors = Array.isArray(v.errors) ? v.errors.map(String).join('\n') : null;
  const text = ok || stopped ? '' : (str(v.result) || errors || str(v.subtype) || 'error');
  return { key: nextKey(c), kind: 'result', ok, stopped, text, durationMs: num(v.duration_ms), costUsd: num(v.total_cost_usd) };
}

function systemLine(c: Chat, v: StreamLine): Chat {
  if (v.subtype === 'init') {
    const model = str(v.model);
    const sessionId = str(v.session_id);
    // The CLI says init again with every message: only a first start, a new session or a new
    // model is news.
    const first = c.sessionId === null && c.model === null;
    const news = first || (sessionId !== null && sessionId !== c.sessionId) || (model !== null && model !== c.model);
    if (!news) return c;
    const next = { ...c, model: model ?? c.model, sessionId: sessionId ?? c.sessionId };
    const said = model ? `Session started with ${model}.` : 'Session started.';
    return beforeAsked(next, { key: nextKey(c), kind: 'system', text: said });
  }
  if (v.subtype === 'kestrune_notice') {
    const said = NOTICES[str(v.code) ?? ''];
    return said ? push(c, [{ key: nextKey(c), kind: 'system', text: said }]) : c;
  }
  return c;
}

// One stream-json line (a chat child's, or one the Codex and Grok engines shape the same way).
export function applyLine(c: Chat, line: string, fromTranscript = false): Chat {
  const v = parseLine(line);
  // A line that is not JSON (a notice of the engine) is shown as it is.
  if (v === 'text') return line.trim() === '' ? c : push(c, [{ key: nextKey(c), kind: 'system', text: line }]);
  if (v === null) return c;
  const uuid = str(v.uuid);
  const message: LineMessage | null = isRecord(v.message) ? (v.message as LineMessage) : null;
  switch (v.type) {
    case 'system':
      return systemLine(c, v);
    case 'stream_event':
      return streamEvent(c, v.event);
    case 'assistant': {
      if (!message) return c;
      // The CLI's own stand-in for an answer never asked (a resume with no prompt, an interrupt):
      // kept in its transcript, never said by the model.
      if (fromTranscript && message.model === SYNTHETIC) return c;
      const withUse = fromTranscript ? c : addUsage(c, message.usage);
      const rows = assistantRows(withUse, message, uuid);
      return push(withUse, rows, true, stoppedDraftOf(withUse, rows));
    }
    case 'user':
      return message ? userLine(c, message, uuid, fromTranscript) : c;
    case 'result': {
      if (fromTranscript) return c;
      // Text streamed with no whole message after it (a stopped turn) stays as it came.
      const kept = settled(c);
      const row = resultRow(kept, v);
      const rows: Row[] = [row];
      // The CLI's own words name a command of its terminal: the way to it in this app is said.
      if (row.kind === 'result' && NO_LOGIN.test(row.text)) rows.push({ key: nextKey(kept, 1), kind: 'system', text: en.chat.noLogin });
      return { ...push(kept, rows), stopping: false };
    }
    default:
      return c;
  }
}

function fromRecord(c: Chat, r: EngineHistoryRecord): Row {
  const key = nextKey(c);
  switch (r.kind) {
    case 'user':
      return { key, kind: 'user', text: r.text, attachments: [], uuid: null };
    case 'tool_use':
      return { key, kind: 'tool', id: r.toolId ?? '', name: r.toolName ?? 'tool', input: r.toolInput ?? '', result: null, isError: false };
    case 'reasoning':
    case 'thinking':
      return { key, kind: 'thinking', text: r.text };
    // What the app said in the chat (an engine's error words), kept by the core.
    case 'notice':
      return { key, kind: 'system', text: r.text };
    default:
      return { key, kind: 'text', text: r.text, uuid: null, streaming: false };
  }
}

// The earlier messages go before what this terminal already showed: once per resume, so the
// copy is paid once, not per event.
function before(c: Chat, h: Chat): Chat {
  return { ...c, rows: h.rows.concat(c.rows), version: c.version + 1, made: h.made };
}

export function reduceChat(c: Chat, a: ChatAction): Chat {
  switch (a.type) {
    case 'line':
      return a.stream === 'stderr'
        ? a.line.trim() === '' ? c : push(c, [{ key: nextKey(c), kind: 'stderr', text: a.line }])
        : applyLine(c, a.line);
    case 'sent':
      return push({ ...c, stopping: false }, [{ key: nextKey(c), kind: 'user', text: a.text, attachments: a.attachments, uuid: null }]);
    case 'history': {
      let h: Chat = { ...emptyChat, rows: [], made: c.made };
      for (const line of a.lines) h = applyLine(h, line, true);
      // A conversation that ends on a tool with no result was cut while it waited (a permission
      // the person had not answered when the app closed): what became of it is said.
      const last = h.rows[h.rows.length - 1];
      if (a.stored && last?.kind === 'tool' && last.result === null) {
        h = { ...h, rows: [...h.rows.slice(0, -1), { ...last, dropped: true }] };
        h = push(h, [{ key: nextKey(h), kind: 'system', text: en.chat.dropped(last.name) }]);
      }
      return before(c, h);
    }
    case 'engine-history': {
      let h: Chat = { ...emptyChat, rows: [], made: c.made };
      for (const r of a.records) {
        if (r.kind === 'tool_result') h = withResult(h, r.toolId ?? '', r.text, false) ?? h;
        else h = push(h, [fromRecord(h, r)]);
      }
      return before(c, h);
    }
    case 'context':
      return { ...c, usage: { ...c.usage, contextTokens: a.contextTokens, contextWindow: a.contextWindow ?? c.usage.contextWindow } };
    case 'restored':
      return { ...c, usage: { ...c.usage, contextTokens: a.contextTokens, contextWindow: a.contextWindow, written: a.written } };
    case 'written':
      return { ...c, usage: { ...c.usage, written: a.tokens } };
    case 'stopping': {
      if (c.stopping) return c;
      // What streamed before the stop stays: the next message must not take its place.
      return { ...settled(c), stopping: true };
    }
    case 'turn':
      // The tracker counts each turn's tokens from nought.
      return c.stopping || c.usage.written !== 0 ? { ...c, stopping: false, usage: { ...c.usage, written: 0 } } : c;
    case 'notice':
      return push(c, [{ key: nextKey(c), kind: 'system', text: a.text }]);
    case 'clear':
      return emptyChat;
  }
}

export function reduceChats(s: ChatsState, a: ChatAction): ChatsState {
  const was = s[a.termId] ?? emptyChat;
  const after = reduceChat(was, a);
  return after === was ? s : { ...s, [a.termId]: after };
}

// What a chat takes from the core's events: its lines, and from the tracker its context use and
// the stop of its turn.
export function chatLine(e: Events['chat_event']): ChatAction {
  return { type: 'line', termId: e.term_id, line: e.line, stream: e.stream };
}

export function chatEdge(e: Events['session_state']): ChatAction | null {
  if (e.edge.kind === 'usage') return { type: 'context', termId: e.term_id, contextTokens: e.edge.context_tokens, contextWindow: e.edge.context_window };
  if (e.edge.kind === 'output_tokens') return { type: 'written', termId: e.term_id, tokens: e.edge.output_tokens };
  if (e.edge.kind === 'stopping') return { type: 'stopping', termId: e.term_id };
  if (e.edge.kind === 'turn_start') {
    // Words the app sent for the person (a schedule's prompt): their row, above what answers it.
    if (typeof e.edge.text === 'string' && e.edge.source !== 'user') return { type: 'sent', termId: e.term_id, text: e.edge.text, attachments: [] };
    return { type: 'turn', termId: e.term_id };
  }
  return null;
}

// Report cards as the app hands them over (terminal id to the card's text) and a project's board
// document, read into what the overview draws. Texts from a session are never markup. Pure.
import type { Json } from '../bridge/declare';
import type { StoredReport } from '../bridge/workspace-types';

export interface Card {
  termId: string;
  report: StoredReport | null;
  // Why a card could not be read.
  error: string | null;
}

type Obj = { [key: string]: Json };
const isObj = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v);
const text = (v: unknown) => (typeof v === 'string' ? v : typeof v === 'number' ? String(v) : '');
const list = (v: unknown): Json[] => (Array.isArray(v) ? v : []);
const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

export function readCards(texts: Record<string, string>): Card[] {
  return Object.entries(texts)
    .map(([termId, body]) => readCard(termId, body))
    .sort((a, b) => (b.report?.reported_ms ?? 0) - (a.report?.reported_ms ?? 0) || a.termId.localeCompare(b.termId));
}

export function readCard(termId: string, body: string): Card {
  let v: unknown;
  try {
    v = JSON.parse(body);
  } catch {
    return { termId, report: null, error: 'This card is not JSON.' };
  }
  if (!isObj(v) || typeof v.headline !== 'string' || typeof v.status !== 'string') {
    return { termId, report: null, error: 'This card has no headline or status.' };
  }
  const report: StoredReport = {
    headline: v.headline,
    status: v.status as StoredReport['status'],
    metrics: list(v.metrics).filter(isObj).map((m) => ({ label: text(m.label), value: text(m.value), delta: m.delta == null ? undefined : text(m.delta), tone: tone(m.tone) })),
    blockers: list(v.blockers).filter(isObj).map((b) => ({ text: text(b.text), tone: tone(b.tone) })),
    next: list(v.next).map(text),
    actions: list(v.actions).filter(isObj).map((a) => ({ label: text(a.label), prompt: text(a.prompt) })),
    widgets: list(v.widgets),
    reported_ms: num(v.reported_ms),
  };
  if (typeof v.progress === 'number') report.progress = v.progress;
  if (typeof v.project_id === 'string') report.project_id = v.project_id;
  if (typeof v.session_id === 'string') report.session_id = v.session_id;
  return { termId, report, error: null };
}

const TONES = ['neutral', 'good', 'warn', 'bad', 'accent'] as const;
function tone(v: unknown): StoredReport['metrics'][number]['tone'] {
  return (TONES as readonly unknown[]).includes(v) ? (v as (typeof TONES)[number]) : undefined;
}

export type Widget =
  | { type: 'stat'; label: string; value: string; delta: string; tone: string; span: number }
  | { type: 'progress'; label: string; value: number; max: number; span: number }
  | { type: 'donut'; label: string; span: number; slices: { label: string; value: number }[] }
  | { type: 'bar'; label: string; span: number; unit: string; bars: { label: string; value: number }[] }
  | { type: 'table'; label: string; span: number; columns: string[]; rows: string[][] }
  | { type: 'list'; label: string; span: number; items: { text: string; tone: string }[] }
  | { type: 'text'; label: string; span: number; body: string }
  | { type: 'actions'; label: string; span: number; buttons: { label: string; prompt: string }[] };

const span = (v: unknown) => Math.min(4, Math.max(1, Math.round(num(v) || 1)));
const pairs = (v: unknown) => list(v).filter(isObj).map((p) => ({ label: text(p.label), value: num(p.value) }));

// Unknown types are skipped.
export function readWidget(w: Json): Widget | null {
  if (!isObj(w)) return null;
  const base = { label: text(w.label), span: span(w.span) };
  switch (w.type) {
    case 'stat':
      return { type: 'stat', ...base, value: text(w.value), delta: text(w.delta), tone: text(w.tone) };
    case 'progress':
      return { type: 'progress', ...base, value: num(w.value), max: num(w.max) || 100 };
    case 'donut':
      return { type: 'donut', ...base, slices: pairs(w.slices) };
    case 'bar':
      return { type: 'bar', ...base, unit: text(w.unit), bars: pairs(w.bars) };
    case 'table':
      return { type: 'table', ...base, columns: list(w.columns).map(text), rows: list(w.rows).map((r) => list(r).map(text)) };
    case 'list':
      return { type: 'list', ...base, items: list(w.items).filter(isObj).map((i) => ({ text: text(i.text), tone: text(i.tone) })) };
    case 'text':
      return { type: 'text', ...base, body: text(w.body) };
    case 'actions':
      return { type: 'actions', ...base, buttons: list(w.buttons).filter(isObj).map((b) => ({ label: text(b.label), prompt: text(b.prompt) })) };
    default:
      return null;
  }
}

// A widget of a type this page does not draw. A report card says so; a board skips it, as the
// sessions are told.
export type UnknownWidget = { type: 'unknown'; label: string; span: number; kind: string };

export function readCardWidget(w: Json): Widget | UnknownWidget | null {
  const known = readWidget(w);
  if (known || !isObj(w)) return known;
  return { type: 'unknown', label: text(w.label), span: span(w.span), kind: text(w.type) };
}

export interface Board {
  title: string;
  subtitle: string;
  widgets: Widget[];
}

export function readBoard(body: string): Board | { error: string } {
  let v: unknown;
  try {
    v = JSON.parse(body);
  } catch {
    return { error: 'The project board is not JSON.' };
  }
  if (!isObj(v)) return { error: 'The project board is not an object.' };
  return {
    title: text(v.title),
    subtitle: text(v.subtitle),
    widgets: list(v.widgets).map(readWidget).filter((w): w is Widget => w !== null),
  };
}

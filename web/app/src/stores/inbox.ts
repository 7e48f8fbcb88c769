// The owner's inbox: everything that waits for the owner on every machine and in every project,
// the app's owner requests with their runs, and what was decided lately. Pure: the live store
// feeds it what the app and the daemons answer and send.
import type { InstallProgress, StepStatus } from '../bridge/agents-types';
import type { Json } from '../bridge/declare';
import type {
  ApprovalView,
  BoardPending,
  ChiefRequest,
  OwnerRequest,
  PartFailed,
  RequestResult,
  TelegramPendingUser,
  WaitingEntry,
} from '../bridge/owner-types';
import type { Project } from '../bridge/types';
import { fr } from '../i18n/fr';
import { within } from './office';
import type { Term } from './sessions';

export type ItemKind =
  | 'owner_request'
  | 'chat_permission'
  | 'permission'
  | 'site_request'
  | 'browser_action'
  | 'team_card'
  | 'chief_request'
  | 'chief_action'
  | 'telegram_user'
  | 'optimizer';

// Where an item comes from, so that a fresh answer of that source replaces exactly its items.
export type Source =
  | 'requests'
  | 'chats'
  | 'approvals'
  | 'chief'
  | 'chief_actions'
  | 'telegram'
  | 'optimizer'
  | `team:${string}`;

export interface Choice {
  label: string;
  // What deciding this way will do, said plainly beside the button.
  does: string;
  decision: string;
}

export interface InboxItem {
  key: string;
  kind: ItemKind;
  source: Source;
  machine: string;
  // The app's project it belongs to, for a chat of the app; null for the rest.
  project: string | null;
  id: string;
  // Who asks, and what: both as the core wrote them.
  who: string;
  title: string;
  reason: string;
  ms: number;
  expiresMs: number | null;
  hasShot: boolean;
  choices: Choice[];
}

export interface Answered {
  key: string;
  title: string;
  outcome: string;
  ms: number;
}

// One step of an owner request's plan run, as the run reported it.
export interface RunStep {
  label: string;
  // 'unknown': a step of an ended run that neither the core nor this page saw.
  status: StepStatus | 'waiting' | 'unknown';
  error: string | null;
}

export interface InboxState {
  items: readonly InboxItem[];
  answered: readonly Answered[];
  // The app's request book, the most recently filed first, as the core last told it.
  requests: readonly OwnerRequest[];
  // Each plan run's steps, by plan id, as "agents_install" reported them.
  runs: Readonly<Record<string, readonly RunStep[]>>;
}

export const EMPTY: InboxState = { items: [], answered: [], requests: [], runs: {} };
// As many as the core keeps for the app's run.
const ANSWERED_KEPT = 50;

const t = fr.inbox;

export const KIND_LABEL: Record<ItemKind, string> = t.kinds;

const keyOf = (source: Source, machine: string, id: string): string => `${source}|${machine}|${id}`;

// A waiting plan as the owner reads it: its labelled steps, in order (their exact commands are
// with the request in the requests' list).
const planLines = (labels: readonly string[]): string => labels.map((label, i) => `${i + 1}. ${label}`).join('\n');

// A machine as the owner named it (`label`, the registry's), the id while it is not known.
export function place(machine: string, label: string = machine): string {
  return machine === 'local' ? t.thisMachine : label;
}

// The tool a request runs and on which machine, by its label and host.
export function requestPlace(r: OwnerRequest, label: string = r.machine): string {
  return `${t.requestOn(r.tool, place(r.machine, label))}${r.host ? ` (${r.host})` : ''}`;
}

// What a waiting request does, as its inbox item reads.
export function requestReason(r: OwnerRequest, label: string = r.machine): string {
  const commands = r.step_labels?.length ? `\n${planLines(r.step_labels)}` : r.commands ? `\n${r.commands}` : '';
  return `${requestPlace(r, label)}${commands}`;
}

export function ownerRequestItem(r: OwnerRequest): InboxItem | null {
  if (r.state !== 'waiting') return null;
  return {
    key: keyOf('requests', 'app', r.id),
    kind: 'owner_request',
    source: 'requests',
    machine: r.machine,
    project: null,
    id: r.id,
    who: r.session,
    title: r.summary,
    reason: requestReason(r),
    ms: r.created_ms,
    expiresMs: r.expires_ms,
    hasShot: false,
    choices: [
      { label: t.accept, decision: 'accept', does: t.requestRuns(r.summary) },
      { label: t.refuse, decision: 'refuse', does: t.requestRefused },
    ],
  };
}

// The project a folder is in: the deepest project folder holding it.
export function projectOf(cwd: string | undefined, projects: readonly Project[]): string | null {
  if (!cwd) return null;
  let best: Project | null = null;
  for (const p of projects) if (within(cwd, p.path) && (!best || p.path.length > best.path.length)) best = p;
  return best?.id ?? null;
}

// The permission asks of the app's own chats, in every project: `opened` gives each chat's folder,
// `names` what the page calls it.
// A saved tab of a project, by its session: where a chat runs and what the owner named it, for a
// page that reloaded and so did not open that chat itself.
export interface SavedTab {
  project: string;
  label: string;
}

export function chatAskItems(
  terms: Readonly<Record<string, Term>>,
  opened: Readonly<Record<string, string>>,
  projects: readonly Project[],
  names: Readonly<Record<string, string>>,
  saved: Readonly<Record<string, SavedTab>> = {},
): InboxItem[] {
  const out: InboxItem[] = [];
  for (const term of Object.values(terms)) {
    if (term.ended) continue;
    const tab = term.sessionId ? saved[term.sessionId] : undefined;
    const project = projectOf(opened[term.termId], projects) ?? tab?.project ?? null;
    const where = projects.find((p) => p.id === project);
    for (const ask of term.permissions) {
      const detail = [ask.description, ask.input_digest, ask.decision_reason].filter(Boolean).join('\n');
      out.push({
        key: keyOf('chats', term.termId, ask.request_id),
        kind: 'chat_permission',
        source: 'chats',
        machine: term.termId,
        project,
        id: ask.request_id,
        who: tab?.label || names[term.termId] || (term.sessionId ? `Session ${term.sessionId.slice(0, 8)}` : `Chat ${term.termId}`),
        title: `${ask.tool_name}${where ? ` · ${where.name || where.path}` : ''}`,
        reason: detail,
        ms: ask.asked_ms,
        expiresMs: null,
        hasShot: false,
        choices: [
          { label: t.allow, decision: 'allow', does: t.chatAllows },
          { label: t.refuse, decision: 'deny', does: t.chatDenies },
        ],
      });
    }
  }
  return out;
}

const isSiteRequest = (tool: string): boolean => tool === 'browser_request_site' || tool.endsWith('__browser_request_site');
const isBrowserAct = (a: ApprovalView): boolean => a.has_shot || /(^|__)browser_/.test(a.tool);

export function approvalItem(machine: string, a: ApprovalView): InboxItem {
  const kind: ItemKind = isSiteRequest(a.tool) ? 'site_request' : isBrowserAct(a) ? 'browser_action' : 'permission';
  const allow =
    kind === 'site_request'
      ? t.siteAllows
      : kind === 'browser_action'
        ? t.browserAllows
        : t.toolAllows;
  const choices: Choice[] = [{ label: t.allow, decision: 'allow', does: allow }];
  if (a.always_offered && !a.always_ask) choices.push({ label: t.always, decision: 'always', does: t.alwaysDoes });
  choices.push({ label: t.refuse, decision: 'deny', does: t.denyDoes });
  return {
    key: keyOf('approvals', machine, a.id),
    kind,
    source: 'approvals',
    machine,
    project: null,
    id: a.id,
    who: a.agent_name,
    title: a.summary_shown,
    reason: a.detail_shown,
    ms: a.asked_ms,
    expiresMs: a.expires_ms,
    hasShot: a.has_shot,
    choices,
  };
}

export function waitingItems(machine: string, entries: readonly WaitingEntry[]): InboxItem[] {
  const out: InboxItem[] = [];
  for (const e of entries) {
    if (e.kind === 'approval' && e.approval) out.push(approvalItem(machine, e.approval));
    else if (e.kind === 'optimizer') out.push(optimizerItem(machine, e));
  }
  return out;
}

function optimizerItem(machine: string, e: WaitingEntry): InboxItem {
  return {
    key: keyOf('optimizer', machine, e.id),
    kind: 'optimizer',
    source: 'optimizer',
    machine,
    project: null,
    id: e.id,
    who: e.name,
    title: e.text,
    reason: t.optimizerWhy,
    ms: e.ms,
    expiresMs: null,
    hasShot: false,
    choices: [{ label: t.seen, decision: 'seen', does: t.seenDoes }],
  };
}

// The accounts a daemon's bots heard from and holds until the owner lets them in.
export function telegramItems(machine: string, pending: readonly TelegramPendingUser[]): InboxItem[] {
  return pending.map((u) => {
    const name = [u.first_name, u.username ? `@${u.username}` : null].filter(Boolean).join(' ');
    return {
      key: keyOf('telegram', machine, String(u.id)),
      kind: 'telegram_user' as const,
      source: 'telegram' as const,
      machine,
      project: null,
      id: String(u.id),
      who: name || t.telegramWho(u.id),
      title: t.telegramTitle(u.id, name),
      reason: t.telegramWhy,
      ms: u.first_seen_ms,
      expiresMs: null,
      hasShot: false,
      choices: [
        { label: t.letIn, decision: 'allow', does: t.letInDoes },
        { label: t.block, decision: 'deny', does: t.blockDoes },
      ],
    };
  });
}

export function chiefRequestItems(machine: string, requests: readonly ChiefRequest[]): InboxItem[] {
  return requests
    .filter((r) => r.etat === 'validation')
    .map((r) => ({
      key: keyOf('chief', machine, r.id),
      kind: 'chief_request' as const,
      source: 'chief' as const,
      machine,
      project: null,
      id: r.id,
      who: r.demandeur_nom,
      title: `${r.type} : ${r.besoin}`,
      reason: r.raison + (r.hotes?.length ? `\n${t.hosts(r.hotes.join(', '))}` : ''),
      ms: r.created_ms,
      expiresMs: null,
      hasShot: false,
      choices: [
        { label: t.accept, decision: 'accept', does: t.chiefMayTake },
        { label: t.refuse, decision: 'refuse', does: t.chiefWillNot },
      ],
    }));
}

export function boardItems(machine: string, source: 'chief_actions' | `team:${string}`, who: string, pending: readonly BoardPending[]): InboxItem[] {
  const team = source !== 'chief_actions';
  return pending.map((p) => ({
    key: keyOf(source, machine, p.card),
    kind: team ? ('team_card' as const) : ('chief_action' as const),
    source,
    machine,
    project: null,
    id: p.card,
    who,
    title: p.resume,
    reason: [p.why, p.text].filter(Boolean).join('\n'),
    ms: p.at_ms,
    expiresMs: p.expires_ms,
    hasShot: false,
    choices: [
      { label: t.accept, decision: 'accept', does: team ? t.teamCardDoes : t.chiefCardDoes },
      { label: t.refuse, decision: 'refuse', does: team ? t.teamCardDropped : t.chiefCardDropped },
    ],
  }));
}

function sorted(items: InboxItem[]): InboxItem[] {
  return items.sort((a, b) => a.ms - b.ms || (a.key < b.key ? -1 : a.key > b.key ? 1 : 0));
}

// A fresh answer of one source on one machine replaces what that source had there; the app's
// own sources (requests, chats) are one list each.
// A reading that found what was there already gives the same state: the views draw nothing anew.
export function replaceSource(state: InboxState, source: Source, machine: string, items: readonly InboxItem[]): InboxState {
  const whole = source === 'requests' || source === 'chats';
  const mine = (i: InboxItem) => i.source === source && (whole || i.machine === machine);
  const had = state.items.filter(mine);
  if (had.length === items.length && JSON.stringify(sorted([...had])) === JSON.stringify(sorted([...items]))) return state;
  return { ...state, items: sorted([...state.items.filter((i) => !mine(i)), ...items]) };
}

function answer(state: InboxState, a: Answered): InboxState {
  return { ...state, answered: [a, ...state.answered.filter((x) => x.key !== a.key)].slice(0, ANSWERED_KEPT) };
}

function requestItems(state: InboxState, requests: readonly OwnerRequest[]): InboxState {
  const items = requests.map(ownerRequestItem).filter((i): i is InboxItem => i !== null);
  return replaceSource({ ...state, requests }, 'requests', 'app', items);
}

// `agents_claude_requests`: the whole book.
export function onRequests(state: InboxState, list: readonly OwnerRequest[]): InboxState {
  return JSON.stringify(list) === JSON.stringify(state.requests) ? state : requestItems(state, list);
}

// "agents_claude_request": a request filed, or any later change of it. A known one is replaced
// in place; a new one comes first, as the book lists them.
export function onOwnerRequest(state: InboxState, r: OwnerRequest): InboxState {
  const at = state.requests.findIndex((x) => x.id === r.id);
  const requests = at < 0 ? [r, ...state.requests] : state.requests.map((x, i) => (i === at ? r : x));
  return requestItems(state, requests);
}

// "agents_install": one step of a plan run, whichever view started it.
export function onInstall(state: InboxState, p: InstallProgress): InboxState {
  const steps = [...(state.runs[p.plan_id] ?? [])];
  while (steps.length < p.total) steps.push({ label: '', status: 'waiting', error: null });
  if (p.index < 0 || p.index >= steps.length) return state;
  steps[p.index] = { label: p.label, status: p.status, error: p.error ?? null };
  return { ...state, runs: { ...state.runs, [p.plan_id]: steps } };
}

// A request's plan steps: as the core kept them with the request, brought up to date by the run's
// events this page saw. A step nobody reported is still to come while the run goes on, and unknown
// once it has ended. A request with neither (no plan run, or one not started) has none.
export function requestSteps(state: InboxState, r: OwnerRequest): readonly RunStep[] {
  const run = r.plan_id ? state.runs[r.plan_id] : undefined;
  if (!run && !r.steps && r.state !== 'running') return [];
  const labels = r.step_labels ?? [];
  const unseen = r.state === 'running' ? 'waiting' : 'unknown';
  const ended = (s: RunStep): RunStep => (s.status === 'running' && r.state !== 'running' ? { ...s, status: 'unknown' } : s);
  const steps = labels.map((label, i): RunStep => {
    const seen = run?.[i];
    if (seen && seen.status !== 'waiting') return ended({ ...seen, label: seen.label || label });
    const kept = r.steps?.[i];
    if (kept && isStatus(kept.status)) return ended({ label: kept.label || label, status: kept.status, error: kept.error ?? null });
    return { label, status: unseen, error: null };
  });
  // Ended before any step ran (a machine busy with another run refused it): no step to show.
  return r.state !== 'running' && steps.every((s) => s.status === 'unknown') ? [] : steps;
}

// The steps a run is through with: done, failed or skipped.
export const stepsOver = (steps: readonly RunStep[]): number =>
  steps.filter((s) => s.status === 'done' || s.status === 'failed' || s.status === 'skipped').length;

const STATUSES: readonly string[] = ['running', 'done', 'failed', 'skipped'] satisfies StepStatus[];
const isStatus = (s: string): s is StepStatus => STATUSES.includes(s);

export const STATE_WORDS: Record<OwnerRequest['state'], string> = t.states;

// What came of a request, in one line: its state, with the reason or the error the core gave.
// The machine is named by its label: the core's refusal of a busy machine names its id.
export function requestOutcome(r: OwnerRequest, label: string = r.machine): string {
  if (r.state === 'failed') {
    const error = (r.error ?? '').replace(`déjà en cours sur ${r.machine} :`, `déjà en cours sur ${label} :`);
    return `${STATE_WORDS.failed} : ${error}`;
  }
  if (r.state === 'expired' && r.reason) return `${STATE_WORDS.expired} (${r.reason})`;
  return STATE_WORDS[r.state];
}

export const PARTS = ['voice_failed', 'faster_whisper_failed', 'browser_failed'] as const;
export type Part = (typeof PARTS)[number];

function partFailed(v: Json | PartFailed | undefined): PartFailed | null {
  if (!v || typeof v !== 'object' || Array.isArray(v)) return null;
  const { step, error, note } = v;
  return typeof step === 'string' && typeof error === 'string' && typeof note === 'string' ? { step, error, note } : null;
}

// The optional parts of a plan run that failed, in the order the core sets them. The core's note
// is written for the session that asked; the page words its own for the owner.
export function requestNotes(result: RequestResult | undefined): (PartFailed & { part: Part })[] {
  if (!result) return [];
  return PARTS.flatMap((part) => {
    const p = partFailed(result[part]);
    return p ? [{ ...p, part }] : [];
  });
}

function asObject(v: Json | undefined): { [key: string]: Json } | null {
  return v && typeof v === 'object' && !Array.isArray(v) ? v : null;
}

// What a daemon event ("agents_event", tagged with its machine) asks to read again.
const RELOADS: Record<string, Source> = {
  approval_asked: 'approvals',
  chief_task: 'chief',
  telegram_pending: 'telegram',
  // A turn that ended may have left a card on the Chief's or a lead's board.
  turn_end: 'chief_actions',
};

// A daemon event. Gives the new state and, when the event means a source changed without saying
// how, that source to read again.
export function onDaemonEvent(state: InboxState, event: Json, now: number): { state: InboxState; reload: Source | null; machine: string } {
  const e = asObject(event);
  const machine = typeof e?.machine === 'string' ? e.machine : 'local';
  if (!e) return { state, reload: null, machine };
  if (e.kind === 'approval_resolved' && typeof e.id === 'string') {
    const key = keyOf('approvals', machine, e.id);
    // Decided in the page, it has already left the list: its title is in what was decided.
    const title = state.items.find((i) => i.key === key)?.title ?? state.answered.find((a) => a.key === key)?.title ?? e.id;
    const outcome = typeof e.outcome === 'string' ? (t.resolved[e.outcome] ?? e.outcome) : t.answered;
    const rest = { ...state, items: state.items.filter((i) => i.key !== key) };
    return { state: answer(rest, { key, title, outcome, ms: now }), reload: null, machine };
  }
  const reload = typeof e.kind === 'string' ? (RELOADS[e.kind] ?? null) : null;
  return { state, reload, machine };
}

// `inbox_decided`: what the core kept of the decisions, with those this page took that the core
// has not told back yet; the newest first.
export function onDecidedList(state: InboxState, kept: readonly Answered[]): InboxState {
  const known = new Set(kept.map((a) => a.key));
  const answered = [...kept, ...state.answered.filter((a) => !known.has(a.key))].sort((a, b) => b.ms - a.ms).slice(0, ANSWERED_KEPT);
  return JSON.stringify(answered) === JSON.stringify(state.answered) ? state : { ...state, answered };
}

// "inbox_decided": a decision the core just noted, from this window or another.
export function onDecidedEntry(state: InboxState, a: Answered): InboxState {
  const had = state.answered.find((x) => x.key === a.key);
  if (had && had.title === a.title && had.outcome === a.outcome && had.ms === a.ms) return state;
  return answer(state, a);
}

// The owner decided in the page: the item leaves the list at once, with what the core answered.
export function decided(state: InboxState, key: string, outcome: string, now: number, title?: string): InboxState {
  const was = state.items.find((i) => i.key === key);
  // The daemon's event came before its reply: what it said stays.
  if (!was && state.answered.some((a) => a.key === key)) return state;
  const rest = { ...state, items: state.items.filter((i) => i.key !== key) };
  return answer(rest, { key, title: was?.title ?? title ?? key, outcome, ms: now });
}

// Machines no longer registered: their items go, the app's own (its book, its chats) stay.
export function keepMachines(state: InboxState, machines: readonly string[]): InboxState {
  const own = (i: InboxItem) => i.source === 'requests' || i.source === 'chats' || machines.includes(i.machine);
  return state.items.every(own) ? state : { ...state, items: state.items.filter(own) };
}

// Outcome words of a decision the core took without saying more than "ok".
export function decisionWords(kind: ItemKind, decision: string): string {
  if (decision === 'seen') return t.markedSeen;
  const yes = decision === 'accept' || decision === 'allow' || decision === 'always';
  if (kind === 'telegram_user') return yes ? t.letInDone : t.blocked;
  if (kind === 'team_card' || kind === 'chief_action' || kind === 'chief_request') return yes ? t.accepted : t.refused;
  return decision === 'always' ? t.alwaysAllowed : yes ? t.allowed : t.refused;
}

// What waits, in all and per project of the app (the chats' asks).
export function counts(items: readonly InboxItem[]): { total: number; byProject: Record<string, number> } {
  const byProject: Record<string, number> = {};
  for (const i of items) if (i.project) byProject[i.project] = (byProject[i.project] ?? 0) + 1;
  return { total: items.length, byProject };
}

// The machine whose daemon events the core relays, as its last link notice said; `connected` is
// null before the first notice.
export interface Relayed {
  machine: string;
  connected: boolean | null;
}

// What the periodic read reads of one machine. The relayed machine's events say when its
// approvals, Chief requests and Telegram accounts change: only what comes with no event is read
// (the boards' cards, the optimizer's runs in /waiting); while its relay is down nothing is, the
// link coming back reads it whole. Every other machine is read whole, no event comes from it.
export type TickRead = 'all' | 'quiet' | 'none';

export function tickRead(machine: string, relayed: Relayed): TickRead {
  if (machine !== relayed.machine || relayed.connected === null) return 'all';
  return relayed.connected ? 'quiet' : 'none';
}

// A waiting request leaves the book's "waiting" at its expiry with no event: the book is read
// again once one is past it.
export function requestsDue(state: InboxState, now: number): boolean {
  return state.requests.some((r) => r.state === 'waiting' && r.expires_ms <= now);
}

// The owner's inbox: everything that waits for the owner on every machine, and what was decided
// lately. Pure: the live store feeds it what the app and the daemons answer and send.
import type { Json } from '../bridge/declare';
import type { ApprovalView, BoardPending, ChiefRequest, OwnerRequest, WaitingEntry } from '../bridge/owner-types';

export type ItemKind =
  | 'owner_request'
  | 'permission'
  | 'site_request'
  | 'browser_action'
  | 'team_card'
  | 'chief_request'
  | 'chief_action'
  | 'optimizer';

// Where an item comes from, so that a fresh answer of that source replaces exactly its items.
export type Source = 'requests' | 'approvals' | 'chief' | 'chief_actions' | 'optimizer' | `team:${string}`;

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

export interface InboxState {
  items: readonly InboxItem[];
  answered: readonly Answered[];
}

export const EMPTY: InboxState = { items: [], answered: [] };
const ANSWERED_KEPT = 50;

export const KIND_LABEL: Record<ItemKind, string> = {
  owner_request: 'Control request',
  permission: 'Permission',
  site_request: 'Site request',
  browser_action: 'Browser action',
  team_card: 'Team card',
  chief_request: 'Chief request',
  chief_action: 'Chief card',
  optimizer: 'Optimizer',
};

const keyOf = (source: Source, machine: string, id: string): string => `${source}|${machine}|${id}`;

function place(machine: string): string {
  return machine === 'local' ? 'this machine' : machine;
}

export function ownerRequestItem(r: OwnerRequest): InboxItem | null {
  if (r.state !== 'waiting') return null;
  const commands = r.commands ? `\n${r.commands}` : '';
  return {
    key: keyOf('requests', 'app', r.id),
    kind: 'owner_request',
    source: 'requests',
    machine: r.machine,
    id: r.id,
    who: r.session,
    title: r.summary,
    reason: `${r.tool} on ${place(r.machine)}${r.host ? ` (${r.host})` : ''}${commands}`,
    ms: r.created_ms,
    expiresMs: r.expires_ms,
    hasShot: false,
    choices: [
      { label: 'Accept', decision: 'accept', does: `Runs it now: ${r.summary}` },
      { label: 'Refuse', decision: 'refuse', does: 'Nothing is run; the request ends refused.' },
    ],
  };
}

const isSiteRequest = (tool: string): boolean => tool === 'browser_request_site' || tool.endsWith('__browser_request_site');
const isBrowserAct = (a: ApprovalView): boolean => a.has_shot || /(^|__)browser_/.test(a.tool);

export function approvalItem(machine: string, a: ApprovalView): InboxItem {
  const kind: ItemKind = isSiteRequest(a.tool) ? 'site_request' : isBrowserAct(a) ? 'browser_action' : 'permission';
  const allow =
    kind === 'site_request'
      ? "The site is granted to this agent's browser."
      : kind === 'browser_action'
        ? "The agent's browser does this action on the page shown."
        : "The agent's claude runs this once.";
  const choices: Choice[] = [{ label: 'Allow', decision: 'allow', does: allow }];
  if (a.always_offered && !a.always_ask)
    choices.push({ label: 'Always', decision: 'always', does: 'Allowed now and, by a rule, from now on.' });
  choices.push({ label: 'Deny', decision: 'deny', does: 'The agent is told no and goes on without it.' });
  return {
    key: keyOf('approvals', machine, a.id),
    kind,
    source: 'approvals',
    machine,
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
    id: e.id,
    who: e.name,
    title: e.text,
    reason: 'Recommendations of a daily analysis you have not opened yet.',
    ms: e.ms,
    expiresMs: null,
    hasShot: false,
    choices: [{ label: 'Mark seen', decision: 'seen', does: 'The analysis is marked seen; its recommendations stay in the optimizer.' }],
  };
}

export function chiefRequestItems(machine: string, requests: readonly ChiefRequest[]): InboxItem[] {
  return requests
    .filter((r) => r.etat === 'validation')
    .map((r) => ({
      key: keyOf('chief', machine, r.id),
      kind: 'chief_request' as const,
      source: 'chief' as const,
      machine,
      id: r.id,
      who: r.demandeur_nom,
      title: `${r.type} : ${r.besoin}`,
      reason: r.raison + (r.hotes?.length ? `\nhôtes : ${r.hotes.join(', ')}` : ''),
      ms: r.created_ms,
      expiresMs: null,
      hasShot: false,
      choices: [
        { label: 'Accept', decision: 'accept', does: 'The Chief may take the request and carry it out.' },
        { label: 'Refuse', decision: 'refuse', does: 'The request is refused; the Chief does not carry it out.' },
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
    id: p.card,
    who,
    title: p.resume,
    reason: [p.why, p.text].filter(Boolean).join('\n'),
    ms: p.at_ms,
    expiresMs: p.expires_ms,
    hasShot: false,
    choices: [
      {
        label: 'Accept',
        decision: 'accept',
        does: team ? "The lead's change is made (it can be undone from the team journal)." : "The Chief's action goes ahead.",
      },
      { label: 'Refuse', decision: 'refuse', does: team ? "The lead's change is dropped." : "The Chief's action is dropped." },
    ],
  }));
}

function sorted(items: InboxItem[]): InboxItem[] {
  return items.sort((a, b) => a.ms - b.ms || (a.key < b.key ? -1 : a.key > b.key ? 1 : 0));
}

// A fresh answer of one source on one machine replaces what that source had there.
export function replaceSource(state: InboxState, source: Source, machine: string, items: readonly InboxItem[]): InboxState {
  const kept = state.items.filter((i) => !(i.source === source && (source === 'requests' || i.machine === machine)));
  return { ...state, items: sorted([...kept, ...items]) };
}

function answer(state: InboxState, a: Answered): InboxState {
  return { ...state, answered: [a, ...state.answered.filter((x) => x.key !== a.key)].slice(0, ANSWERED_KEPT) };
}

const REQUEST_OUTCOME: Record<Exclude<OwnerRequest['state'], 'waiting'>, string> = {
  running: 'Accepted: running',
  done: 'Done',
  refused: 'Refused',
  expired: 'Expired: nothing was run',
  failed: 'Failed',
};

// "agents_claude_request": a request filed, or any later change of it.
export function onOwnerRequest(state: InboxState, r: OwnerRequest, now: number): InboxState {
  const key = keyOf('requests', 'app', r.id);
  const item = ownerRequestItem(r);
  const others = state.items.filter((i) => i.key !== key);
  if (item || r.state === 'waiting') return { ...state, items: item ? sorted([...others, item]) : others };
  const detail = r.state === 'failed' ? `: ${r.error ?? ''}` : r.state === 'expired' && r.reason ? ` (${r.reason})` : '';
  return answer({ ...state, items: others }, { key, title: r.summary, outcome: REQUEST_OUTCOME[r.state] + detail, ms: now });
}

const RESOLVED: Record<string, string> = {
  allowed: 'Allowed: the agent got the answer',
  refused: 'Denied: the agent got the answer',
  expired: 'Expired: refused after 30 minutes',
  cut: 'Refused by the general cut',
  gone: 'Withdrawn: the agent no longer waits for it',
};

function asObject(v: Json | undefined): { [key: string]: Json } | null {
  return v && typeof v === 'object' && !Array.isArray(v) ? v : null;
}

// A daemon event ("agents_event", tagged with its machine). Gives the new state and, when the
// event means a source changed without saying how, that source to read again.
export function onDaemonEvent(state: InboxState, event: Json, now: number): { state: InboxState; reload: Source | null; machine: string } {
  const e = asObject(event);
  const machine = typeof e?.machine === 'string' ? e.machine : 'local';
  if (!e) return { state, reload: null, machine };
  if (e.kind === 'approval_asked') return { state, reload: 'approvals', machine };
  if (e.kind === 'approval_resolved' && typeof e.id === 'string') {
    const key = keyOf('approvals', machine, e.id);
    // Decided in the page, it has already left the list: its title is in what was decided.
    const title = state.items.find((i) => i.key === key)?.title ?? state.answered.find((a) => a.key === key)?.title ?? e.id;
    const outcome = typeof e.outcome === 'string' ? (RESOLVED[e.outcome] ?? e.outcome) : 'Answered';
    const rest = { ...state, items: state.items.filter((i) => i.key !== key) };
    return { state: answer(rest, { key, title, outcome, ms: now }), reload: null, machine };
  }
  if (e.kind === 'chief_task') return { state, reload: 'chief', machine };
  return { state, reload: null, machine };
}

// The owner decided in the page: the item leaves the list at once, with what the core answered.
export function decided(state: InboxState, key: string, outcome: string, now: number): InboxState {
  const was = state.items.find((i) => i.key === key);
  // The daemon's event came before its reply: what it said stays.
  if (!was && state.answered.some((a) => a.key === key)) return state;
  const rest = { ...state, items: state.items.filter((i) => i.key !== key) };
  return answer(rest, { key, title: was?.title ?? key, outcome, ms: now });
}

// Outcome words of a decision the daemon took without saying more than "ok".
export function decisionWords(kind: ItemKind, decision: string): string {
  if (decision === 'seen') return 'Marked seen';
  const yes = decision === 'accept' || decision === 'allow' || decision === 'always';
  if (kind === 'team_card' || kind === 'chief_action' || kind === 'chief_request') return yes ? 'Accepted' : 'Refused';
  return decision === 'always' ? 'Always allowed' : yes ? 'Allowed' : 'Denied';
}

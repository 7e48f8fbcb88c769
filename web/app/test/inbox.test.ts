// The owner's inbox: what each source puts in it, how events keep it live, and what is shown
// once an item is decided.
import { describe, expect, it } from 'vitest';
import type { ApprovalView, BoardPending, ChiefRequest, OwnerRequest } from '../src/bridge/owner-types';
import {
  EMPTY,
  approvalItem,
  boardItems,
  chiefRequestItems,
  decided,
  onDaemonEvent,
  onOwnerRequest,
  replaceSource,
  waitingItems,
} from '../src/stores/inbox';
import { bodyOf } from '../src/stores/daemon';

const request = (over: Partial<OwnerRequest> = {}): OwnerRequest => ({
  id: 'r1',
  tool: 'agents_update',
  machine: 'vps-1',
  host: 'vps.example',
  session: 'Masession',
  summary: 'Mettre à jour dudove sur vps-1',
  created_ms: 1000,
  expires_ms: 901000,
  commands: '# étape\ntrue',
  state: 'waiting',
  ...over,
});

const approval = (over: Partial<ApprovalView> = {}): ApprovalView => ({
  id: 'a1',
  agent: 'alpha',
  request_id: 'q1',
  tool: 'Bash',
  summary: 'Bash : sudo reboot',
  asked_ms: 2000,
  detail: 'commande : sudo reboot',
  agent_name: 'Alpha',
  summary_shown: 'Bash : sudo reboot',
  detail_shown: 'commande : sudo reboot',
  invisible: false,
  always_ask: false,
  always_offered: false,
  app_only: false,
  sha: null,
  oneshot: false,
  expires_ms: 1802000,
  has_shot: false,
  ...over,
});

const card = (over: Partial<BoardPending> = {}): BoardPending => ({
  at_ms: 3000,
  card: 'c1',
  expires_ms: 86403000,
  id: 'o1',
  kind: 'agent_edit',
  machine: null,
  resume: 'modèle de Bêta',
  role: null,
  text: 'sonnet',
  why: 'changement de modèle',
  ...over,
});

describe('what each source puts in the inbox', () => {
  it('keeps an owner request only while it waits, with its commands as the reason', () => {
    const st = onOwnerRequest(EMPTY, request(), 5);
    expect(st.items).toHaveLength(1);
    expect(st.items[0]).toMatchObject({ kind: 'owner_request', id: 'r1', who: 'Masession', expiresMs: 901000 });
    expect(st.items[0]!.reason).toContain('agents_update on vps-1 (vps.example)\n# étape\ntrue');
    expect(st.items[0]!.choices.map((c) => c.label)).toEqual(['Accept', 'Refuse']);
    expect(st.items[0]!.choices[0]!.does).toBe('Runs it now: Mettre à jour dudove sur vps-1');
  });

  it.each([
    ['Bash', false, false, 'permission', ['Allow', 'Deny']],
    ['Bash', false, true, 'permission', ['Allow', 'Always', 'Deny']],
    ['mcp__kestrune-agent__browser_request_site', false, false, 'site_request', ['Allow', 'Deny']],
    ['mcp__kestrune-agent__browser_click', true, false, 'browser_action', ['Allow', 'Deny']],
  ] as const)('an approval of %s (shot %s, always %s) is a %s with %j', (tool, hasShot, always, kind, labels) => {
    const item = approvalItem('local', approval({ tool, has_shot: hasShot, always_offered: always }));
    expect(item.kind).toBe(kind);
    expect(item.hasShot).toBe(hasShot);
    expect(item.choices.map((c) => c.label)).toEqual(labels);
    expect(item.reason).toBe('commande : sudo reboot');
  });

  it('offers no "always" for a tool that asks every time, even when a rule could be kept', () => {
    const item = approvalItem('local', approval({ always_offered: true, always_ask: true }));
    expect(item.choices.map((c) => c.decision)).toEqual(['allow', 'deny']);
  });

  it('shows the texts made safe to read, never the raw ones', () => {
    const item = approvalItem('local', approval({ summary: 'a\u200bb', summary_shown: 'a⟨U+200B⟩b' }));
    expect(item.title).toBe('a⟨U+200B⟩b');
  });

  it('takes approvals and the optimizer from the waiting list, and leaves questions out', () => {
    const items = waitingItems('local', [
      { kind: 'approval', id: 'a1', agent: 'alpha', name: 'Alpha', ms: 2000, text: 'x', approval: approval() },
      { kind: 'question', id: 'q', agent: 'alpha', name: 'Alpha', ms: 1, text: 'On part ?' },
      { kind: 'optimizer', id: 'run-1', name: 'Optimiseur', ms: 3, text: '3 recommandations' },
    ]);
    expect(items.map((i) => [i.kind, i.source])).toEqual([
      ['permission', 'approvals'],
      ['optimizer', 'optimizer'],
    ]);
  });

  it('keeps only the Chief requests in validation', () => {
    const base = { type: 'rendu', demandeur: 'b', demandeur_nom: 'Bêta', besoin: 'un rendu', raison: 'client', accord: false, created_ms: 1, updated_ms: 1, note: null, fichiers: [] };
    const items = chiefRequestItems('local', [
      { ...base, id: 't1', etat: 'validation' },
      { ...base, id: 't2', etat: 'attente' },
      { ...base, id: 't3', etat: 'faite' },
    ] as ChiefRequest[]);
    expect(items.map((i) => i.id)).toEqual(['t1']);
    expect(items[0]).toMatchObject({ kind: 'chief_request', who: 'Bêta', title: 'rendu : un rendu' });
  });

  it("names a team card by its card id, for the lead's card route", () => {
    const [item] = boardItems('vps-1', 'team:lead1', 'Lina', [card()]);
    expect(item).toMatchObject({ kind: 'team_card', id: 'c1', source: 'team:lead1', who: 'Lina', reason: 'changement de modèle\nsonnet' });
  });
});

describe('keeping the inbox live', () => {
  it('a fresh answer of one source on one machine replaces only that', () => {
    let st = replaceSource(EMPTY, 'approvals', 'local', [approvalItem('local', approval({ id: 'a1' }))]);
    st = replaceSource(st, 'approvals', 'vps-1', [approvalItem('vps-1', approval({ id: 'a1', asked_ms: 1 }))]);
    st = replaceSource(st, 'chief_actions', 'local', boardItems('local', 'chief_actions', 'Chief', [card()]));
    expect(st.items.map((i) => `${i.machine}:${i.kind}`)).toEqual(['vps-1:permission', 'local:permission', 'local:chief_action']);
    st = replaceSource(st, 'approvals', 'local', []);
    expect(st.items.map((i) => `${i.machine}:${i.kind}`)).toEqual(['vps-1:permission', 'local:chief_action']);
  });

  it.each([
    ['refused', {}, 'Refused'],
    ['done', { result: { removed: true } }, 'Done'],
    ['failed', { error: 'la machine vps-1 a changé (hôte ou clé) depuis la demande : rien n\'a été lancé' }, "Failed: la machine vps-1 a changé (hôte ou clé) depuis la demande : rien n'a été lancé"],
    ['expired', { reason: 'machine retirée' }, 'Expired: nothing was run (machine retirée)'],
    ['running', {}, 'Accepted: running'],
  ] as const)('a request that became %s leaves the list, said so', (state, extra, outcome) => {
    const waiting = onOwnerRequest(EMPTY, request(), 1);
    const st = onOwnerRequest(waiting, request({ state, ...extra }), 9);
    expect(st.items).toEqual([]);
    expect(st.answered).toEqual([{ key: waiting.items[0]!.key, title: 'Mettre à jour dudove sur vps-1', outcome, ms: 9 }]);
  });

  it('an asked approval reads the machine again; a resolved one leaves with its outcome', () => {
    const asked = onDaemonEvent(EMPTY, { kind: 'approval_asked', machine: 'vps-1', pending: { id: 'a1' } }, 1);
    expect(asked.reload).toBe('approvals');
    expect(asked.machine).toBe('vps-1');
    const st = replaceSource(EMPTY, 'approvals', 'vps-1', [approvalItem('vps-1', approval())]);
    // The same id on another machine is another approval.
    const other = onDaemonEvent(st, { kind: 'approval_resolved', machine: 'local', id: 'a1', outcome: 'allowed' }, 2);
    expect(other.state.items).toHaveLength(1);
    const gone = onDaemonEvent(st, { kind: 'approval_resolved', machine: 'vps-1', id: 'a1', outcome: 'gone' }, 3);
    expect(gone.state.items).toEqual([]);
    expect(gone.state.answered[0]).toMatchObject({ title: 'Bash : sudo reboot', outcome: 'Withdrawn: the agent no longer waits for it' });
  });

  it('an event of the Chief reads its requests again; other events change nothing', () => {
    expect(onDaemonEvent(EMPTY, { kind: 'chief_task', machine: 'local' }, 1).reload).toBe('chief');
    const quiet = onDaemonEvent(EMPTY, { kind: 'message', machine: 'local' }, 1);
    expect(quiet).toEqual({ state: EMPTY, reload: null, machine: 'local' });
    expect(onDaemonEvent(EMPTY, 'not an object', 1).reload).toBeNull();
  });

  it('a decision in the page replaces the first word when the event comes after it', () => {
    let st = replaceSource(EMPTY, 'approvals', 'local', [approvalItem('local', approval())]);
    st = decided(st, st.items[0]!.key, 'Allowed', 4);
    expect(st.items).toEqual([]);
    st = onDaemonEvent(st, { kind: 'approval_resolved', machine: 'local', id: 'a1', outcome: 'allowed' }, 5).state;
    expect(st.answered).toEqual([{ key: 'approvals|local|a1', title: 'Bash : sudo reboot', outcome: 'Allowed: the agent got the answer', ms: 5 }]);
  });

  it("keeps the daemon's word when its event comes before the reply to the decision", () => {
    let st = replaceSource(EMPTY, 'approvals', 'local', [approvalItem('local', approval())]);
    st = onDaemonEvent(st, { kind: 'approval_resolved', machine: 'local', id: 'a1', outcome: 'allowed' }, 4).state;
    st = decided(st, 'approvals|local|a1', 'Allowed', 5);
    expect(st.answered).toEqual([{ key: 'approvals|local|a1', title: 'Bash : sudo reboot', outcome: 'Allowed: the agent got the answer', ms: 4 }]);
  });

  it('keeps the last fifty decisions, newest first', () => {
    let st = EMPTY;
    for (let i = 0; i < 60; i++) st = onOwnerRequest(st, request({ id: `r${i}`, state: 'refused' }), i);
    expect(st.answered).toHaveLength(50);
    expect(st.answered[0]!.ms).toBe(59);
  });
});

describe('a daemon reply through the proxy', () => {
  it.each([
    [{ status: 200, body: { ok: true } }, { ok: true }],
    [{ status: 202, body: { id: 'run' } }, { id: 'run' }],
  ])('gives the body of a 2xx reply', (out, body) => expect(bodyOf(out)).toEqual(body));

  it.each([
    [{ status: 404, body: { error: 'gone' } }, 'gone'],
    [{ status: 502, body: null }, 'dudove répond 502'],
  ])('throws the daemon own words otherwise', (out, words) => expect(() => bodyOf(out)).toThrow(words));
});

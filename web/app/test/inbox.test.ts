// The owner's inbox: what each source puts in it, how events keep it live, and what is shown
// once an item is decided.
import { describe, expect, it } from 'vitest';
import type { ApprovalView, BoardPending, ChiefRequest, OwnerRequest } from '../src/bridge/owner-types';
import type { Project } from '../src/bridge/types';
import {
  EMPTY,
  approvalItem,
  boardItems,
  chatAskItems,
  keepMachines,
  chiefRequestItems,
  counts,
  decided,
  onDecidedEntry,
  onDecidedList,
  onDaemonEvent,
  onInstall,
  onOwnerRequest,
  onRequests,
  projectOf,
  replaceSource,
  requestNotes,
  requestOutcome,
  requestReason,
  requestSteps,
  requestsDue,
  stepsOver,
  telegramItems,
  tickRead,
  waitingItems,
} from '../src/stores/inbox';
import type { Term } from '../src/stores/sessions';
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
  it('keeps an owner request waiting while it waits, with its commands as the reason', () => {
    const st = onOwnerRequest(EMPTY, request());
    expect(st.items).toHaveLength(1);
    expect(st.items[0]).toMatchObject({ kind: 'owner_request', id: 'r1', who: 'Masession', expiresMs: 901000 });
    expect(st.items[0]!.reason).toContain('agents_update sur vps-1 (vps.example)\n# étape\ntrue');
    expect(st.items[0]!.choices.map((c) => c.label)).toEqual(['Accepter', 'Refuser']);
    expect(st.items[0]!.choices[0]!.does).toBe('Lancé tout de suite : Mettre à jour dudove sur vps-1');
  });

  it('says a waiting plan by its labelled steps, not its commands', () => {
    const st = onOwnerRequest(EMPTY, request({ step_labels: ['Envoyer dudove', 'Installer le service'], commands: '# Envoyer dudove\nscp a kt:/tmp\n# Installer le service\nssh kt install' }));
    expect(st.items[0]!.reason).toBe('agents_update sur vps-1 (vps.example)\n1. Envoyer dudove\n2. Installer le service');
  });

  it.each([
    ['vps-1', 'KT', 'agents_update sur KT (vps.example)\n1. Envoyer dudove'],
    ['local', 'KT', 'agents_update sur cette machine (vps.example)\n1. Envoyer dudove'],
  ])('names the machine of %s by the label the owner gave it', (machine, label, reason) => {
    expect(requestReason(request({ machine, step_labels: ['Envoyer dudove'] }), label)).toBe(reason);
  });

  it.each([
    ['Bash', false, false, 'permission', ['Autoriser', 'Refuser']],
    ['Bash', false, true, 'permission', ['Autoriser', 'Toujours', 'Refuser']],
    ['mcp__kestrune-agent__browser_request_site', false, false, 'site_request', ['Autoriser', 'Refuser']],
    ['mcp__kestrune-agent__browser_click', true, false, 'browser_action', ['Autoriser', 'Refuser']],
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
    // Read again unchanged, every few seconds: the same state, nothing drawn anew.
    expect(replaceSource(st, 'approvals', 'vps-1', [approvalItem('vps-1', approval({ id: 'a1', asked_ms: 1 }))])).toBe(st);
  });

  it.each([
    ['refused', {}, 'Refusée'],
    ['done', { result: { removed: true } }, 'Terminée'],
    ['failed', { error: "la machine vps-1 a changé (hôte ou clé) depuis la demande : rien n'a été lancé" }, "Échouée : la machine vps-1 a changé (hôte ou clé) depuis la demande : rien n'a été lancé"],
    ['expired', { reason: 'machine retirée' }, "Expirée : rien n'a été lancé (machine retirée)"],
    ['running', {}, 'Acceptée : en cours'],
  ] as const)('a request that became %s stops waiting and stays listed, said so', (state, extra, outcome) => {
    const waiting = onOwnerRequest(EMPTY, request());
    const st = onOwnerRequest(waiting, request({ state, ...extra }));
    expect(st.items).toEqual([]);
    expect(st.requests.map((r) => [r.id, r.state])).toEqual([['r1', state]]);
    expect(requestOutcome(st.requests[0]!)).toBe(outcome);
  });

  it('names a busy machine by its label', () => {
    const r = request({ state: 'failed', machine: 'kt-vps', error: 'une installation ou une mise à jour est déjà en cours sur kt-vps : attends sa fin' });
    expect(requestOutcome(r, 'Serveur de test')).toBe('Échouée : une installation ou une mise à jour est déjà en cours sur Serveur de test : attends sa fin');
  });

  it('lists the book as the core gives it, and puts a newly filed request first', () => {
    let st = onRequests(EMPTY, [request({ id: 'r2', state: 'done' }), request({ id: 'r1', state: 'waiting' })]);
    expect(st.items.map((i) => i.id)).toEqual(['r1']);
    st = onOwnerRequest(st, request({ id: 'r3' }));
    expect(st.requests.map((r) => r.id)).toEqual(['r3', 'r2', 'r1']);
    expect(st.items.map((i) => i.id)).toEqual(['r1', 'r3']);
    // A fresh read of the book replaces what the page held.
    st = onRequests(st, [request({ id: 'r3', state: 'refused' })]);
    expect(st.requests.map((r) => r.id)).toEqual(['r3']);
    expect(st.items).toEqual([]);
    // The same book read again, every few seconds: nothing is drawn anew.
    expect(onRequests(st, [request({ id: 'r3', state: 'refused' })])).toBe(st);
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
    expect(gone.state.answered[0]).toMatchObject({ title: 'Bash : sudo reboot', outcome: "Retirée : l'agent ne l'attend plus" });
  });

  it.each([
    ['chief_task', 'chief'],
    ['telegram_pending', 'telegram'],
    ['turn_end', 'chief_actions'],
  ] as const)('an event %s reads %s again', (kind, source) => {
    expect(onDaemonEvent(EMPTY, { kind, machine: 'vps-1' }, 1)).toMatchObject({ reload: source, machine: 'vps-1' });
  });

  it('other events change nothing', () => {
    const quiet = onDaemonEvent(EMPTY, { kind: 'message', machine: 'local' }, 1);
    expect(quiet).toEqual({ state: EMPTY, reload: null, machine: 'local' });
    expect(onDaemonEvent(EMPTY, 'not an object', 1).reload).toBeNull();
  });

  it('a decision in the page replaces the first word when the event comes after it', () => {
    let st = replaceSource(EMPTY, 'approvals', 'local', [approvalItem('local', approval())]);
    st = decided(st, st.items[0]!.key, 'Autorisée', 4);
    expect(st.items).toEqual([]);
    st = onDaemonEvent(st, { kind: 'approval_resolved', machine: 'local', id: 'a1', outcome: 'allowed' }, 5).state;
    expect(st.answered).toEqual([{ key: 'approvals|local|a1', title: 'Bash : sudo reboot', outcome: "Autorisée : l'agent a sa réponse", ms: 5 }]);
  });

  it("keeps the daemon's word when its event comes before the reply to the decision", () => {
    let st = replaceSource(EMPTY, 'approvals', 'local', [approvalItem('local', approval())]);
    st = onDaemonEvent(st, { kind: 'approval_resolved', machine: 'local', id: 'a1', outcome: 'allowed' }, 4).state;
    st = decided(st, 'approvals|local|a1', 'Autorisée', 5);
    expect(st.answered).toEqual([{ key: 'approvals|local|a1', title: 'Bash : sudo reboot', outcome: "Autorisée : l'agent a sa réponse", ms: 4 }]);
  });

  it('keeps the last fifty decisions, newest first', () => {
    let st = EMPTY;
    for (let i = 0; i < 60; i++) st = decided(replaceSource(st, 'approvals', 'local', [approvalItem('local', approval({ id: `a${i}` }))]), `approvals|local|a${i}`, 'Autorisée', i);
    expect(st.answered).toHaveLength(50);
    expect(st.answered[0]!.ms).toBe(59);
  });
});

describe('what was decided, as the core keeps it', () => {
  const a = (key: string, ms: number, outcome = 'Autorisée') => ({ key, title: `t ${key}`, outcome, ms });

  it("a reloaded page lists the core's decisions, and keeps its own the core has not told back yet", () => {
    // A reloaded page: nothing of its own.
    expect(onDecidedList(EMPTY, [a('k2', 20), a('k1', 10)]).answered).toEqual([a('k2', 20), a('k1', 10)]);
    // A page that decided k3 while the list was read: the core's words win for what both have.
    const mine = { ...EMPTY, answered: [a('k3', 30), a('k1', 11, 'Refusée')] };
    expect(onDecidedList(mine, [a('k2', 20), a('k1', 10)]).answered).toEqual([a('k3', 30), a('k2', 20), a('k1', 10)]);
    const full = Array.from({ length: 60 }, (_, i) => a(`k${i}`, i));
    expect(onDecidedList(EMPTY, full).answered).toHaveLength(50);
    expect(onDecidedList(EMPTY, full).answered[0]!.ms).toBe(59);
  });

  it("another window's decision comes first; the same told twice changes nothing", () => {
    const st = onDecidedList(EMPTY, [a('k1', 10)]);
    const told = onDecidedEntry(st, a('k2', 20));
    expect(told.answered.map((x) => x.key)).toEqual(['k2', 'k1']);
    expect(onDecidedEntry(told, a('k2', 20))).toBe(told);
    expect(onDecidedList(told, [a('k2', 20), a('k1', 10)])).toBe(told);
  });
});

describe('what an idle window reads every few seconds', () => {
  it.each([
    // The relayed machine: its events tell the rest, its link coming back reads it whole.
    ['local', { machine: 'local', connected: true }, 'quiet'],
    ['local', { machine: 'local', connected: false }, 'none'],
    // No notice yet: what the relay does is not known.
    ['local', { machine: 'local', connected: null }, 'all'],
    // The agents view moved the relay: the machine it left sends no event any more.
    ['local', { machine: 'vps-1', connected: true }, 'all'],
    ['vps-1', { machine: 'local', connected: false }, 'all'],
  ] as const)('%s with the relay on %o reads %s', (machine, relayed, what) => {
    expect(tickRead(machine, relayed)).toBe(what);
  });

  it('reads the book again only once a waiting request is past its expiry', () => {
    const st = onRequests(EMPTY, [request({ id: 'r1', state: 'waiting', expires_ms: 100 }), request({ id: 'r2', state: 'expired', expires_ms: 10 })]);
    expect(requestsDue(st, 99)).toBe(false);
    expect(requestsDue(st, 100)).toBe(true);
    expect(requestsDue(onRequests(st, [request({ id: 'r1', state: 'done', expires_ms: 100 })]), 1000)).toBe(false);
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

const term = (over: Partial<Term> = {}): Term => ({
  termId: 'chat-1',
  seq: 1,
  provider: 'claude',
  sessionId: 'abcdef1234',
  model: null,
  turnOpen: true,
  phase: null,
  openTools: [],
  permissions: [{ request_id: 'p1', tool_name: 'Bash', tool_use_id: null, input_digest: 'ls /', description: 'Lister', decision_reason: null, asked_ms: 7, always_offered: true }],
  block: null,
  hung: false,
  producedMs: 0,
  ended: false,
  exitCode: null,
  queue: null,
  tasks: [],
  lastText: null,
  unseenFinish: false,
  ...over,
});

const project = (id: string, path: string): Project => ({ id, name: id.toUpperCase(), path }) as Project;

describe("the app's chats in every project", () => {
  const projects = [project('a', '/w/a'), project('b', '/w/b'), project('bb', '/w/b/sub')];

  it.each([
    ['/w/b', 'b'],
    ['/w/b/sub/x', 'bb'],
    ['/w/bc', null],
    [undefined, null],
  ] as const)('a chat in %s is in the project %s', (cwd, id) => expect(projectOf(cwd, projects)).toBe(id));

  it("counts an ask of a chat in another project, under that project, and leaves ended chats out", () => {
    const items = chatAskItems(
      { 'chat-1': term(), 'chat-2': term({ termId: 'chat-2', ended: true }), 'chat-3': term({ termId: 'chat-3', permissions: [] }) },
      { 'chat-1': '/w/b', 'chat-2': '/w/a' },
      projects,
      { 'chat-1': 'Revue' },
    );
    expect(items).toHaveLength(1);
    expect(items[0]).toMatchObject({ kind: 'chat_permission', project: 'b', machine: 'chat-1', id: 'p1', who: 'Revue', title: 'Bash · B', reason: 'Lister\nls /' });
    const st = replaceSource(replaceSource(EMPTY, 'approvals', 'local', [approvalItem('local', approval())]), 'chats', 'app', items);
    expect(counts(st.items)).toEqual({ total: 2, byProject: { b: 1 } });
    // The chats' source is one list: the next reading replaces it whole.
    expect(counts(replaceSource(st, 'chats', 'app', []).items)).toEqual({ total: 1, byProject: {} });
  });

  it('after a reload names a chat of another project by its saved tab, in that project', () => {
    const reloaded = { 'chat-1': term({ sessionId: 's-9' }) };
    const [bare] = chatAskItems(reloaded, {}, projects, {});
    expect(bare).toMatchObject({ project: null, who: 'Session s-9', title: 'Bash' });
    const [named] = chatAskItems(reloaded, {}, projects, { 'chat-1': 'titre de la conversation' }, { 's-9': { project: 'a', label: 'Déploiement' } });
    expect(named).toMatchObject({ project: 'a', who: 'Déploiement', title: 'Bash · A' });
  });

  it("drops the items of a machine no longer registered, and keeps the app's own", () => {
    const st = replaceSource(
      replaceSource(replaceSource(EMPTY, 'approvals', 'gone', [approvalItem('gone', approval())]), 'approvals', 'local', [approvalItem('local', approval())]),
      'chats', 'app', chatAskItems({ 'chat-1': term() }, {}, projects, {}),
    );
    expect(keepMachines(st, ['local']).items.map((i) => i.machine)).toEqual(expect.arrayContaining(['local', 'chat-1']));
    expect(keepMachines(st, ['local']).items).toHaveLength(2);
    expect(keepMachines(st, ['local', 'gone'])).toBe(st);
  });
});

describe("an owner request's run", () => {
  const plan = request({ plan_id: 'plan-1', step_labels: ['copier', 'relancer', 'vérifier'], state: 'running' });
  const step = (index: number, status: 'running' | 'done' | 'failed' | 'skipped', error: string | null = null) => ({
    index, total: 3, label: ['copier', 'relancer', 'vérifier'][index]!, status, error, machine: 'vps-1', plan_id: 'plan-1',
  });

  it('shows the plan steps waiting, then each as its run reports it, whichever view started it', () => {
    let st = onOwnerRequest(EMPTY, plan);
    expect(requestSteps(st, plan).map((s) => s.status)).toEqual(['waiting', 'waiting', 'waiting']);
    st = onInstall(st, step(0, 'done'));
    st = onInstall(st, step(1, 'failed', 'exit 1'));
    expect(requestSteps(st, plan)).toEqual([
      { label: 'copier', status: 'done', error: null },
      { label: 'relancer', status: 'failed', error: 'exit 1' },
      { label: 'vérifier', status: 'waiting', error: null },
    ]);
    // Another plan's steps are kept apart; a step past the run's end is dropped.
    expect(requestSteps(onInstall(st, { ...step(2, 'done'), plan_id: 'plan-2' }), plan)[2]!.status).toBe('waiting');
    expect(onInstall(st, { ...step(0, 'done'), index: 5 })).toBe(st);
  });

  it('shows after a reload the steps the core kept, and a step nobody reported as unknown once the run ended', () => {
    const kept = (status: string) => ({ label: 'copier', status, error: null });
    const cases: [Partial<OwnerRequest>, string[]][] = [
      [{ state: 'done' }, []],
      [{ state: 'waiting' }, []],
      [{ state: 'running', steps: [kept('done'), null, null] }, ['done', 'waiting', 'waiting']],
      [{ state: 'failed', steps: [kept('done'), kept('running'), null] }, ['done', 'unknown', 'unknown']],
      [{ state: 'done', steps: [kept('done'), kept('skipped'), kept('bogus')] }, ['done', 'skipped', 'unknown']],
      // Refused before any step ran: nothing to list.
      [{ state: 'failed', steps: [] }, []],
      [{ state: 'failed', steps: [null, null, null] }, []],
    ];
    for (const [over, statuses] of cases) expect(requestSteps(EMPTY, { ...plan, ...over }).map((s) => s.status)).toEqual(statuses);
    // The run's events this page saw come on top of what the core kept before them.
    const st = onInstall(EMPTY, step(1, 'done'));
    expect(requestSteps(st, { ...plan, state: 'running', steps: [kept('done'), null, null] }).map((s) => s.status)).toEqual(['done', 'done', 'waiting']);
    expect(stepsOver(requestSteps(st, { ...plan, state: 'failed', steps: [kept('done'), null, null] }))).toBe(2);
  });

  it('gives the notes of the parts that failed, voice first and the browser last', () => {
    const part = (step: string, note: string) => ({ step, error: 'boom', note });
    expect(
      requestNotes({
        state: 'online',
        browser_failed: part('navigateur', 'Terminé, sauf le navigateur des agents.'),
        voice_failed: part('voix', 'Terminé, sauf les messages vocaux.'),
      }).map((n) => n.step),
    ).toEqual(['voix', 'navigateur']);
    expect(requestNotes({ removed: true })).toEqual([]);
    // What the core sends is read, not trusted: a note of another shape is left out.
    expect(requestNotes(JSON.parse('{"browser_failed": "not an object"}'))).toEqual([]);
    expect(requestNotes(undefined)).toEqual([]);
  });
});

describe('the Telegram accounts a daemon holds', () => {
  it('are each let in or blocked in one click, named as the daemon knows them', () => {
    const items = telegramItems('vps-1', [
      { id: 42, username: 'proprio', first_name: 'Léa', first_seen_ms: 5 },
      { id: 7, username: null, first_name: null, first_seen_ms: 6 },
    ]);
    expect(items.map((i) => [i.key, i.who, i.choices.map((c) => c.decision)])).toEqual([
      ['telegram|vps-1|42', 'Léa @proprio', ['allow', 'deny']],
      ['telegram|vps-1|7', 'compte 7', ['allow', 'deny']],
    ]);
  });
});

// The conversation rows of every chat terminal, the account each one runs under, and every
// command the page sends to a chat: the chat views call these methods, never the client.
import { call, on, onPaced } from '../bridge/client';
import type { ChatSpawnArgs, Provider, ResumableSession, SessionSnapshotRow } from '../bridge/types';
import type { ConversationEntry } from '../bridge/usage-types';
import { chatEdge, chatLine, emptyChat, reduceChat, reduceChats, type Chat, type ChatAction, type ChatsState } from './chat';
import { PerFrame, Sliced } from '../lib/frame';
import { titleOf } from './conversations';
import { failed, failedInPlace, notices } from './notices.svelte';
import { en } from '../i18n/en';
import { tabs } from './tabs.svelte';
import { sessions } from './sessions.svelte';
import { termOfSession } from './sessions';

const clock = (ms: number) => new Date(ms).toLocaleString([], { dateStyle: 'short', timeStyle: 'short' });

export type Decision = 'allow' | 'allow_session' | 'deny';

// What a model switch did to the conversation, as its answer says.
export interface Switched {
  model: string;
  resumed: boolean;
}

// How long a replaced child's successor may take to be told started before the hold ends anyway.
const SPAWN_WAIT_MS = 10_000;

class ChatsStore {
  #state = $state.raw<ChatsState>({});
  get state() { return this.#state; }
  // Terminal id to the account it runs under ("session_account", "account_exhausted").
  // `apiKey`: the chat runs on an API key, whatever the account.
  #accounts = $state.raw<Record<string, { account: string; label: string; apiKey: boolean; exhaustedUntilMs: number | null }>>({});
  get accounts() { return this.#accounts; }
  // The tab name given when the page opened the terminal, until its saved tab carries it.
  #labels = $state.raw<Record<string, string>>({});
  get labels() { return this.#labels; }
  // Fast mode as the terminal was opened or last set.
  #fast = $state.raw<Record<string, boolean>>({});
  get fast() { return this.#fast; }
  // Fast mode set since the terminal's claude last started: it applies from the next start.
  #fastNext = $state.raw<Record<string, boolean>>({});
  get fastNext() { return this.#fastNext; }
  // The last model switch of each terminal.
  #switched = $state.raw<Record<string, Switched>>({});
  get switched() { return this.#switched; }
  // `run` answers whether the command succeeded. A Claude terminal's child was then replaced: an
  // exit told meanwhile is the old child's, and the hold lasts until the new child's start has
  // come, before or after the answer.
  private async restart(termId: string, run: () => Promise<boolean>): Promise<void> {
    sessions.hold(termId, true);
    let spawned = false;
    let started: (() => void) | null = null;
    const stop = sessions.follow((e) => {
      if (e.term_id !== termId || e.edge.kind !== 'spawned') return;
      spawned = true;
      started?.();
    });
    try {
      if ((await run()) && !spawned && sessions.current.terms[termId]?.provider === 'claude')
        await new Promise<void>((resolve) => {
          started = resolve;
          setTimeout(resolve, SPAWN_WAIT_MS);
        });
    } finally {
      stop();
      sessions.flush();
      sessions.hold(termId, false);
    }
  }

  named(termId: string, label: string): void {
    this.#labels = { ...this.#labels, [termId]: label };
  }

  #frame = new PerFrame<ChatsState>((s) => (this.#state = s));
  // Every change of a chat, its lines and the person's own rows alike, in the order it came.
  #incoming = new Sliced<ChatAction>((a) => {
    const before = this.current[a.termId]?.sessionId ?? null;
    const base = this.current;
    const next = reduceChats(base, a);
    if (next !== base) this.#frame.set(next);
    if (a.type === 'line') this.noteSession(a.termId, before);
  });

  // The rows as they are now, ahead of the view's, which moves once a frame.
  get current(): ChatsState {
    return this.#frame.pending ?? this.#state;
  }

  dispatch(a: ChatAction): void {
    void this.#incoming.push(a);
  }

  // The person's message goes in first, so that its reply always lands under it.
  async send(termId: string, text: string, paths: string[]): Promise<boolean> {
    return (await this.#send(termId, text, paths, true)) === null;
  }

  // The failure's words when the message was not sent, else null. It is said under the message;
  // one sent from another view (`here` false) is told in the bar too, where the person is.
  async #send(termId: string, text: string, paths: string[], here: boolean): Promise<string | null> {
    const command = paths.length > 0 ? 'chat_send_user_with_attachments' : 'chat_send_user_text';
    this.dispatch({ type: 'sent', termId, text, attachments: paths });
    try {
      if (paths.length > 0) await call('chat_send_user_with_attachments', { termId, text, paths });
      else await call('chat_send_user_text', { termId, text });
      return null;
    } catch (e) {
      const told = here ? failedInPlace(command, e, { termId }) : failed(command, e, { termId });
      this.dispatch({ type: 'notice', termId, text: en.chat.notSent(told.words) });
      return told.words;
    }
  }

  // A prompt sent for the person by a button or a workflow: shown as their message, as the
  // composer's is.
  sendPrompt(termId: string, text: string): Promise<string | null> {
    return this.#send(termId, text, [], false);
  }

  // Codex and Grok turns stop through the interrupt that keeps the session; Claude's has its own.
  async interrupt(termId: string, provider: Provider): Promise<void> {
    const command = provider === 'claude' ? 'chat_interrupt' : 'chat_interrupt_and_resume';
    this.dispatch({ type: 'stopping', termId });
    try {
      await call(command, { termId });
      // A stopped Grok turn prints no end of its own: the stop's answer is its end.
      if (provider === 'grok') this.dispatch({ type: 'notice', termId, text: en.chat.stopped });
    } catch (e) {
      failed(command, e, { termId });
    }
  }

  async interruptAndResume(termId: string): Promise<void> {
    this.dispatch({ type: 'stopping', termId });
    await this.restart(termId, async () => {
      try {
        await call('chat_interrupt_and_resume', { termId });
        return true;
      } catch (e) {
        failed('chat_interrupt_and_resume', e, { termId });
        return false;
      }
    });
  }

  async kill(termId: string): Promise<void> {
    try {
      await call('chat_kill', { termId });
    } catch (e) {
      failed('chat_kill', e, { termId });
    }
  }

  seen(termId: string): void {
    sessions.dispatch({ type: 'seen', termId });
    call('chat_session_seen', { termId }).catch(() => {});
  }

  async answer(termId: string, requestId: string, decision: Decision): Promise<void> {
    try {
      await call('chat_answer_permission', { termId, requestId, decision });
    } catch (e) {
      failed('chat_answer_permission', e, { termId, requestId });
    }
  }

  async switchModel(termId: string, model: string, effort: string | undefined): Promise<void> {
    await this.restart(termId, async () => {
      try {
        const got = await call('chat_switch_model', { termId, model, effort });
        this.#switched = { ...this.#switched, [termId]: { model, resumed: got.resumed } };
        const sessionId = got.session_id ?? sessions.current.terms[termId]?.sessionId;
        if (got.resumed && sessionId) void tabs.setModel(sessionId, model);
        return true;
      } catch (e) {
        failed('chat_switch_model', e, { termId });
        return false;
      }
    });
  }

  async setFast(termId: string, enabled: boolean): Promise<void> {
    const was = this.#fast[termId] ?? false;
    this.#fast = { ...this.#fast, [termId]: enabled };
    try {
      await call('chat_set_fast_mode', { termId, enabled });
      this.#fastNext = { ...this.#fastNext, [termId]: enabled };
    } catch (e) {
      this.#fast = { ...this.#fast, [termId]: was };
      failed('chat_set_fast_mode', e, { termId });
    }
  }

  // The unsent text of a chat's composer, kept by the app's draft store.
  async draft(path: string): Promise<string | null> {
    try {
      return (await call('file_draft_list')).find((d) => d.path === path)?.text ?? null;
    } catch (e) {
      failed('file_draft_list', e);
      return null;
    }
  }

  keepDraft(path: string, text: string): void {
    const done = text === '' ? call('file_draft_delete', { path }) : call('file_draft_save', { path, text, base: '' });
    done.catch((e) => failed(text === '' ? 'file_draft_delete' : 'file_draft_save', e));
  }

  async pickFiles(): Promise<string[]> {
    try {
      return await call('open_files_multi');
    } catch (e) {
      failed('open_files_multi', e);
      return [];
    }
  }

  // The stored Claude conversations of a folder, to take one up in a running terminal.
  async resumable(projectCwd: string): Promise<ResumableSession[]> {
    try {
      return await call('list_resumable_sessions', { projectCwd });
    } catch (e) {
      failed('list_resumable_sessions', e);
      return [];
    }
  }

  // The terminal's child replaced by one resuming another conversation: its rows become that one's.
  // The new claude runs on the model the terminal runs now, the one its header and its tab name.
  async resumeOther(termId: string, projectCwd: string, sessionId: string): Promise<void> {
    const model = sessions.current.terms[termId]?.model ?? this.#switched[termId]?.model ?? null;
    await this.restart(termId, async () => {
      try {
        await call('chat_resume_other_session', model ? { termId, sessionId, model } : { termId, sessionId });
      } catch (e) {
        failed('chat_resume_other_session', e, { termId });
        return false;
      }
      this.dispatch({ type: 'clear', termId });
      await this.historyInto(termId, 'claude', projectCwd, sessionId);
      return true;
    });
  }

  // A Claude child's record carries the session id the page learns from its lines, which an
  // interrupt that resumes needs.
  private noteSession(termId: string, before: string | null): void {
    const now = this.current[termId]?.sessionId ?? null;
    if (!now || now === before || sessions.state.terms[termId]?.provider !== 'claude') return;
    call('chat_set_session_id', { termId, sessionId: now }).catch((e) => failed('chat_set_session_id', e, { termId }));
  }

  // The conversation each terminal was last seen running: the app moves a terminal's saved tab
  // to the conversation it takes up, before any event names it, and the tabs are read again.
  #named = new Map<string, string>();
  #followTab(termId: string, sessionId: string | null): void {
    if (!sessionId) return;
    const was = this.#named.get(termId);
    this.#named.set(termId, sessionId);
    if (was && was !== sessionId) void tabs.followed(was, sessionId);
  }

  openLink(url: string): void {
    call('open_external_url', { url }).catch((e) => failed('open_external_url', e));
  }

  // A chat terminal opened, and the tab the office seats it by saved once its conversation has an id.
  async open(args: ChatSpawnArgs, projectId: string | null, label: string): Promise<string | null> {
    let termId: string;
    let sessionId: string | null;
    try {
      const opened = await call('chat_spawn', { args });
      termId = opened.term_id;
      sessionId = opened.session_id ?? args.resume_session_id ?? null;
    } catch (e) {
      failed('chat_spawn', e, { termId: args.reuse_term_id ?? undefined });
      return null;
    }
    sessions.noteOpened(termId, args.cwd);
    // An unnamed chat keeps no label: it is titled for the person.
    if (label) this.named(termId, label);
    // A conversation another chat runs is answered with that chat, whose fast mode stands.
    if (!(termId in this.#fast) || args.reuse_term_id === termId) this.#fast = { ...this.#fast, [termId]: args.fast_mode ?? false };
    if (projectId) {
      // A new Claude conversation has its id once the child reports it.
      const tab = (id: string) => tabs.addChat(projectId, id, args.cwd, label, args.skip_permissions ?? false, args.model ?? null);
      if (sessionId) void tab(sessionId);
      else void sessions.sessionIdOf(termId).then(tab);
    }
    return termId;
  }

  // The earlier messages of a conversation, whichever engine kept it, to put before a chat's rows.
  private async earlier(termId: string, engine: ConversationEntry['engine'], projectCwd: string, sessionId: string, stored = true): Promise<ChatAction | null> {
    try {
      if (engine === 'claude') return { type: 'history', termId, lines: await call('chat_load_history', { projectCwd, sessionId }), stored };
      const records = engine === 'codex' ? await call('codex_load_history', { threadId: sessionId }) : await call('grok_load_history', { projectCwd, sessionId });
      return { type: 'engine-history', termId, records };
    } catch (e) {
      failed(`${engine === 'claude' ? 'chat' : engine}_load_history`, e);
      return null;
    }
  }

  // A stored conversation's messages as the rows of a chat of their own.
  async history(engine: ConversationEntry['engine'], projectCwd: string, sessionId: string): Promise<Chat | null> {
    const a = await this.earlier('', engine, projectCwd, sessionId);
    return a ? reduceChat(emptyChat, a) : null;
  }

  async historyInto(termId: string, engine: ConversationEntry['engine'], projectCwd: string, sessionId: string, stored = true): Promise<void> {
    const a = await this.earlier(termId, engine, projectCwd, sessionId, stored);
    if (a) this.dispatch(a);
  }

  // A stored conversation resumed in a new chat terminal, its earlier messages shown first.
  // One that a chat already runs is that chat: the app answers its terminal, whose rows hold it.
  async resume(row: ConversationEntry, model: string | null): Promise<string | null> {
    const running = termOfSession(sessions.current.terms, row.session_id);
    const live = running && !running.ended ? running.termId : null;
    // The conversation keeps the name the person gave it.
    const termId = await this.open({ cwd: row.project_path, resume_session_id: row.session_id, model: model ?? row.model }, row.project_id, row.label);
    if (termId && termId !== live) await this.historyInto(termId, row.engine, row.project_path, row.session_id);
    return termId;
  }

  // A conversation cut while a chat runs it: the app resumed it there, and its rows are read again.
  async reread(row: ConversationEntry): Promise<void> {
    const t = termOfSession(sessions.current.terms, row.session_id);
    if (!t || t.ended) return;
    this.dispatch({ type: 'clear', termId: t.termId });
    await this.historyInto(t.termId, row.engine, row.project_path, row.session_id);
  }

  // A page that starts or reloads has lost every live chat's rows and names: the core still runs
  // them, so each one is read again from its conversation as the core stored it.
  async rebuild(): Promise<void> {
    const entries = await sessions.snapshot();
    for (const e of entries) this.restore(e);
    // A chat that runs with no saved tab (a store set aside) gets its tab back.
    void tabs.writeBack();
    const live = Object.values(sessions.state.terms).filter((t) => t.sessionId && !this.current[t.termId]?.rows.length);
    if (live.length === 0) return;
    let stored: ConversationEntry[];
    try {
      stored = await call('list_conversations');
    } catch (e) {
      failed('list_conversations', e);
      return;
    }
    for (const t of live) {
      const row = stored.find((r) => r.session_id === t.sessionId);
      if (!row) continue;
      sessions.noteOpened(t.termId, row.project_path);
      if (!this.#labels[t.termId]) this.named(t.termId, titleOf(row));
      // A live chat's last tool may be waiting for the person right now.
      await this.historyInto(t.termId, row.engine, row.project_path, row.session_id, false);
    }
  }

  // What the core kept of a terminal beside its tracker's state: its fast mode, its account, its figures.
  private restore(e: SessionSnapshotRow): void {
    if (e.cwd && !sessions.opened[e.term_id]) sessions.noteOpened(e.term_id, e.cwd);
    this.#fast = { ...this.#fast, [e.term_id]: e.fast_mode };
    if (e.account && !this.#accounts[e.term_id])
      this.#accounts = { ...this.#accounts, [e.term_id]: { account: e.account.id, label: e.account.label, apiKey: e.account.api_key, exhaustedUntilMs: null } };
    this.dispatch({ type: 'restored', termId: e.term_id, contextTokens: e.context_tokens, contextWindow: e.context_window, written: e.output_tokens });
  }

  listen(): void {
    // A chat's lines and its tracker's edges go through one queue, in the order they came.
    onPaced('chat_event', (e) => this.#incoming.push(chatLine(e)));
    sessions.follow((e) => {
      const a = chatEdge(e);
      if (a) this.dispatch(a);
      this.#followTab(e.term_id, e.session_id);
      if (e.edge.kind === 'spawned' && e.term_id in this.#fastNext) {
        const { [e.term_id]: _, ...rest } = this.#fastNext;
        this.#fastNext = rest;
      }
    });
    on('session_account', (e) => {
      this.#accounts = { ...this.#accounts, [e.term_id]: { account: e.account, label: e.label, apiKey: e.api_key, exhaustedUntilMs: null } };
    });
    on('account_exhausted', (e) => {
      this.#accounts = { ...this.#accounts, [e.term_id]: { account: e.account, label: e.label, apiKey: this.#accounts[e.term_id]?.apiKey ?? false, exhaustedUntilMs: e.until_ms } };
      notices.push(
        'account_exhausted',
        en.chat.exhausted(e.label, clock(e.until_ms), e.switched),
        e.until_ms,
        true,
      );
    });
  }
}

export const chats = new ChatsStore();

// The app's own sessions as the Chief and the agents mode use them: a session the Chief asks the
// page to open (always answered, with the same token), a message it wrote into one, and the
// assistant session of the agents mode, resumed from where it was.
import { call, on } from '../bridge/client';
import { toCommandError } from '../bridge/errors';
import type { ChiefOpenAsk } from '../bridge/types';
import { openChat, showChat } from './open-chat';
import { chats } from './chat.svelte';
import { failed } from './notices.svelte';
import { projects } from './projects.svelte';
import { sessions } from './sessions.svelte';

async function answer(token: string, ok: boolean, error?: string): Promise<void> {
  try {
    await call('chief_session_opened', { token, ok, error });
  } catch (e) {
    failed('chief_session_opened', e);
  }
}

export async function openForChief(ask: ChiefOpenAsk): Promise<void> {
  const project = projects.state.projects.find((p) => p.id === ask.project_id);
  if (!project) return answer(ask.token, false, `projet ${ask.project_id} introuvable dans la fenêtre`);
  const termId = await openChat({ cwd: project.path }, project.id, 'Chief');
  if (!termId) return answer(ask.token, false, 'session non ouverte');
  try {
    await call('chat_send_user_text', { termId, text: ask.text });
    chats.dispatch({ type: 'sent', termId, text: ask.text, attachments: [] });
  } catch (e) {
    return answer(ask.token, false, toCommandError('chat_send_user_text', e).words);
  }
  return answer(ask.token, true);
}

export function listenChiefSessions(): void {
  on('chief_session_open', (ask) => void openForChief(ask));
  on('chief_session_message', (m) => chats.dispatch({ type: 'sent', termId: m.term_id, text: m.text, attachments: [] }));
}

// The assistant of the agents mode: its own folder, the session it last had resumed. It is one
// conversation: opened again, it is the chat that runs it, never a second claude.
let opening: Promise<void> | null = null;

export function openAssistant(): Promise<void> {
  opening ??= openAssistantOnce().finally(() => (opening = null));
  return opening;
}

async function openAssistantOnce(): Promise<void> {
  let info: { cwd: string; session_id: string | null };
  try {
    info = await call('agents_assistant_info');
  } catch (e) {
    failed('agents_assistant_info', e);
    return;
  }
  const running = Object.values(sessions.state.terms).find(
    (t) => !t.ended && (sessions.opened[t.termId] === info.cwd || (info.session_id !== null && t.sessionId === info.session_id)),
  );
  const termId = running ? showChat(running.termId) : await openChat({ cwd: info.cwd, resume_session_id: info.session_id }, null, 'Assistant');
  if (!termId) return;
  if (running) {
    // A page that has reloaded since knows neither its folder nor its name.
    sessions.noteOpened(termId, info.cwd);
    if (!chats.labels[termId]) chats.named(termId, 'Assistant');
  }
  // Its earlier messages, unless the page holds them already (a chat opened since it loaded).
  const resumed = running?.sessionId ?? info.session_id;
  if (resumed && !(chats.state[termId]?.rows.length)) await chats.historyInto(termId, 'claude', info.cwd, resumed);
  if (running) return;
  // Remembered once the child says which session it runs; the next opening need not wait for it.
  void sessions.sessionIdOf(termId).then((sessionId) => {
    if (sessionId !== info.session_id)
      call('agents_assistant_save', { sessionId }).catch((err) => failed('agents_assistant_save', err));
  });
}

// Where the project board's buttons type their prompt: the board is the project's, not one
// session's, so the person picks one of the project's Claude sessions running now, a chat or a
// Claude terminal. Pure.
import type { Tab } from './tabs';

export type BoardTarget =
  | { via: 'chat'; sessionId: string; termId: string; title: string }
  | { via: 'terminal'; sessionId: string; termId: string; title: string };

export function boardTargets(
  tabs: readonly Tab[],
  title: (t: Tab) => string,
  // Chats running now, by their Claude session id.
  chatOf: (sessionId: string) => string | null,
  // The live, not ended, terminal of a terminal tab.
  terminalOf: (sessionId: string) => string | null,
  // Chats opened in the project since the page loaded, running now: one that has not spoken yet
  // has no conversation id, so no tab, and is still a chat the buttons can reach.
  opened: readonly { termId: string; title: string }[] = [],
): BoardTarget[] {
  const out: BoardTarget[] = [];
  for (const t of tabs) {
    if (t.kind === 'shell') continue;
    const termId = t.kind === 'chat' ? chatOf(t.sessionId) : terminalOf(t.sessionId);
    if (termId) out.push({ via: t.kind === 'chat' ? 'chat' : 'terminal', sessionId: t.sessionId, termId, title: title(t) });
  }
  for (const o of opened)
    if (!out.some((t) => t.termId === o.termId)) out.push({ via: 'chat', sessionId: `term:${o.termId}`, termId: o.termId, title: o.title });
  return out;
}

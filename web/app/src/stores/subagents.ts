// The sub-agents of one watched session as the watcher's updates tell them: each one's latest
// description and flags, and its steps in order. Pure.
import type { AgentUpdate, SubagentStep, SubagentsPayload } from '../bridge/workspace-types';

export const STEPS_KEPT = 400;

export interface Subagent extends Omit<AgentUpdate, 'lines'> {
  // The newest STEPS_KEPT at most.
  steps: SubagentStep[];
  // Every step the watch brought, the ones no longer kept too: what the count says.
  count: number;
}

export type SubagentsState = Record<string, Subagent>;

// A first event of a watch lists every sub-agent there with its recent history, finished ones too;
// one whose first event brings no step keeps those already shown.
export function reduceSubagents(state: SubagentsState, watchId: string, p: SubagentsPayload): SubagentsState {
  if (p.watchId !== watchId) return state;
  const next: SubagentsState = p.initial ? {} : { ...state };
  for (const a of p.agents) {
    const { lines, ...meta } = a;
    const fresh = lines.flatMap((l) => l.message.content);
    const was = state[a.agentId];
    const anew = p.initial && fresh.length > 0;
    const steps = anew ? fresh : [...(was?.steps ?? []), ...fresh];
    const count = anew ? fresh.length : (was?.count ?? 0) + fresh.length;
    next[a.agentId] = { ...meta, steps: steps.slice(-STEPS_KEPT), count };
  }
  return next;
}

export function subagentState(a: Subagent): 'finished' | 'quiet' | 'running' {
  if (a.finished) return 'finished';
  return a.stale ? 'quiet' : 'running';
}

export function stepWords(s: SubagentStep): string {
  switch (s.type) {
    case 'tool_use': {
      const arg = Object.values(s.input)[0];
      return `${s.name ?? 'tool'}${arg ? `: ${arg}` : ''}`;
    }
    case 'tool_result':
      return s.is_error ? 'result: error' : 'result: ok';
    case 'text':
      return s.text;
  }
}

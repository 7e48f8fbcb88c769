// What the sessions need on this machine, from the environment check's answer, and how to get
// what is missing. Pure.
import type { EnvCheck } from '../bridge/workspace-types';

export interface EnvItem {
  name: string;
  present: boolean;
  version: string | null;
  hint: string;
}

export function environmentItems(env: EnvCheck): EnvItem[] {
  return [
    {
      name: 'Claude Code',
      present: env.claude_cli,
      version: env.claude_version,
      hint: 'Install it with: npm install -g @anthropic-ai/claude-code',
    },
    {
      name: 'Claude Code login',
      present: env.claude_authed,
      version: null,
      hint: 'Run claude in a terminal and sign in.',
    },
    { name: 'Node.js', present: env.node, version: env.node_version, hint: 'Install Node.js from nodejs.org or your package manager.' },
    { name: 'git', present: env.git, version: null, hint: 'Install git from git-scm.com or your package manager.' },
  ];
}

export const missing = (items: readonly EnvItem[]) => items.filter((i) => !i.present);

// The settings screen over the app-wide configuration: which keys it shows, how each is edited,
// and what a save sends (only the keys that changed; an emptied field unsets its key). Pure.
import type { GlobalConfig } from '../bridge/workspace-types';
import { BOX_STYLES, THEMES } from './display';

export type FieldKind = 'text' | 'int' | 'float' | 'bool' | 'choice';

export interface Field {
  key: keyof GlobalConfig;
  label: string;
  kind: FieldKind;
  // The values a 'choice' offers.
  choices?: readonly string[];
}

export const FIELDS: readonly Field[] = [
  { key: 'terminal_font_size', label: 'Terminal font size', kind: 'int' },
  { key: 'terminal_font_family', label: 'Terminal font family', kind: 'text' },
  { key: 'terminal_line_height', label: 'Terminal line height', kind: 'float' },
  { key: 'theme_id', label: 'Theme', kind: 'choice', choices: THEMES },
  { key: 'box_style', label: 'Box style', kind: 'choice', choices: BOX_STYLES },
  { key: 'max_active_sessions', label: 'Most sessions at once', kind: 'int' },
  { key: 'max_messages_per_session', label: 'Most messages kept per session', kind: 'int' },
  { key: 'notify_on_session_done', label: 'Notify when a session is done', kind: 'bool' },
  { key: 'claude_default_model', label: 'Claude default model', kind: 'text' },
  { key: 'claude_disable_1m_context', label: 'Claude without the 1M-token context', kind: 'bool' },
  { key: 'claude_subagent_model', label: 'Claude sub-agent model', kind: 'text' },
  { key: 'claude_default_effort', label: 'Claude default effort', kind: 'text' },
  { key: 'claude_auto_compact_window_tokens', label: 'Claude auto-compact window (tokens)', kind: 'int' },
  { key: 'claude_max_thinking_tokens', label: 'Claude thinking budget (tokens)', kind: 'int' },
  { key: 'grok_default_model', label: 'Grok default model', kind: 'text' },
  { key: 'grok_default_reasoning_effort', label: 'Grok default reasoning effort', kind: 'text' },
  { key: 'queue_mode_enabled', label: 'Turn queue on', kind: 'bool' },
  { key: 'queue_mode_max_concurrent', label: 'Turns at once in the queue', kind: 'int' },
  { key: 'cli_auto_update_enabled', label: 'Update the engine programs at launch', kind: 'bool' },
];

// A form field's text: "" is unset; booleans read "", "true" or "false".
export type Form = Record<keyof GlobalConfig, string>;

export function formOf(c: GlobalConfig): Form {
  const out = {} as Form;
  for (const f of FIELDS) out[f.key] = c[f.key] === null || c[f.key] === undefined ? '' : String(c[f.key]);
  return out;
}

export function changes(c: GlobalConfig, form: Form): Partial<GlobalConfig> | { error: string } {
  const before = formOf(c);
  const out: Record<string, string | number | boolean | null> = {};
  for (const f of FIELDS) {
    const typed = form[f.key].trim();
    if (typed === before[f.key]) continue;
    if (typed === '') {
      out[f.key] = null;
      continue;
    }
    switch (f.kind) {
      case 'text':
      case 'choice':
        out[f.key] = form[f.key];
        break;
      case 'bool':
        out[f.key] = typed === 'true';
        break;
      case 'int': {
        const n = Number(typed);
        if (!Number.isInteger(n)) return { error: `${f.label}: a whole number.` };
        out[f.key] = n;
        break;
      }
      case 'float': {
        const n = Number(typed);
        if (!Number.isFinite(n)) return { error: `${f.label}: a number.` };
        out[f.key] = n;
        break;
      }
    }
  }
  return out as Partial<GlobalConfig>;
}

// The page's own words: the views moved to the catalogues keep none in their markup, and the
// usage words say only what Claude Code's tally covers.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import type { ClaudeActivity } from '../src/bridge/usage-types';
import { en } from '../src/i18n/en';
import type { ViewName } from '../src/stores/paths';
import { VIEWS } from '../src/views/routes';

// What a component's markup says by itself: its text and its quoted attributes, once the
// expressions, the script and the style are taken out.
export function ownWords(component: string): string[] {
  const markup = component
    .replace(/<script[\s\S]*?<\/script>/g, '')
    .replace(/<style[\s\S]*?<\/style>/g, '')
    .replace(/<!--[\s\S]*?-->/g, '');
  // Expressions nest braces (objects, template literals): they are removed from the inside out.
  let bare = markup;
  for (let before = ''; before !== bare; ) {
    before = bare;
    bare = bare.replace(/\{[^{}]*\}/g, '');
  }
  const said: string[] = [];
  for (const m of bare.matchAll(/\b(aria-label|title|placeholder|alt|label)="([^"]*)"/g)) if (/\p{L}/u.test(m[2]!)) said.push(`${m[1]}="${m[2]}"`);
  const text = bare.replace(/<[^>]*>/g, ' ');
  for (const word of text.split(/\s+/)) if (/\p{L}/u.test(word)) said.push(word);
  return said;
}

describe('views that speak from a catalogue', () => {
  it('finds the words a markup says by itself', () => {
    expect(ownWords('<script>let a = "x";</script><p title="Hello">Hi {name}, <b>{`${n} items`}</b> · {f({ a: 1 })}</p>')).toEqual(['title="Hello"', 'Hi']);
  });

  it.each([
    'views/chief/Chief.svelte', 'views/optimizer/Optimizer.svelte', 'views/Usage.svelte', 'views/Conversations.svelte', 'views/NewChat.svelte',
    'views/Agents.svelte', 'views/Agent.svelte', 'views/Machines.svelte', 'views/agents/AgentsMode.svelte', 'views/agents/Talk.svelte',
    'views/agents/Files.svelte', 'views/agents/Telegram.svelte', 'views/agents/Install.svelte', 'views/agents/Settings.svelte',
    'views/agents/Tasks.svelte', 'views/agents/Extras.svelte', 'views/inbox/Inbox.svelte', 'views/inbox/OwnerRequests.svelte', 'views/ViewFrame.svelte',
    'views/capture/CaptureToggle.svelte', 'views/capture/Dictation.svelte', 'views/capture/Frames.svelte', 'views/secondary/SecondaryWindow.svelte',
    'views/browser/Browser.svelte', 'views/browser/Panel.svelte',
    'views/Projects.svelte', 'views/Tabs.svelte', 'views/tabs/ChatTabPane.svelte', 'views/tabs/TerminalPane.svelte',
    'views/Files.svelte', 'views/files/FileView.svelte', 'views/files/Stash.svelte', 'views/Office.svelte', 'views/office/Desk.svelte',
    'views/Conversation.svelte', 'views/Chat.svelte', 'views/chat/Composer.svelte', 'views/chat/MessageList.svelte', 'views/chat/MessageRow.svelte',
    'views/chat/ModelPicker.svelte', 'views/chat/ModelSwitch.svelte', 'views/chat/Permission.svelte', 'views/chat/ResumeOther.svelte', 'views/chat/Tasks.svelte',
    'views/automation/Automation.svelte', 'views/automation/Schedules.svelte', 'views/automation/Secrets.svelte', 'views/automation/Skills.svelte',
    'views/automation/Variables.svelte', 'views/automation/Workflows.svelte',
    'views/workspace/Workspace.svelte', 'views/workspace/ClaudeLogin.svelte', 'views/workspace/Environment.svelte', 'views/workspace/Memory.svelte',
    'views/workspace/Notifications.svelte', 'views/workspace/Openers.svelte', 'views/workspace/Overview.svelte', 'views/workspace/Processes.svelte',
    'views/workspace/ProjectTrust.svelte', 'views/workspace/ReportCard.svelte', 'views/workspace/Settings.svelte', 'views/workspace/Subagents.svelte',
    'views/workspace/TaskList.svelte', 'views/workspace/Toasts.svelte', 'views/workspace/Widgets.svelte',
    'App.svelte',
  ])(
    '%s has no words of its own',
    (path) => {
      expect(ownWords(readFileSync(join(__dirname, '../src', path), 'utf8'))).toEqual([]);
    },
  );
});

describe("Claude Code's activity tally", () => {
  const day = (date: string, m: number, s: number, t: number) => ({ date, message_count: m, session_count: s, tool_call_count: t });
  it.each<[string, ClaudeActivity, string | null]>([
    ['no statistics file', { today: day('2026-12-29', 0, 0, 0), all_time: day('', 0, 0, 0), last_computed_date: '' }, null],
    [
      'a tally of an earlier day',
      { today: day('2026-12-29', 0, 0, 0), all_time: day('', 1200, 31, 900), last_computed_date: '2026-12-20' },
      'Claude Code last counted its activity on 2026-12-20: 1,200 messages, 31 sessions over all days until then.',
    ],
    [
      "today's tally",
      { today: day('2026-12-29', 1, 1, 4), all_time: day('', 40, 3, 9), last_computed_date: '2026-12-29' },
      'Today: 1 message, 1 session, 4 tool calls · all days: 40 messages, 3 sessions',
    ],
  ])('%s', (_name, activity, words) => {
    expect(en.usage.activity(activity)).toBe(words);
  });
});

describe('an engine without a login', () => {
  it('keeps its own words and says what to do', () => {
    expect(en.engines.withAdvice('authentication required', en.engines.codexSignIn)).toBe(
      'authentication required. Sign in to Codex: run codex login in a terminal, then choose Codex again.',
    );
    expect(en.engines.withAdvice(null, en.engines.grokSignIn)).toBe(en.engines.grokSignIn);
  });
});

describe('counts in words', () => {
  it.each<[string, string]>([
    [en.chat.taskUse(1, 1), '1 tool use · 1 token'],
    [en.chat.taskUse(2, 12000), '2 tool uses · 12,000 tokens'],
    [en.chat.messages(1), '1 message'],
    [en.chat.messages(0), '0 messages'],
  ])('says %s', (said, expected) => expect(said).toBe(expected));
});

describe('the frame around a view', () => {
  // The agents features speak French, the rest English: the notices and toasts above a view too.
  const FRENCH: ViewName[] = ['inbox', 'chief', 'browser', 'optimizer', 'agents', 'agents-of', 'agent', 'machines'];
  it.each(Object.keys(VIEWS) as ViewName[])('above %s speaks its language', (view) => {
    const w = VIEWS[view].words;
    const said = [w.dismiss, w.allNotifications, w.dismissNotification('Build'), w.times(2)];
    expect(said).toEqual(
      FRENCH.includes(view)
        ? ['Fermer', 'Toutes les notifications', 'Fermer la notification : Build', '2 fois']
        : ['Dismiss', 'All notifications', 'Dismiss notification: Build', '2 times'],
    );
  });
});

// A closed shell tab's history is deleted before anything else is asked of the app: a person sees
// the tab gone, and the history is already gone with it. The page writes no history at all: the
// core is its one writer.
import { afterEach, expect, it } from 'vitest';
import { useBridge } from '../src/bridge/client';
import { tabs } from '../src/stores/tabs.svelte';

afterEach(() => useBridge(undefined));

it('deletes a shell tab\'s history first, and writes none of it back', async () => {
  const saved = { session_id: 's1', label: '', cwd: '/w', skip_permissions: false, font_size: null, font_family: null, line_height: null };
  let sent: string[] = [];
  useBridge({
    invoke: async (cmd) => {
      sent.push(cmd);
      if (cmd === 'load_sessions') return [saved];
      if (cmd === 'load_layout') return { terminals: { s1: 'shell' } };
      if (cmd === 'spawn_terminal') return { id: 'term-1', session_id: null };
      return null;
    },
    listen: async () => () => undefined,
  });
  await tabs.load('p1');
  const [tab] = tabs.list;
  expect(tab).toMatchObject({ sessionId: 's1', kind: 'shell' });
  expect(await tabs.ensureLive(tab!, 80, 24)).toBe('term-1');
  sent = [];
  await tabs.close(tab!, false);
  expect(sent[0]).toBe('clear_terminal_scrollback');
  expect(sent).not.toContain('save_terminal_scrollback');
  expect(sent).toContain('remove_session');
});

// A closed shell tab's history is deleted before anything else is asked of the app: a person sees
// the tab gone, and the history is already gone with it.
import { afterEach, expect, it } from 'vitest';
import { useBridge } from '../src/bridge/client';
import { tabs } from '../src/stores/tabs.svelte';
import { terminals } from '../src/stores/terminals.svelte';

afterEach(() => useBridge(undefined));

it('deletes a shell tab\'s history first, and writes none of it back', async () => {
  const sent: string[] = [];
  useBridge({
    invoke: async (cmd) => {
      sent.push(cmd);
      return null;
    },
    listen: async () => () => undefined,
  });
  tabs.projectId = 'p1';
  tabs.saved = [{ session_id: 's1', label: '', cwd: '/w', skip_permissions: false, font_size: null, font_family: null, line_height: null } as never];
  tabs.live = { s1: 'term-1' };
  const closed = tabs.close({ sessionId: 's1', label: '', kind: 'shell', cwd: '/w', skipPermissions: false } as never, false);
  await terminals.saveScrollback('p1', 's1', 'hunter-22');
  await closed;
  expect(sent[0]).toBe('clear_terminal_scrollback');
  expect(sent).not.toContain('save_terminal_scrollback');
  expect(sent).toContain('remove_session');
});

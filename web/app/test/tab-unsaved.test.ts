// A tab whose save fails (a full disk) stays listed while it is open, is said not to come back
// after a restart, and is sent again with the next save.
import { afterEach, expect, it } from 'vitest';
import { useBridge } from '../src/bridge/client';
import type { PersistedSession } from '../src/bridge/types';
import { projects } from '../src/stores/projects.svelte';
import { newTab } from '../src/stores/tabs';
import { tabs } from '../src/stores/tabs.svelte';

afterEach(() => useBridge(undefined));

it('lists a tab the store could not keep, and saves it with the next save', async () => {
  let stored: PersistedSession[] = [];
  let full = true;
  const saves: string[][] = [];
  useBridge({
    invoke: async (cmd, args) => {
      const a = args as { sessions?: PersistedSession[] };
      if (cmd === 'save_sessions') {
        saves.push(a.sessions!.map((s) => s.session_id));
        if (full) throw new Error('write sessions.json: No space left on device');
        stored = [...stored, ...a.sessions!.filter((s) => !stored.some((x) => x.session_id === s.session_id))];
        return null;
      }
      if (cmd === 'load_sessions') return stored;
      return null;
    },
    listen: async () => () => undefined,
  });
  await tabs.load('p1');

  await tabs.addChat('p1', 'chat-1', '/w', 'Greet', false, null);
  expect(tabs.list.map((t) => t.sessionId)).toEqual(['chat-1']);
  expect(tabs.notKept.map((t) => t.label)).toEqual(['Greet']);

  // A second chat while the disk is still full: both listed, both held.
  await tabs.addChat('p1', 'chat-2', '/w', '', false, null);
  expect(tabs.list.map((t) => t.sessionId)).toEqual(['chat-1', 'chat-2']);
  expect(saves.at(-1)).toEqual(['chat-1', 'chat-2']);

  // Space again: the next save takes the held tabs along, and nothing is said any more.
  full = false;
  await tabs.addChat('p1', 'chat-3', '/w', '', false, null);
  expect(saves.at(-1)).toEqual(['chat-1', 'chat-2', 'chat-3']);
  expect(stored.map((s) => s.session_id)).toEqual(['chat-1', 'chat-2', 'chat-3']);
  expect(tabs.list.map((t) => t.sessionId)).toEqual(['chat-1', 'chat-2', 'chat-3']);
  expect(tabs.notKept).toEqual([]);
});

it('forgets a tab it could not keep once it is closed', async () => {
  useBridge({
    invoke: async (cmd) => {
      if (cmd === 'save_sessions') throw new Error('No space left on device');
      if (cmd === 'load_sessions') return [];
      return null;
    },
    listen: async () => () => undefined,
  });
  await tabs.load('p2');
  await tabs.addChat('p2', 'chat-9', '/w', '', false, null);
  expect(tabs.notKept.length).toBe(1);
  await tabs.close(tabs.list[0]!, false);
  expect(tabs.list).toEqual([]);
  expect(tabs.notKept).toEqual([]);
});

// A store set aside leaves what runs in reach: each terminal the core runs is its tab, written back (its kind first) as soon as the tabs are read; nothing is said not
// kept before a save failed, and a tab whose save failed can be sent again.
it('lists what runs after a store set aside, and says a tab not kept only once its save failed', async () => {
  let stored: PersistedSession[] = [];
  const saves: string[][] = [];
  const layouts: unknown[] = [];
  let setAside = true;
  let full = false;
  useBridge({
    invoke: async (cmd, args) => {
      const a = args as { sessions?: PersistedSession[]; layout?: unknown };
      if (cmd === 'load_sessions') {
        if (!setAside) return stored;
        setAside = false;
        throw new Error('sessions.json cannot be read (not valid JSON at line 1, column 2); its bytes are kept in /x');
      }
      if (cmd === 'load_layout') return null;
      if (cmd === 'list_terminals')
        return [
          { id: 'term-1', kind: 'shell', tab: 'sh-1', cwd: '/w', skip_permissions: false },
          { id: 'term-2', kind: 'claude', tab: 'k-1', cwd: '/w/sub', skip_permissions: false },
          { id: 'term-3', kind: 'shell', tab: 'sh-2', cwd: '/elsewhere', skip_permissions: false },
        ];
      if (cmd === 'list_projects') return { projects: [{ id: 'p3', path: '/w', name: 'w', last_opened_unix_ms: 1 }], active_project_id: 'p3' };
      if (cmd === 'save_layout') layouts.push(a.layout);
      if (cmd === 'save_sessions') {
        saves.push(a.sessions!.map((s) => s.session_id));
        if (full) throw new Error('No space left on device');
        stored = [...stored, ...a.sessions!.filter((s) => !stored.some((x) => x.session_id === s.session_id))];
      }
      return null;
    },
    listen: async () => () => undefined,
  });
  await projects.load();
  await tabs.load('p3');
  expect(tabs.list.map((t) => [t.sessionId, t.kind])).toEqual([['sh-1', 'shell'], ['k-1', 'claude']]);
  // Written back at once, the layout first: a restart brings them back as terminals.
  expect(layouts).toEqual([{ terminals: { 'sh-1': 'shell', 'k-1': 'claude' }, shown: null, beside: null }]);
  expect(saves).toEqual([['sh-1', 'k-1']]);
  expect(tabs.notKept).toEqual([]);

  full = true;
  await tabs.addChat('p3', 'chat-1', '/w', 'Greet', false, null);
  expect(saves.at(-1)).toEqual(['chat-1']);
  expect(tabs.notKept.map((t) => t.sessionId)).toEqual(['chat-1']);

  full = false;
  await tabs.keep();
  expect(saves.at(-1)).toEqual(['chat-1']);
  expect(stored.map((s) => [s.session_id, s.label])).toEqual([['sh-1', ''], ['k-1', ''], ['chat-1', 'Greet']]);
  expect(tabs.notKept).toEqual([]);
});

// A chat shown in a tab that moves to another conversation is still the one shown: the terminal's
// tab it leaves is not drawn, and so no terminal is started on it.
it('shows the chat where it went when its conversation becomes another', async () => {
  useBridge({
    invoke: async (cmd) => {
      if (cmd === 'load_sessions') return [newTab('k-1', '/w', '', false, 1), newTab('chat-2', '/w', '', false, 1)];
      if (cmd === 'load_layout') return { terminals: { 'k-1': 'claude' }, shown: 'k-1', beside: null };
      if (cmd === 'list_terminals') return [];
      return null;
    },
    listen: async () => () => undefined,
  });
  await tabs.load('p5');
  await tabs.followed('k-1', 'chat-2');
  expect(tabs.layout).toEqual({ terminals: { 'k-1': 'claude' }, shown: 'chat-2', beside: null });
});

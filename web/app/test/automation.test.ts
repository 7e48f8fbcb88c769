// Automation's pure parts: records answered by a command take their place, cadences from the form,
// the words of a schedule, tags, and the base64 a recording is sent in.
import { afterEach, describe, expect, it } from 'vitest';
import { useBridge } from '../src/bridge/client';
import { automation as automationStore } from '../src/stores/automation.svelte';
import type { Schedule } from '../src/bridge/workspace-types';
import { bytesToBase64 } from '../src/lib/base64';
import { cadenceForm, cadenceOf, cadenceWords, scheduleWords, sessionChoices, tagsOf, upsert } from '../src/stores/automation';

describe('automation', () => {
  it('puts an answered record in place of its old self, or at the end', () => {
    const list = [{ id: 'a', v: 1 }, { id: 'b', v: 1 }];
    expect(upsert(list, { id: 'a', v: 2 }, (x) => x.id)).toEqual([{ id: 'a', v: 2 }, { id: 'b', v: 1 }]);
    expect(upsert(list, { id: 'c', v: 1 }, (x) => x.id).map((x) => x.id)).toEqual(['a', 'b', 'c']);
  });

  it.each([
    [{ kind: 'interval' as const, every: 5, unit: 'minutes' as const }, { kind: 'interval', every_seconds: 300 }],
    [{ kind: 'interval' as const, every: 0, unit: 'minutes' as const }, 'A schedule runs at most once a minute: give an interval of one minute or more.'],
    [{ kind: 'interval' as const, every: 59, unit: 'seconds' as const }, 'A schedule runs at most once a minute: give an interval of one minute or more.'],
    [{ kind: 'interval' as const, every: 60, unit: 'seconds' as const }, { kind: 'interval', every_seconds: 60 }],
    [{ kind: 'interval' as const, every: 1.5, unit: 'hours' as const }, 'The interval is a whole number.'],
    [{ kind: 'once' as const, at: '' }, 'Pick a date and time.'],
    [{ kind: 'once' as const, at: '2030-01-02T03:04' }, { kind: 'once', at_ms: new Date('2030-01-02T03:04').getTime() }],
  ])('makes the cadence of %j', (form, want) => {
    expect(cadenceOf(form)).toEqual(want);
  });

  it.each([
    [1, 'every 1 second'],
    [90, 'every 90 seconds'],
    [120, 'every 2 minutes'],
    [3600, 'every 1 hour'],
    [172800, 'every 2 days'],
  ])('words an interval of %i s', (s, words) => {
    expect(cadenceWords({ kind: 'interval', every_seconds: s })).toBe(words);
  });

  it('tells whether a schedule ran and when it runs next, or that it is paused', () => {
    const s: Schedule = {
      id: 'x', name: 'n', target_session_id: 's', target_project_id: 'p', prompt: 'hi',
      cadence: { kind: 'interval', every_seconds: 60 }, paused: false, last_run_ms: null, next_run_ms: 0, created_ms: 0,
    };
    expect(scheduleWords(s)).toMatch(/^every 1 minute · never ran · next /);
    expect(scheduleWords({ ...s, paused: true, last_run_ms: 5 })).toMatch(/· last ran .* · paused$/);
  });

  it('splits tags at commas, trimmed, each once', () => {
    expect(tagsOf(' ci, docs ,, ci ')).toEqual(['ci', 'docs']);
  });

  it('writes standard base64 with its padding, also past one chunk', () => {
    expect(bytesToBase64(new TextEncoder().encode('ab'))).toBe('YWI=');
    const big = new Uint8Array(0x8000 * 2 + 3).map((_, i) => i % 256);
    expect(Buffer.from(bytesToBase64(big), 'base64').equals(Buffer.from(big))).toBe(true);
  });
});

describe('changing a schedule and choosing its session', () => {
  it.each([
    [{ kind: 'interval' as const, every_seconds: 7200 }, { kind: 'interval', every: 2, unit: 'hours' }],
    [{ kind: 'interval' as const, every_seconds: 90 }, { kind: 'interval', every: 90, unit: 'seconds' }],
    [{ kind: 'interval' as const, every_seconds: 60 }, { kind: 'interval', every: 1, unit: 'minutes' }],
    [{ kind: 'interval' as const, every_seconds: 172800 }, { kind: 'interval', every: 2, unit: 'days' }],
  ])('fills the form of %j and reads the same cadence back', (cadence, form) => {
    expect(cadenceForm(cadence)).toEqual(form);
    expect(cadenceOf(cadenceForm(cadence))).toEqual(cadence);
  });

  it('fills the form of a 0 s interval saved before the rule, and refuses to save it as it is', () => {
    expect(cadenceForm({ kind: 'interval', every_seconds: 0 })).toEqual({ kind: 'interval', every: 0, unit: 'seconds' });
    expect(cadenceOf(cadenceForm({ kind: 'interval', every_seconds: 0 }))).toMatch(/at most once a minute/);
  });

  it('fills a once cadence as the local time the field shows, to the minute', () => {
    const at = new Date(2030, 0, 2, 3, 4).getTime();
    expect(cadenceForm({ kind: 'once', at_ms: at })).toEqual({ kind: 'once', at: '2030-01-02T03:04' });
    expect(cadenceOf(cadenceForm({ kind: 'once', at_ms: at }))).toEqual({ kind: 'once', at_ms: at });
  });

  it("names the project's sessions, tabs first, then chats running with no tab, never a shell", () => {
    const names: Record<string, string> = { a: 'Planning', b: 'Shell 1', c: 'Claude terminal 1', d: 'Session dddddddd' };
    const got = sessionChoices(
      [{ sessionId: 'a', kind: 'chat' }, { sessionId: 'b', kind: 'shell' }, { sessionId: 'c', kind: 'claude' }],
      (sid) => names[sid]!,
      ['d', 'a'],
    );
    expect(got).toEqual([
      { sessionId: 'a', name: 'Planning', open: true },
      { sessionId: 'd', name: 'Session dddddddd', open: true },
      { sessionId: 'c', name: 'Claude terminal 1', open: false },
    ]);
  });
});

describe('the automation store', () => {
  afterEach(() => useBridge(undefined));

  it('sends an emptied description, so that the app clears it', async () => {
    const sent: unknown[] = [];
    useBridge({
      invoke: async (cmd, args) => {
        if (cmd === 'set_variable') sent.push(args);
        return cmd === 'list_variables' ? [] : cmd === 'variables_path' ? '/v.json' : null;
      },
      listen: async () => () => undefined,
    });
    expect(await automationStore.setVariable('K', 'v', '')).toBe(true);
    expect(sent).toEqual([{ key: 'K', value: 'v', description: '' }]);
  });
});

describe('ids', () => {
  it('makes version-4 UUIDs, each new', async () => {
    const { randomId } = await import('../src/lib/ids');
    const a = randomId();
    expect(a).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(randomId()).not.toBe(a);
  });
});

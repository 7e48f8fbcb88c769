// The Codex model list: a read that failed is known as failed, not as still reading, and the
// next ask reads again.
import { afterEach, expect, it } from 'vitest';
import { useBridge } from '../src/bridge/client';
import type { CodexModel } from '../src/bridge/usage-types';
import { models } from '../src/stores/models.svelte';
import { notices } from '../src/stores/notices.svelte';

const gpt: CodexModel = {
  id: 'gpt-test', displayName: 'GPT test', defaultReasoningEffort: null, supportedReasoningEfforts: [], inputModalities: ['text'], isDefault: true,
};

afterEach(() => useBridge(undefined));

it('says a failed read of the models as failed, and reads them on the next ask', async () => {
  const answers: Array<() => Promise<unknown>> = [
    () => Promise.reject('app-server Codex : démarrage raté il y a 3 s, nouvel essai dans 116 s'),
    async () => [gpt],
  ];
  let asked = 0;
  useBridge({
    invoke: async (cmd) => {
      expect(cmd).toBe('codex_models');
      return answers[asked++]!();
    },
    listen: async () => () => undefined,
  });

  await models.loadCodex();
  expect(asked).toBe(1);
  expect(models.codex).toBeNull();
  expect(models.codexFailed).toBe(true);
  expect(notices.list.map((n) => n.command)).toContain('codex_models');

  await models.loadCodex();
  expect(asked).toBe(2);
  expect(models.codex).toEqual([gpt]);
  expect(models.codexFailed).toBe(false);
  // Read once, the list is not asked for again.
  await models.loadCodex();
  expect(asked).toBe(2);
});

// What the browser view and its notices say of the core's answers. Pure.
import type { SkillsSynced } from '../bridge/owner-types';
import type { Notification } from '../bridge/types';
import { fr } from '../i18n/fr';

type NameOf = (machine: string, agent: string) => string;
const t = fr.browser;

// A sync the app's watcher served for agents' requests, in one sentence; agents by their names.
export function syncedWords(e: SkillsSynced, nameOf: NameOf = (_m, a) => a): string {
  const asked = [...new Set(e.requests.map((r) => (r.agent ? t.asker(nameOf(r.machine, r.agent), r.machine) : r.machine === 'local' ? t.thisMachine : r.machine)))];
  const machines = Object.entries(e.result);
  return t.syncedFor(asked, machines.map(([m]) => m), machines.filter(([, r]) => 'error' in r).map(([m]) => m));
}

export function syncedNotice(e: SkillsSynced, nowMs: number, nameOf?: NameOf): Notification {
  const failed = Object.values(e.result).some((r) => 'error' in r);
  return { title: t.syncedTitle, body: syncedWords(e, nameOf), kind: failed ? 'warn' : 'success', source: 'agents_skills_synced', ts_ms: nowMs };
}

// What the browser view and its notices say of the core's answers. Pure.
import type { SkillsSynced } from '../bridge/owner-types';
import type { Notification } from '../bridge/types';

type NameOf = (machine: string, agent: string) => string;
const machineWords = (m: string) => (m === 'local' ? 'cette machine' : m);

// A sync the app's watcher served for agents' requests, in one sentence; agents by their names.
export function syncedWords(e: SkillsSynced, nameOf: NameOf = (_m, a) => a): string {
  const asked = [...new Set(e.requests.map((r) => (r.agent ? `${nameOf(r.machine, r.agent)} (${machineWords(r.machine)})` : machineWords(r.machine))))];
  const machines = Object.entries(e.result);
  const failed = machines.filter(([, r]) => 'error' in r).map(([m]) => m);
  const who = asked.length > 0 ? ` à la demande de ${asked.join(', ')}` : '';
  if (machines.length === 0) return `Skills synchronisés${who} : aucune autre machine.`;
  if (failed.length === 0) return `Skills synchronisés${who} avec ${machines.map(([m]) => m).join(', ')}.`;
  return `Skills synchronisés${who} ; en échec sur ${failed.join(', ')}.`;
}

export function syncedNotice(e: SkillsSynced, nowMs: number, nameOf?: NameOf): Notification {
  const failed = Object.values(e.result).some((r) => 'error' in r);
  return { title: 'Synchro des skills', body: syncedWords(e, nameOf), kind: failed ? 'warn' : 'success', source: 'agents_skills_synced', ts_ms: nowMs };
}

// The app's own sync of skills between machines, as "agents_skills_synced" tells it (served for
// an agent's request as well as for the browser view's).
import { on } from '../bridge/client';
import type { SkillsSyncAnswer } from '../bridge/owner-types';

class BrowserStore {
  // The last sync's answer, whoever asked for it.
  skills = $state.raw<SkillsSyncAnswer | null>(null);

  listen(): void {
    on('agents_skills_synced', (e) => {
      this.skills = e.result;
    });
  }

  synced(answer: SkillsSyncAnswer): void {
    this.skills = answer;
  }
}

export const browser = new BrowserStore();

// The optimizer of the machine the view shows: the only caller of its routes. What was applied
// is read back from the daemon's journal, which keeps each change undoable for a week, so an undo
// outlives the view, a reload and the app itself.
import type { AgentTask } from '../bridge/agents-types';
import type { Applied, AppliedEntry, MachineAudit, Operation, OptimizerRun, OptimizerSettings } from '../bridge/owner-types';
import { toCommandError } from '../bridge/errors';
import { daemon, seg } from './daemon';
import { agentsWithTasks, emptyOptimizer, reduceOptimizer, type OptimizerAction, type OptimizerState } from './optimizer';

const FOLLOW_MS = 2000;
// What the daemon said, through the proxy's command.
const errorText = (e: unknown) => toCommandError('agents_api', e).words;

class OptimizerStore {
  #state = $state.raw<OptimizerState>(emptyOptimizer('local'));
  get state() { return this.#state; }
  #said = $state<string | null>(null);
  get said() { return this.#said; }
  // The daemon's refusal of the last action, kept in the view until the next one: the journal is
  // read again at once, which would take a notice of the proxy's command away with it.
  #refused = $state<string | null>(null);
  get refused() { return this.#refused; }

  #did(words: string): void {
    this.#said = words;
    this.#refused = null;
  }

  #refuse(e: unknown): void {
    this.#said = null;
    this.#refused = errorText(e);
  }

  #apply(a: OptimizerAction): void {
    this.#state = reduceOptimizer(this.#state, a);
  }

  show(machine: string): void {
    this.#apply({ type: 'machine', machine });
    void this.load();
  }

  // One failure, one message: the first route that fails says why, the rest is not asked.
  async load(): Promise<void> {
    const m = this.#state.machine;
    try {
      const [settings, runs, applied, agents] = await Promise.all([
        daemon<OptimizerSettings>('GET', '/optimizer/settings', m),
        daemon<OptimizerRun[]>('GET', '/optimizer/runs', m),
        daemon<AppliedEntry[]>('GET', '/optimizer/applied', m),
        daemon<{ id: string; name: string }[]>('GET', '/agents', m),
      ]);
      const names = Object.fromEntries(agents.map((a) => [a.id, a.name]));
      this.#apply({ type: 'read', machine: m, settings, runs, applied, names });
      await this.#readTitles(m);
    } catch (e) {
      this.#apply({ type: 'failed', machine: m, error: errorText(e) });
    }
  }

  async #readApplied(m: string): Promise<void> {
    const applied = await daemon<AppliedEntry[]>('GET', '/optimizer/applied', m);
    this.#apply({ type: 'applied', machine: m, applied });
    await this.#readTitles(m);
  }

  // The titles of the tasks that changes name; an agent whose list cannot be read keeps its ids.
  async #readTitles(m: string): Promise<void> {
    for (const agent of agentsWithTasks(this.#state.applied, this.#state.open)) {
      if (this.#state.titles[agent]) continue;
      const list = await daemon<AgentTask[]>('GET', `/agents/${seg(agent)}/tasks`, m).catch(() => null);
      if (list) this.#apply({ type: 'titles', machine: m, agent, titles: Object.fromEntries(list.map((t) => [t.id, t.title])) });
    }
  }

  async readAudit(days: number): Promise<MachineAudit | null> {
    const m = this.#state.machine;
    try {
      const audit = await daemon<MachineAudit>('GET', `/optimizer/audit?days=${days}`, m);
      this.#apply({ type: 'audit', machine: m, audit });
      return audit;
    } catch (e) {
      this.#refuse(e);
      return null;
    }
  }

  async saveSettings(settings: OptimizerSettings, done: string): Promise<void> {
    const m = this.#state.machine;
    try {
      this.#apply({ type: 'settings', machine: m, settings: await daemon<OptimizerSettings>('PUT', '/optimizer/settings', m, { ...settings }) });
      this.#did(done);
    } catch (e) {
      this.#refuse(e);
    }
  }

  // The run goes on after the daemon's answer: it is read again until it has ended.
  async startRun(model: string, days: number, started: string): Promise<void> {
    const m = this.#state.machine;
    const audit = this.#state.audit ?? (await this.readAudit(days));
    if (!audit) return;
    let id: string;
    try {
      ({ id } = await daemon<{ id: string }>('POST', '/optimizer/runs', m, { model, audits: [audit] }));
    } catch (e) {
      this.#refuse(e);
      return;
    }
    this.#did(started);
    for (;;) {
      const run = await this.openRun(id);
      if (!run || run.state !== 'running' || this.#state.machine !== m) break;
      await new Promise((r) => setTimeout(r, FOLLOW_MS));
    }
    if (this.#state.machine === m) await this.load();
  }

  async openRun(id: string): Promise<OptimizerRun | null> {
    const m = this.#state.machine;
    try {
      const run = await daemon<OptimizerRun>('GET', `/optimizer/runs/${seg(id)}`, m);
      this.#apply({ type: 'run', machine: m, run });
      await this.#readTitles(m);
      if (!run.seen && run.state !== 'running') {
        await daemon('POST', `/optimizer/runs/${seg(id)}/seen`, m, {});
        this.#apply({ type: 'run', machine: m, run: { ...run, seen: true } });
      }
      return run;
    } catch (e) {
      this.#refuse(e);
      return null;
    }
  }

  async apply(op: Operation, done: string): Promise<void> {
    const m = this.#state.machine;
    try {
      await daemon<Applied>('POST', '/optimizer/apply', m, { op });
      this.#did(done);
    } catch (e) {
      this.#refuse(e);
    }
    await this.#readApplied(m).catch((e) => this.#refuse(e));
    await this.#auditAgain(m);
  }

  // An audit on show is read again after a change: it would still say what the change undid.
  async #auditAgain(m: string): Promise<void> {
    const shown = this.#state.audit;
    if (shown && this.#state.machine === m) await this.readAudit(shown.days);
  }

  // The daemon decides whether it still can; its refusal is said, and the journal read again.
  async undo(entry: AppliedEntry, done: string): Promise<void> {
    if (!entry.undo) return;
    const m = this.#state.machine;
    try {
      await daemon('POST', '/optimizer/apply', m, { op: entry.undo, undo_of: entry.id });
      this.#did(done);
    } catch (e) {
      this.#refuse(e);
    }
    await this.#readApplied(m).catch((e) => this.#refuse(e));
    await this.#auditAgain(m);
  }
}

export const optimizer = new OptimizerStore();

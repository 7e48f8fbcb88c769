// The app's automation data: timed prompts, the workflow catalogue and its runs, named variables
// shared with the sessions, the engine keys it keeps (only whether each is set) and Claude Code's
// skills. Each change is read back as the app stored it.
import { call } from '../bridge/client';
import type { CreateScheduleArgs, Schedule, SkillInfo, UpdateScheduleArgs, Variable, Workflow, WorkflowRun } from '../bridge/workspace-types';
import { randomId } from '../lib/ids';
import { upsert } from './automation';
import { chats } from './chat.svelte';
import { failed, failedInPlace, orSaid } from './notices.svelte';
import { notifications } from './notifications.svelte';

// A failure told where it happened when the view says it there, else in the bar.
function said(command: string, e: unknown, here?: (words: string) => void): void {
  if (here) here(failedInPlace(command, e).words);
  else failed(command, e);
}

export interface WorkflowFields {
  name: string;
  description: string;
  prompt: string;
  tags: string[];
}

export interface SkillInstall {
  scope: 'global' | 'project';
  projectPath: string | undefined;
  overwrite: boolean;
}

class AutomationStore {
  #variables = $state.raw<Variable[]>([]);
  get variables() { return this.#variables; }
  #variablesPath = $state('');
  get variablesPath() { return this.#variablesPath; }
  #secrets = $state.raw<Record<string, boolean>>({});
  get secrets() { return this.#secrets; }
  #schedules = $state.raw<Schedule[]>([]);
  get schedules() { return this.#schedules; }
  #workflows = $state.raw<Workflow[]>([]);
  get workflows() { return this.#workflows; }
  #workflowsPath = $state('');
  get workflowsPath() { return this.#workflowsPath; }
  // Workflow id to its runs, once asked for.
  #runs = $state.raw<Record<string, WorkflowRun[]>>({});
  get runs() { return this.#runs; }
  #skills = $state.raw<SkillInfo[]>([]);
  get skills() { return this.#skills; }
  // The folder whose project skills `skills` holds.
  #skillsOf = $state<string | undefined>(undefined);
  get skillsOf() { return this.#skillsOf; }

  // A schedule that ran (or was skipped) says so in a notification: the list is read again.
  listen(): void {
    notifications.onArrival((n) => {
      if (n.source.startsWith('schedule:')) void this.loadSchedules();
    });
  }

  async loadSchedules(): Promise<void> {
    try {
      this.#schedules = await call('list_schedules');
    } catch (e) {
      failed('list_schedules', e);
    }
  }

  // `refused`, when given, says a refusal beside what was refused, instead of the bar.
  async createSchedule(args: CreateScheduleArgs, refused?: (words: string) => void): Promise<Schedule | null> {
    try {
      const made = await call('create_schedule', { args });
      this.#schedules = upsert(this.#schedules, made, (s) => s.id);
      return made;
    } catch (e) {
      said('create_schedule', e, refused);
      return null;
    }
  }

  // The schedule as the app stored it, or null when it refused the change.
  async updateSchedule(args: UpdateScheduleArgs, refused?: (words: string) => void): Promise<Schedule | null> {
    try {
      const changed = await call('update_schedule', { args });
      this.#schedules = upsert(this.#schedules, changed, (s) => s.id);
      return changed;
    } catch (e) {
      said('update_schedule', e, refused);
      return null;
    }
  }

  async runSchedule(id: string): Promise<void> {
    await orSaid('run_schedule_now', () => call('run_schedule_now', { id }));
    await this.loadSchedules();
  }

  async deleteSchedule(id: string): Promise<void> {
    try {
      await call('delete_schedule', { id });
      this.#schedules = this.#schedules.filter((x) => x.id !== id);
    } catch (e) {
      failed('delete_schedule', e);
    }
  }

  async loadWorkflows(): Promise<void> {
    try {
      this.#workflows = await call('list_workflows');
      this.#workflowsPath = await call('workflows_path');
    } catch (e) {
      failed('list_workflows', e);
    }
  }

  async saveWorkflow(id: string | null, fields: WorkflowFields): Promise<boolean> {
    const command = id === null ? 'create_workflow' : 'update_workflow';
    try {
      const w = id === null ? await call('create_workflow', fields) : await call('update_workflow', { id, ...fields });
      this.#workflows = upsert(this.#workflows, w, (x) => x.id);
      return true;
    } catch (e) {
      failed(command, e);
      return false;
    }
  }

  async deleteWorkflow(id: string): Promise<void> {
    try {
      await call('delete_workflow', { id });
      this.#workflows = this.#workflows.filter((x) => x.id !== id);
    } catch (e) {
      failed('delete_workflow', e);
    }
  }

  async loadRuns(workflowId: string): Promise<void> {
    try {
      this.#runs = { ...this.#runs, [workflowId]: await call('list_workflow_runs', { workflowId }) };
    } catch (e) {
      failed('list_workflow_runs', e);
    }
  }

  // Sends the workflow's prompt into a chat, where it shows as the person's message, and logs
  // the run; true when the prompt went.
  async runWorkflow(w: Workflow, chat: { termId: string; sessionId: string | null }, projectId: string | null): Promise<boolean> {
    const started = Date.now();
    const refused = await chats.sendPrompt(chat.termId, w.prompt);
    const entry: WorkflowRun = {
      run_id: randomId(),
      workflow_id: w.id,
      started_ms: started,
      ended_ms: Date.now(),
      target_session_id: chat.sessionId,
      target_project_id: projectId,
      prompt: w.prompt,
      status: refused === null ? 'sent' : `failed: ${refused}`,
    };
    try {
      await call('append_workflow_run', { run: entry });
    } catch (e) {
      failed('append_workflow_run', e);
    }
    await this.loadRuns(w.id);
    return refused === null;
  }

  async loadSkills(projectPath: string | undefined): Promise<void> {
    this.#skillsOf = projectPath;
    try {
      const list = await call('list_skills', { projectPath });
      if (this.#skillsOf === projectPath) this.#skills = list;
    } catch (e) {
      failed('list_skills', e);
    }
  }

  async setSkillEnabled(s: SkillInfo, enabled: boolean): Promise<void> {
    await orSaid('set_skill_enabled', () => call('set_skill_enabled', { path: s.path, enabled }));
    await this.loadSkills(this.#skillsOf);
  }

  readSkill = (path: string) => orSaid('read_skill_file', () => call('read_skill_file', { path }));

  async deleteSkill(path: string): Promise<void> {
    await orSaid('delete_skill', () => call('delete_skill', { path }));
    await this.loadSkills(this.#skillsOf);
  }

  // Where the skill was installed, or null when it was not.
  async installSkillText(name: string, content: string, where: SkillInstall): Promise<string | null> {
    const at = await orSaid('install_skill_from_text', () =>
      call('install_skill_from_text', { name, content, scope: where.scope, projectPath: where.scope === 'project' ? where.projectPath : undefined, overwrite: where.overwrite }),
    );
    await this.loadSkills(this.#skillsOf);
    return at;
  }

  async installSkillPath(sourcePath: string, where: SkillInstall): Promise<string | null> {
    const at = await orSaid('install_skill_from_path', () =>
      call('install_skill_from_path', { sourcePath, scope: where.scope, projectPath: where.scope === 'project' ? where.projectPath : undefined, overwrite: where.overwrite }),
    );
    await this.loadSkills(this.#skillsOf);
    return at;
  }

  async loadVariables(): Promise<void> {
    try {
      this.#variables = await call('list_variables');
      this.#variablesPath = await call('variables_path');
    } catch (e) {
      failed('list_variables', e);
    }
  }

  // The description is always sent: an emptied one clears it.
  async setVariable(key: string, value: string, description: string): Promise<boolean> {
    try {
      await call('set_variable', { key, value, description });
    } catch (e) {
      failed('set_variable', e);
      return false;
    }
    await this.loadVariables();
    return true;
  }

  async deleteVariable(key: string): Promise<void> {
    await orSaid('delete_variable', () => call('delete_variable', { key }));
    await this.loadVariables();
  }

  async loadSecrets(): Promise<void> {
    try {
      this.#secrets = await call('secrets_status');
    } catch (e) {
      failed('secrets_status', e);
    }
  }

  // An empty value clears the key.
  async setSecret(name: string, value: string): Promise<boolean> {
    let ok = true;
    try {
      await call('secrets_set', { name, value });
    } catch (e) {
      failed('secrets_set', e);
      ok = false;
    }
    await this.loadSecrets();
    return ok;
  }
}

export const automation = new AutomationStore();

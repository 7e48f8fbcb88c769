// The app's automation data: named variables shared with the sessions and the engine keys it
// keeps (only whether each is set). Each change is read back as the app stored it.
import { call } from '../bridge/client';
import type { CreateScheduleArgs, Schedule, UpdateScheduleArgs, Variable } from '../bridge/workspace-types';
import { upsert } from './automation';
import { failed, orSaid } from './notices.svelte';
import { notifications } from './notifications.svelte';

class AutomationStore {
  variables = $state.raw<Variable[]>([]);
  variablesPath = $state('');
  secrets = $state.raw<Record<string, boolean>>({});
  schedules = $state.raw<Schedule[]>([]);

  // A schedule that ran (or was skipped) says so in a notification: the list is read again.
  listen(): void {
    notifications.onArrival((n) => {
      if (n.source.startsWith('schedule:')) void this.loadSchedules();
    });
  }

  async loadSchedules(): Promise<void> {
    try {
      this.schedules = await call('list_schedules');
    } catch (e) {
      failed('list_schedules', e);
    }
  }

  async createSchedule(args: CreateScheduleArgs): Promise<Schedule | null> {
    try {
      const made = await call('create_schedule', { args });
      this.schedules = upsert(this.schedules, made, (s) => s.id);
      return made;
    } catch (e) {
      failed('create_schedule', e);
      return null;
    }
  }

  async updateSchedule(args: UpdateScheduleArgs): Promise<void> {
    try {
      this.schedules = upsert(this.schedules, await call('update_schedule', { args }), (s) => s.id);
    } catch (e) {
      failed('update_schedule', e);
    }
  }

  async runSchedule(id: string): Promise<void> {
    await orSaid('run_schedule_now', () => call('run_schedule_now', { id }));
    await this.loadSchedules();
  }

  async deleteSchedule(id: string): Promise<void> {
    try {
      await call('delete_schedule', { id });
      this.schedules = this.schedules.filter((x) => x.id !== id);
    } catch (e) {
      failed('delete_schedule', e);
    }
  }

  async loadVariables(): Promise<void> {
    try {
      this.variables = await call('list_variables');
      this.variablesPath = await call('variables_path');
    } catch (e) {
      failed('list_variables', e);
    }
  }

  async setVariable(key: string, value: string, description: string): Promise<boolean> {
    try {
      await call('set_variable', { key, value, description: description || undefined });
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
      this.secrets = await call('secrets_status');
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

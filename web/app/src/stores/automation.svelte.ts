// The app's automation data: named variables shared with the sessions and the engine keys it
// keeps (only whether each is set). Each change is read back as the app stored it.
import { call } from '../bridge/client';
import type { Variable } from '../bridge/workspace-types';
import { failed } from './notices.svelte';

class AutomationStore {
  variables = $state.raw<Variable[]>([]);
  variablesPath = $state('');
  secrets = $state.raw<Record<string, boolean>>({});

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
    try {
      await call('delete_variable', { key });
    } catch (e) {
      failed('delete_variable', e);
    }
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

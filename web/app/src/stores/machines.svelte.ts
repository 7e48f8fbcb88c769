// The machines the agents run on: the registry with the owner's SSH host aliases, each machine's
// status as last checked, this machine and its daemon's service.
import type { MachinesList, MachineStatus, ServiceStatus, ThisMachine } from '../bridge/agents-types';
import { call } from '../bridge/client';
import { fr } from '../i18n/fr';
import type { ServiceAction } from '../bridge/agents-types';
import { failed } from './notices.svelte';

class MachinesStore {
  #list = $state.raw<MachinesList | null>(null);
  get list() { return this.#list; }
  #statuses = $state.raw<Record<string, MachineStatus>>({});
  get statuses() { return this.#statuses; }
  #checking = $state.raw<Record<string, boolean>>({});
  get checking() { return this.#checking; }
  #service = $state.raw<ServiceStatus | null>(null);
  get service() { return this.#service; }
  #serviceBusy = $state.raw<ServiceAction | null>(null);
  get serviceBusy() { return this.#serviceBusy; }
  #here = $state.raw<ThisMachine | null>(null);
  get here() { return this.#here; }

  // What this machine is called in the agents features.
  get localName(): string {
    return fr.machines.local(this.#here?.mac);
  }

  // The machine's label, its id while the registry is not read.
  label(id: string): string {
    return id === 'local' ? this.localName : (this.#list?.machines.find((m) => m.id === id)?.label ?? id);
  }

  // Whether the registry holds the machine: false only once read without it.
  listed(id: string): boolean {
    return id === 'local' || !this.#list || this.#list.machines.some((m) => m.id === id);
  }

  async load(): Promise<void> {
    try {
      this.#list = await call('agents_machines_list');
    } catch (e) {
      failed('agents_machines_list', e);
    }
    if (this.#here === null) {
      try {
        this.#here = await call('agents_this_machine');
      } catch (e) {
        failed('agents_this_machine', e);
      }
    }
  }

  async check(id: string): Promise<void> {
    this.#checking = { ...this.#checking, [id]: true };
    try {
      this.put(id, await call('agents_machine_status', { machine: id }));
    } catch (e) {
      failed('agents_machine_status', e);
    } finally {
      this.#checking = { ...this.#checking, [id]: false };
    }
  }

  put(id: string, status: MachineStatus): void {
    this.#statuses = { ...this.#statuses, [id]: status };
  }

  async runService(name: ServiceAction): Promise<void> {
    this.#serviceBusy = name;
    try {
      this.#service = await call(name);
    } catch (e) {
      failed(name, e);
    } finally {
      this.#serviceBusy = null;
    }
  }

  // The id of the machine added, or null when the registry refused it.
  async add(host: string, label: string, identityFile: string): Promise<string | null> {
    try {
      const args: { host: string; label: string; identityFile?: string } = { host, label };
      if (identityFile.trim() !== '') args.identityFile = identityFile;
      const m = await call('agents_machine_add', args);
      await this.load();
      void this.check(m.id);
      return m.id;
    } catch (e) {
      failed('agents_machine_add', e);
      return null;
    }
  }

  async remove(id: string): Promise<void> {
    try {
      await call('agents_machine_remove', { machine: id });
      const { [id]: _gone, ...rest } = this.#statuses;
      this.#statuses = rest;
      await this.load();
    } catch (e) {
      failed('agents_machine_remove', e);
    }
  }
}

export const machines = new MachinesStore();

// The throwaway machine of the window tests (tests/support/vps_lab.sh): a real sshd and the real
// daemon behind it, and why a test cannot have it here.
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { invoke, modelServer, openWindow } from './window.mjs';

export const lab = (...args) =>
  execFileSync('sh', [process.env.VPS_LAB_SH, ...args], {
    env: { ...process.env, KESTRUNE_STANDIN_BIN: process.env.FAKE_DUDOVE_BIN },
    stdio: ['ignore', 'ignore', 'inherit'],
  });

export const noLab =
  process.getuid?.() !== 0
    ? 'needs root for the machine namespaces'
    : !existsSync('/usr/sbin/sshd')
      ? 'no sshd (make deps installs openssh-server)'
      : !process.env.VPS_LAB_SH || !process.env.KESTRUNE_DUDOVE_BIN || !process.env.FAKE_DUDOVE_BIN
        ? 'VPS_LAB_SH, KESTRUNE_DUDOVE_BIN and FAKE_DUDOVE_BIN name the machine and its daemons'
        : null;

// The throwaway machine up with an older daemon (its probe held while `DIR/hold` exists, when
// `hold`), and a window whose real claude `cli` answers from the tests' model server with `reply`,
// the machine added as KT and the Agents mode on. Ended by what `t.after` is given.
export async function labWindow(t, dir, cli, reply, { hold = false } = {}) {
  const opened = {};
  t.after(async () => {
    await opened.w?.close(t);
    opened.server?.stop();
    lab('down', dir);
  });
  lab('up', dir);
  lab('claude', dir, '2.1.328');
  lab('scp', dir, 'plain');
  if (hold) lab('ssh', dir, 'hold');
  lab('old-daemon', dir, '2.8.100');
  opened.server = await modelServer(reply);
  opened.w = await openWindow({
    claude: cli,
    env: {
      PATH: `${dir}/bin:${dirname(cli)}:/usr/bin:/bin`,
      ANTHROPIC_BASE_URL: opened.server.url,
      ANTHROPIC_API_KEY: 'sk-ant-test-factice',
      CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1',
    },
  });
  const d = opened.w.driver;
  execFileSync('sh', ['-c', `mkdir -p "${opened.w.home}/.ssh" && cp "${dir}/ssh_config" "${opened.w.home}/.ssh/config"`]);
  const machine = await invoke(d, 'agents_machine_add', { host: 'kt-vps', label: 'KT', identityFile: join(dir, 'client_key') });
  await invoke(d, 'agents_switch_set', { on: true });
  return { w: opened.w, d, server: opened.server, machine };
}

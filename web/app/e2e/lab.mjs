// The throwaway machine of the window tests (tests/support/vps_lab.sh): a real sshd and the real
// daemon behind it, and why a test cannot have it here.
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';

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

// This machine's daemon for the window tests: the real kestrune-dudove on loopback, in a home of
// the test's own, its agents answering through the stand-in claude.
import { spawn } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

async function until(what, probe, tries = 600) {
  for (let i = 0; i < tries; i++) {
    const got = await probe();
    if (got) return got;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`timed out waiting for ${what}`);
}

// Its agents answer each message with "reçu : <prompt>".
export async function startDaemon(home) {
  const agentsHome = join(home, 'agents');
  mkdirSync(agentsHome, { recursive: true });
  const scenario = join(home, 'claude-scenario');
  writeFileSync(scenario, 'serve\n');
  const child = spawn(process.env.DUDOVE_BIN, ['serve'], {
    env: {
      PATH: '/usr/bin:/bin',
      HOME: home,
      KESTRUNE_AGENTS_HOME: agentsHome,
      KESTRUNE_CLAUDE_BIN: process.env.FAKE_CLAUDE_BIN,
      FAKE_CLAUDE_SCENARIO: scenario,
      ASAN_OPTIONS: 'detect_leaks=0',
    },
    stdio: 'ignore',
    detached: true,
  });
  await until('the daemon to write dudove.json', () => {
    try {
      const info = JSON.parse(readFileSync(join(agentsHome, 'dudove.json'), 'utf8'));
      return info.pid === child.pid && info.port;
    } catch {
      return false;
    }
  });
  return {
    agentsHome,
    stop() {
      try {
        process.kill(-child.pid, 'SIGTERM');
      } catch {
        // already gone
      }
    },
  };
}


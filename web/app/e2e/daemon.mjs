// This machine's daemon for the window tests: the real kestrune-dudove on loopback, in a home of
// the test's own, its agents answering through the stand-in claude.
import { spawn, spawnSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { until } from './window.mjs';

// Its agents answer each message with "reçu : <prompt>", unless an agent's workspace holds a
// "fake-claude-scenario" of its own. `env` adds to its environment (the Bot API it reaches).
export async function startDaemon(home, env = {}) {
  const bin = process.env.KESTRUNE_DUDOVE_BIN;
  if (!bin) throw new Error('KESTRUNE_DUDOVE_BIN names the daemon under test');
  const agentsHome = join(home, 'agents');
  mkdirSync(agentsHome, { recursive: true });
  const scenario = join(home, 'claude-scenario');
  writeFileSync(scenario, 'serve\n');
  const child = spawn(bin, ['serve'], {
    env: {
      PATH: '/usr/bin:/bin',
      HOME: home,
      KESTRUNE_AGENTS_HOME: agentsHome,
      KESTRUNE_CLAUDE_BIN: process.env.FAKE_CLAUDE_BIN,
      FAKE_CLAUDE_SCENARIO: scenario,
      ASAN_OPTIONS: 'detect_leaks=0',
      ...env,
    },
    stdio: ['ignore', 'ignore', 'inherit'],
    detached: true,
  });
  const ended = new Promise((resolve) => child.once('exit', resolve));
  const info = await until('the daemon to write dudove.json', () => {
    const doc = JSON.parse(readFileSync(join(agentsHome, 'dudove.json'), 'utf8'));
    return doc.pid === child.pid && doc.port ? doc : null;
  });
  const signal = (name) => {
    try {
      process.kill(-child.pid, name);
    } catch {
      // already gone
    }
  };
  return {
    agentsHome,
    async api(method, path, body) {
      const r = await fetch(`http://127.0.0.1:${info.port}${path}`, {
        method,
        headers: { authorization: `Bearer ${info.token}`, 'content-type': 'application/json' },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      return { status: r.status, body: await r.json().catch(() => null) };
    },
    // The owner's change made before the window opens, as an earlier launch of the app made it:
    // with a launch key whose app no longer runs, so the window's own key takes its place.
    async owner(method, path, body) {
      const gone = spawnSync('true').pid;
      const key = 'e'.repeat(64);
      const offered = await this.api('POST', '/chief/owner-key', { key, holder: { pid: gone, start: 1 } });
      if (offered.status !== 200) throw new Error(`launch key refused: ${JSON.stringify(offered.body)}`);
      return this.api(method, path, { ...body, owner_key: key });
    },
    // Ended, not just told to end: its folder may be removed once this returns.
    async stop() {
      signal('SIGTERM');
      const late = setTimeout(() => signal('SIGKILL'), 10000);
      await ended;
      clearTimeout(late);
    },
  };
}

// The Bot API stand-in on loopback, serving the given bot tokens; `base` is what a daemon's
// KESTRUNE_TELEGRAM_API names. `push` hands a bot an update as Telegram would; `requests` gives
// every call the daemon made so far, as {method, json}.
export async function startBotApi(tokens) {
  const bin = process.env.FAKE_BOTAPI_BIN;
  if (!bin) throw new Error('FAKE_BOTAPI_BIN names the Bot API stand-in');
  const child = spawn(bin, tokens.flatMap((t) => ['--bot', t]), { stdio: ['pipe', 'pipe', 'inherit'] });
  const ended = new Promise((resolve) => child.once('exit', resolve));
  // Its output, line by line, to whoever waits for the next one.
  const lines = [];
  const waiting = [];
  let out = '';
  child.stdout.on('data', (chunk) => {
    out += chunk;
    for (let nl = out.indexOf('\n'); nl >= 0; nl = out.indexOf('\n')) {
      const line = out.slice(0, nl);
      out = out.slice(nl + 1);
      if (waiting.length > 0) waiting.shift().resolve(line);
      else lines.push(line);
    }
  });
  let gone = null;
  child.once('exit', (code) => {
    gone = new Error(`fake-botapi ended (${code})`);
    for (const w of waiting.splice(0)) w.reject(gone);
  });
  const next = () => {
    if (lines.length > 0) return Promise.resolve(lines.shift());
    if (gone) return Promise.reject(gone);
    return new Promise((resolve, reject) => waiting.push({ resolve, reject }));
  };
  const port = Number(await next());
  return {
    base: `http://127.0.0.1:${port}`,
    push(token, update) {
      child.stdin.write(`update ${token} ${JSON.stringify(update)}\n`);
    },
    async requests() {
      child.stdin.write('requests\n');
      const all = [];
      for (let line = await next(); line !== 'end'; line = await next()) all.push(JSON.parse(line));
      return all;
    },
    async stop() {
      child.stdin.end();
      await ended;
    },
  };
}

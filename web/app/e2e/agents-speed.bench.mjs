// How long the agents view takes to draw 100 agents once their daemon has answered: the real
// daemon on loopback with 100 agents, the window's own measure from the answer to the next frame.
// Run by hand: node e2e/agents-speed.bench.mjs (same environment as the window tests); a missed
// goal exits 3, as the benchmarks of bench/ do, and any other failure 1.
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { startDaemon } from './daemon.mjs';
import { byRole, openWindow, removeFolder, shot } from './window.mjs';

const AGENTS = Number(process.env.KESTRUNE_BENCH_AGENTS ?? 100);
const ROUNDS = 5;

test(`the agents view draws ${AGENTS} agents within 300 ms of their daemon's answer`, { timeout: 600000 }, async (t) => {
  const root = mkdtempSync(join(tmpdir(), 'kestrune-bench-'));
  let daemon;
  let w;
  t.after(async () => {
    await w?.close();
    daemon?.stop();
    removeFolder(root);
  });
  daemon = await startDaemon(root);
  const info = JSON.parse(readFileSync(join(daemon.agentsHome, 'dudove.json'), 'utf8'));
  for (let i = 0; i < AGENTS; i++) {
    const r = await fetch(`http://127.0.0.1:${info.port}/agents`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${info.token}`, 'Content-Type': 'application/json' },
      body: JSON.stringify({ name: `Agent ${i + 1}`, role: 'banc' }),
    });
    assert.equal(r.status, 201, await r.text());
  }
  w = await openWindow({ env: { KESTRUNE_AGENTS_HOME: daemon.agentsHome } });
  const d = w.driver;
  const figures = [];
  for (let round = 0; round < ROUNDS; round++) {
    await d.executeScript("performance.clearMarks(); performance.clearMeasures(); location.hash = '#/projects';");
    await byRole(d, 'heading', 'Projects');
    await d.executeScript("location.hash = '#/agents';");
    await byRole(d, 'link', `Agent ${AGENTS} : au repos`, 60000).catch(() => byRole(d, 'link', new RegExp(`^Agent ${AGENTS} : `)));
    const ms = await d.wait(async () => d.executeScript("const m = performance.getEntriesByName('agents-drawn'); return m.length ? m[m.length - 1].duration : null;"), 10000);
    figures.push(ms);
  }
  await shot(d, 'agents-100');
  figures.sort((a, b) => a - b);
  console.log(`agents view, ${AGENTS} agents: drawn ${figures.map((f) => f.toFixed(1)).join(', ')} ms after the answer (median ${figures[2].toFixed(1)})`);
  const met = figures[2] <= 300;
  console.log(`goal median 300 ms: ${met ? 'met' : 'missed'}`);
  if (!met) process.exitCode = 3;
});

// The official MCP SDK client drives kestrune-mcp over stdio, as a Claude session does: an
// explicit environment with a private HOME, a time limit on every call, and no client error.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import test from 'node:test';

const MCP_BIN = process.env.KESTRUNE_MCP_BIN;
if (!MCP_BIN) throw new Error('KESTRUNE_MCP_BIN must name the built kestrune-mcp (ctest sets it)');
let Client, StdioClientTransport;
try {
    ({ Client } = await import('@modelcontextprotocol/sdk/client/index.js'));
    ({ StdioClientTransport } = await import('@modelcontextprotocol/sdk/client/stdio.js'));
} catch (e) {
    throw new Error(`the MCP SDK client is missing from tests/mcp_sdk/node_modules: run \`make deps\` (${e.message})`);
}

const CALL = { timeout: 60_000 };

const homes = [];
function tempHome() {
    const home = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrune-mcp-sdk-'));
    homes.push(home);
    return home;
}
test.after(() => homes.forEach(home => fs.rmSync(home, { recursive: true, force: true })));

async function connect(home, extra = {}) {
    const errors = [];
    const env = { HOME: home, PATH: process.env.PATH, ...extra };
    const transport = new StdioClientTransport({ command: MCP_BIN, args: [], env, stderr: 'pipe' });
    let stderr = '';
    transport.stderr.on('data', chunk => (stderr += chunk));
    transport.onerror = e => errors.push(`transport: ${e?.message ?? e}`);
    const client = new Client({ name: 'kestrune-sdk-test', version: '1.0.0' });
    client.onerror = e => errors.push(`client: ${e?.message ?? e}`);
    await client.connect(transport, CALL);
    return {
        client,
        stderr: () => stderr,
        async finish() {
            await client.close();
            assert.deepEqual(errors, []);
        },
    };
}

const textOf = result => {
    assert.equal(result.content.length, 1);
    assert.equal(result.content[0].type, 'text');
    return result.content[0].text;
};

test('the catalogue and a report card', async () => {
    const home = tempHome();
    const s = await connect(home, { KESTRUNE_TERM_ID: 't1', KESTRUNE_PROJECT_ID: 'p1' });
    const { tools } = await s.client.listTools(undefined, CALL);
    assert.equal(tools.length, 30);
    assert.equal(tools[7].name, 'agents_status');

    const stored = await s.client.callTool({ name: 'report', arguments: { headline: 'x', status: 'working', progress: 99.5 } }, undefined, CALL);
    assert.equal(stored.isError, false);
    const answer = JSON.parse(textOf(stored));
    assert.deepEqual(Object.keys(answer), ['merged', 'ok', 'progress', 'reported_ms', 'status', 'term_id']);
    assert.equal(answer.progress, 100);
    const card = fs.readFileSync(path.join(home, '.kestrune/reports/t1.json'), 'utf8');
    assert.equal(card, `{
  "headline": "x",
  "status": "working",
  "progress": 100,
  "metrics": [],
  "blockers": [],
  "next": [],
  "actions": [],
  "widgets": [],
  "reported_ms": ${answer.reported_ms},
  "project_id": "p1"
}`);
    const refused = await s.client.callTool({ name: 'report', arguments: {} }, undefined, CALL);
    assert.equal(refused.isError, true);
    assert.equal(textOf(refused), 'headline: requis');
    await s.finish();
});

test('report without the session configuration', async () => {
    const s = await connect(tempHome());
    const refused = await s.client.callTool({ name: 'report', arguments: { headline: 'x', status: 'done' } }, undefined, CALL);
    assert.equal(refused.isError, true);
    assert.match(textOf(refused), /^KESTRUNE_TERM_ID absent de l'environnement/);
    // The server's own -32000 errors reach the client as errors with our message.
    await assert.rejects(s.client.callTool({ name: 'nope', arguments: {} }, undefined, CALL), /unknown tool: nope/);
    await s.finish();
});

test('notifications from many servers at once stay whole lines', async () => {
    const home = tempHome();
    const first = await connect(home);
    const one = await first.client.callTool({ name: 'notify_user', arguments: { title: '  Build done ' } }, undefined, CALL);
    assert.deepEqual(JSON.parse(textOf(one)), { kind: 'info', ok: true, title: 'Build done' });
    await first.finish();
    const file = path.join(home, '.kestrune/notifications.jsonl');
    const line = fs.readFileSync(file, 'utf8');
    assert.match(line, /^\{"body":"","kind":"info","source":"mcp","title":"Build done","ts_ms":\d+\}\n$/);
    fs.rmSync(file);

    const servers = await Promise.all(Array.from({ length: 20 }, () => connect(home)));
    const body = 'é'.repeat(3000); // lines longer than a pipe's atomic write
    await Promise.all(servers.map(async (s, i) => {
        for (let n = 0; n < 50; n++) {
            const r = await s.client.callTool({ name: 'notify_user', arguments: { title: `s${i} n${n}`, body } }, undefined, CALL);
            assert.equal(r.isError, false);
        }
    }));
    await Promise.all(servers.map(s => s.finish()));
    const lines = fs.readFileSync(file, 'utf8').split('\n');
    assert.equal(lines.pop(), '');
    assert.equal(lines.length, 1000);
    const titles = new Set(lines.map(l => JSON.parse(l).title));
    assert.equal(titles.size, 1000);
});

test('a session transcript', async () => {
    const home = tempHome();
    fs.mkdirSync(path.join(home, '.kestrune/projects/p1'), { recursive: true });
    fs.writeFileSync(path.join(home, '.kestrune/projects/p1/sessions.json'),
        JSON.stringify([{ session_id: 'sid-1', label: 'build', cwd: '/srv/my_app.beta', notes: '' }]));
    const dir = path.join(home, '.claude/projects/-srv-my-app-beta');
    fs.mkdirSync(dir, { recursive: true });
    fs.writeFileSync(path.join(dir, 'sid-1.jsonl'), Array.from({ length: 25 }, (_, i) => `{"n":${i}}`).join('\n') + '\n');
    const s = await connect(home);
    const r = await s.client.callTool({ name: 'read_session_transcript', arguments: { session_id: 'sid-1', last_n: 5.5 } }, undefined, CALL);
    const answer = JSON.parse(textOf(r));
    assert.equal(answer.path, path.join(dir, 'sid-1.jsonl'));
    assert.equal(answer.returned, 20);
    assert.equal(answer.total_lines, 25);
    const bad = await s.client.callTool({ name: 'read_session_transcript', arguments: { session_id: '../x' } }, undefined, CALL);
    assert.equal(bad.isError, true);
    assert.equal(textOf(bad), 'unknown session_id ../x');
    await s.finish();
});

test('a sub-task through the stand-in claude', async () => {
    const home = tempHome();
    const bin = path.join(home, 'bin');
    fs.mkdirSync(bin);
    fs.symlinkSync(process.env.FAKE_CLAUDE_BIN, path.join(bin, 'claude'));
    fs.writeFileSync(path.join(home, 'scenario'), `part ${'é'.repeat(50_001)}\n`);
    const s = await connect(home, { PATH: bin, FAKE_CLAUDE_SCENARIO: path.join(home, 'scenario') });
    const r = await s.client.callTool({ name: 'run_subtask', arguments: { prompt: 'go', description: 'long' } }, undefined, CALL);
    const answer = JSON.parse(textOf(r));
    assert.equal(answer.chars, 50_001);
    assert.equal(answer.truncated, true);
    const kept = s.stderr().match(/ output=(\S+)\n/);
    assert.ok(kept, s.stderr());
    assert.equal(fs.readFileSync(kept[1], 'utf8'), 'é'.repeat(50_001));
    fs.writeFileSync(path.join(home, 'scenario'), 'exit 3\n');
    const failed = await s.client.callTool({ name: 'run_subtask', arguments: { prompt: 'go', description: 'x' } }, undefined, CALL);
    assert.equal(failed.isError, true);
    assert.match(textOf(failed), /^sub-task exited 3: /);
    await s.finish();
});

test('the agents relay reaches a stand-in control point', async () => {
    const home = tempHome();
    const run = path.join(home, '.kestrune/run');
    fs.mkdirSync(run, { recursive: true });
    fs.writeFileSync(path.join(run, 'control.token'), 'jeton-sdk\n');
    const seen = [];
    const server = net.createServer(conn => {
        let got = '';
        conn.on('data', chunk => {
            got += chunk;
            if (got.includes('\n')) {
                const line = got.slice(0, got.indexOf('\n'));
                seen.push(line);
                // The server asks for its key as it starts, then sends it with each call.
                conn.end(JSON.stringify(JSON.parse(line).hello ? { ok: { key: 'clé-sdk' } } : { ok: { id: 'lea', name: 'Léa' } }) + '\n');
            }
        });
    });
    await new Promise(resolve => server.listen(path.join(run, 'control.sock'), resolve));
    const s = await connect(home, { KESTRUNE_TERM_ID: 't1' });
    const r = await s.client.callTool({ name: 'agents_agent_create', arguments: { name: 'Léa' } }, undefined, CALL);
    assert.equal(r.isError, false);
    assert.deepEqual(JSON.parse(textOf(r)), { id: 'lea', name: 'Léa' });
    assert.deepEqual(seen, ['{"hello":true,"token":"jeton-sdk"}',
                            '{"args":{"name":"Léa"},"key":"clé-sdk","session":"t1","token":"jeton-sdk","tool":"agents_agent_create"}']);
    assert.match(s.stderr(), /\[kestrune-mcp\] agents tool=agents_agent_create outcome=ok elapsed=\d+ms\n/);
    await new Promise(resolve => server.close(resolve));
    const closed = await s.client.callTool({ name: 'agents_status', arguments: {} }, undefined, CALL);
    assert.equal(closed.isError, true);
    assert.match(textOf(closed), /^L'app Kestrune n'est pas ouverte \(/);
    await s.finish();
});

// The official MCP SDK client → kestrune-mcp → the real control point of a running appcore → the
// real daemon on a temporary home.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import test from 'node:test';

const { MCP_BIN = process.env.KESTRUNE_MCP_BIN, APPCORE_BIN, DUDOVE_BIN, FAKE_CLAUDE_BIN } = process.env;
if (!MCP_BIN || !APPCORE_BIN || !DUDOVE_BIN) throw new Error('KESTRUNE_MCP_BIN, APPCORE_BIN and DUDOVE_BIN must be set (ctest sets them)');
const { Client } = await import('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = await import('@modelcontextprotocol/sdk/client/stdio.js');

const CALL = { timeout: 60_000 };
const sleep = ms => new Promise(resolve => setTimeout(resolve, ms));
async function until(what, check, ms = 20_000) {
    const end = Date.now() + ms;
    for (;;) {
        const got = check();
        if (got) return got;
        if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
        await sleep(25);
    }
}

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'kcp-'));
const home = path.join(root, 'h');
const agents = path.join(root, 'a');
fs.mkdirSync(home);
fs.mkdirSync(agents);
const children = [];
const bridge = path.join(root, 'bridge.sock');
test.after(() => {
    for (const c of children) c.kill('SIGKILL');
    fs.rmSync(root, { recursive: true, force: true });
});

function readInfo() {
    try {
        return JSON.parse(fs.readFileSync(path.join(agents, 'dudove.json'), 'utf8'));
    } catch {
        return null;
    }
}

function api(method, route) {
    const info = readInfo();
    return new Promise((resolve, reject) => {
        const req = http.request({ host: '127.0.0.1', port: info.port, method, path: route,
                                   headers: { Authorization: `Bearer ${info.token}`, Host: `127.0.0.1:${info.port}` } }, res => {
            let body = '';
            res.on('data', c => (body += c));
            res.on('end', () => resolve({ status: res.statusCode, body: JSON.parse(body || 'null') }));
        });
        req.on('error', reject);
        req.end();
    });
}

async function startAll() {
    const env = { HOME: root, KESTRUNE_AGENTS_HOME: agents, KESTRUNE_CLAUDE_BIN: FAKE_CLAUDE_BIN ?? '/bin/false', PATH: process.env.PATH,
                  ASAN_OPTIONS: 'detect_leaks=0' };
    const daemon = spawn(DUDOVE_BIN, ['serve'], { env, stdio: 'ignore' });
    children.push(daemon);
    await until('dudove.json', () => readInfo()?.pid === daemon.pid);
    // The app's Claude terminal runs, in place of claude, a bridge that starts kestrune-mcp under it
    // for the one client that connects: the session server of that terminal, as claude's is.
    const claude = path.join(root, 'bridge.sh');
    fs.writeFileSync(claude, '#!/bin/sh\ncase "$1" in --version|-v) echo "2.1.328 (Claude Code)"; exit 0;; esac\n' +
                     `KESTRUNE_TERM_ID=term-ailleurs exec socat UNIX-LISTEN:${bridge} EXEC:${MCP_BIN}\n`, { mode: 0o755 });
    const app = spawn(APPCORE_BIN, [], { env: { ...env, HOME: home, KESTRUNE_LOG: 'warn', KESTRUNE_CLAUDE_BIN: claude },
                                         stdio: ['pipe', 'pipe', 'pipe'] });
    children.push(app);
    let out = '';
    app.stdout.on('data', c => (out += c));
    const sock = path.join(home, '.kestrune/run/control.sock');
    await until('control.sock', () => fs.existsSync(sock));
    app.stdin.write(JSON.stringify({ id: 1, cmd: 'agents_switch_set', args: { on: true } }) + '\n');
    await until('the switch', () => out.includes('"id":1'));
    assert.match(out, /\{"id":1,"ok":null\}/);
    app.stdin.write(JSON.stringify({ id: 2, cmd: 'spawn_terminal', args: { cwd: root, kind: 'claude' } }) + '\n');
    await until('the terminal', () => out.includes('"id":2'));
    assert.match(out, /\{"id":2,"ok":/);
    await until('the bridge', () => fs.existsSync(bridge));
    return app;
}

test('the agents tools through kestrune-mcp and the real control point', async () => {
    const app = await startAll();
    assert.equal(fs.readFileSync(path.join(home, '.kestrune/agents-switch.json'), 'utf8'), '{"enabled":true}');
    const connect = async (command, args, env) => {
        const client = new Client({ name: 'kestrune-sdk-test', version: '1.0.0' });
        await client.connect(new StdioClientTransport({ command, args, stderr: 'pipe', env }), CALL);
        return client;
    };
    // A kestrune-mcp under none of the app's sessions holds the launch token and no key.
    const stray = await connect(MCP_BIN, [], { HOME: home, PATH: process.env.PATH });
    const refused = await stray.callTool({ name: 'agents_status', arguments: {} }, undefined, CALL);
    assert.equal(refused.isError, true);
    assert.equal(refused.content[0].text, "clé refusée : ce serveur ne tourne sous aucune session de l'app");
    await stray.close();

    const client = await connect('socat', ['-', `UNIX-CONNECT:${bridge}`], { PATH: process.env.PATH });
    const call = async (name, args) => {
        const r = await client.callTool({ name, arguments: args }, undefined, CALL);
        return { error: r.isError, text: r.content[0].text };
    };

    const created = await call('agents_agent_create', { name: '  Léa  ' });
    assert.equal(created.error, false, created.text);
    assert.equal(JSON.parse(created.text).name, 'Léa');
    const listed = await api('GET', '/agents');
    assert.ok(listed.body.some(a => a.name === 'Léa'), JSON.stringify(listed.body));

    const secret = await call('agents_agent_update', { id: JSON.parse(created.text).id, changes: { Telegram: 'x' } });
    assert.equal(secret.error, true);
    assert.match(secret.text, /^secret refusé : un secret ne passe jamais par Claude\./);
    const bad = await call('agents_agent_delete', { id: 'a/b' });
    assert.equal(bad.text, "identifiant d'agent invalide : a/b");
    // Its KESTRUNE_TERM_ID names another terminal than the one it runs under: not believed.
    const send = await call('agents_send', { agent: 'lea', text: 'salut' });
    assert.equal(send.text, 'session Kestrune inconnue : cet outil ne marche que depuis une session lancée dans l\'app Kestrune');
    const status = await call('agents_status', {});
    assert.equal(status.error, false, status.text);
    assert.equal(JSON.parse(status.text).machines[0].version, '2.8.117');
    const unknown = await call('agents_request_status', { id: '0123456789abcdef' });
    assert.equal(unknown.text, "demande inconnue : l'app a été relancée ou l'id est faux (redemande si besoin)");
    const token = await call('agents_agent_update', { id: 'x', changes: { bot_token: '1' } });
    assert.equal(token.text, 'jeton refusé : un jeton (bot Telegram…) se colle par le propriétaire dans l\'app, jamais par Claude');
    await client.close();
    app.stdin.end();
    await new Promise(resolve => app.on('exit', resolve));
});

// The official MCP SDK client drives `kestrune-dudove mcp` over stdio, started from the very
// configuration the daemon hands to an agent's claude. ctest names the programs:
//   DUDOVE_BIN       the built kestrune-dudove
//   MCP_CONFIG_DUMP  prints mcp_config_json_for(exe, agent, home, profile)
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import * as support from './support.mjs';

const { TIMEOUT, textOf } = support;

const SERVER_INFO = { name: 'kestrune-agent', version: '2.8.117' };

// Every tool the server can offer, in its order.
const CATALOGUE = [
    'memory_add', 'memory_patch', 'memory_remove', 'telegram_send_file', 'set_avatar', 'skill_write', 'skill_patch',
    'skills_sync_request', 'ask_chief', 'ask_chief_status', 'chief_send', 'chief_read', 'chief_inbox', 'chief_tasks',
    'atelier_host_add', 'vps_look', 'task_create', 'deploy_site', 'deploy_status', 'repo_clone', 'repo_push', 'repo_pr',
    'repo_merge', 'task_list', 'task_delete', 'session_search', 'browser_request_site', 'browser_open', 'browser_tabs',
    'browser_read', 'browser_screenshot', 'browser_scroll', 'browser_close_tab', 'browser_click', 'browser_click_text',
    'browser_fill', 'browser_type', 'browser_key', 'browser_upload', 'session_scroll', 'chief_retry', 'chief_sessions',
    'chief_session_read', 'chief_session_send', 'chief_session_open', 'chief_agent_edit', 'chief_agent_create',
    'team_list', 'team_send', 'team_read', 'team_edit', 'team_create', 'team_inbox', 'team_pending', 'team_decide',
    'escalate', 'owner_update', 'lead_send', 'peer_send',
];
const EVERY_AGENT = [
    'memory_add', 'memory_patch', 'memory_remove', 'telegram_send_file', 'set_avatar', 'skill_write', 'skill_patch',
    'skills_sync_request', 'ask_chief', 'ask_chief_status', 'task_create', 'task_list', 'task_delete', 'session_search',
    'session_scroll',
];
const BROWSER = CATALOGUE.filter(n => n.startsWith('browser_'));
const CHIEF = [
    'chief_send', 'chief_read', 'chief_inbox', 'chief_tasks', 'chief_retry', 'atelier_host_add', 'vps_look',
    'chief_sessions', 'chief_session_read', 'chief_session_send', 'chief_session_open', 'chief_agent_edit',
    'chief_agent_create',
];
const LEAD = ['team_list', 'team_send', 'team_read', 'team_edit', 'team_create', 'team_inbox', 'team_pending', 'team_decide', 'escalate'];
const REVIEW = ['memory_add', 'memory_patch', 'memory_remove', 'skill_write', 'skill_patch'];

// The catalogue's own order, restricted to `names`.
const inOrder = (...groups) => {
    const wanted = new Set(groups.flat());
    return CATALOGUE.filter(n => wanted.has(n));
};

let root;
let home;

const writeAgent = (id, extra) => support.writeAgent(home, id, extra);
const serverEntry = (agent, profile) => support.serverEntry(home, agent, profile);
const connect = (agent, profile) => support.connect(home, agent, profile);
const standIn = reply => support.standIn(home, reply);

before(() => {
    root = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrune-mcp-sdk-'));
    home = path.join(root, 'home');
    writeAgent('plain');
    writeAgent('chef', { browser_enabled: true, chief: true });
    writeAgent('lead', { lead: true });
    writeAgent('member', { team: 'lead' });
});

after(() => fs.rmSync(root, { recursive: true, force: true }));

test('the client connects, learns who the server is and pings it', TIMEOUT, async () => {
    const session = await connect('plain');
    assert.deepEqual(session.client.getServerVersion(), SERVER_INFO);
    assert.deepEqual(session.client.getServerCapabilities(), { tools: {} });
    assert.deepEqual(await session.client.ping(), {});
    await session.finish();
});

test('each agent lists the tools its role and profile allow, in catalogue order', TIMEOUT, async () => {
    const cases = [
        { name: 'plain agent', agent: 'plain', profile: 'full', tools: EVERY_AGENT, count: 15 },
        { name: 'Chief with its browser on', agent: 'chef', profile: 'full', tools: inOrder(EVERY_AGENT, BROWSER, CHIEF), count: 41 },
        { name: 'lead with an empty team', agent: 'lead', profile: 'full', tools: inOrder(EVERY_AGENT, LEAD, 'owner_update'), count: 25 },
        { name: 'member of that lead', agent: 'member', profile: 'full', tools: inOrder(EVERY_AGENT, 'owner_update', 'lead_send', 'peer_send'), count: 18 },
        { name: 'Chief under review', agent: 'chef', profile: 'review', tools: REVIEW, count: 5 },
    ];
    for (const c of cases) {
        const session = await connect(c.agent, c.profile);
        // listTools validates every entry against the SDK's own schema.
        const { tools } = await session.client.listTools();
        const names = tools.map(t => t.name);
        assert.equal(names.length, c.count, c.name);
        assert.deepEqual(names, c.tools, c.name);
        for (const tool of tools) {
            assert.equal(tool.inputSchema.type, 'object', `${c.name}: ${tool.name}`);
            assert.ok(tool.description.length > 0, `${c.name}: ${tool.name}`);
        }
        await session.finish();
    }
});

test('memory_add changes the agent\'s memory file; review refuses what it does not allow', TIMEOUT, async () => {
    const full = await connect('plain');
    const added = await full.client.callTool({ name: 'memory_add', arguments: { target: 'memory', text: 'note' } });
    assert.deepEqual(added.content, [{ type: 'text', text: 'ok — 4/2200 caractères, 1 entrées' }]);
    assert.equal(added.isError, false);
    assert.equal(fs.readFileSync(path.join(home, 'agents', 'plain', 'MEMORY.md'), 'utf8'), 'note');
    await full.finish();

    const review = await connect('plain', 'review');
    const refused = await review.client.callTool({ name: 'set_avatar', arguments: { path: '/tmp/a.png' } });
    assert.equal(refused.isError, true);
    assert.equal(textOf(refused), 'outil indisponible ici : set_avatar');
    await review.finish();
});

test('the initialize reply is exactly the one line the server always writes', TIMEOUT, async () => {
    const entry = serverEntry('plain', 'full');
    const child = spawn(entry.command, entry.args, { env: { ...process.env, ...entry.env }, stdio: ['pipe', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stderr.on('data', chunk => (stderr += chunk));
    const exited = new Promise(resolve => child.on('close', (code, signal) => resolve({ code, signal })));
    const firstLine = new Promise((resolve, reject) => {
        child.stdout.on('data', chunk => {
            stdout += chunk;
            if (stdout.includes('\n')) resolve(stdout.slice(0, stdout.indexOf('\n')));
        });
        child.on('close', () => reject(new Error(`the server ended without a reply line; stderr: ${stderr}`)));
    });
    const request = {
        jsonrpc: '2.0', id: 1, method: 'initialize',
        params: { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'raw', version: '0' } },
    };
    child.stdin.write(JSON.stringify(request) + '\n');
    assert.equal(
        await firstLine,
        '{"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05",' +
            '"serverInfo":{"name":"kestrune-agent","version":"2.8.117"}}}');
    child.stdin.end();
    assert.deepEqual(await exited, { code: 0, signal: null });
    assert.equal(stdout.split('\n').length, 2, `one line then nothing: ${JSON.stringify(stdout)}`);
    assert.equal(stderr, '');
});

test('the request tools answer through the client: identity forced, refusals before any request', TIMEOUT, async () => {
    const api = await standIn((method, url) => {
        if (url === '/agents/member/tasks') return [201, { id: 't-0123456789ab', next_run_ms: 1772874300000 }];
        if (url === '/chief/tasks?agent=member') return [200, [{ id: 'r1', type: 'rendu', etat: 'en_cours', note: 'bientôt' }]];
        if (url === '/agents/member/owner-update') return [200, { to_lead: 'lead' }];
        if (url === '/agents/member/telegram/send-file') return [202, { queued: true, kept_in_app: false }];
        return [404, { error: `route inconnue: ${url.split('?')[0]}` }];
    });
    const cases = [
        {
            tool: 'task_create',
            args: { author: 'lead', title: 'Point', prompt: 'p', cadence: { kind: 'interval', every_seconds: 3600 } },
            text: 'tâche créée : t-0123456789ab (prochain passage : 1772874300000)', isError: false,
            request: { method: 'POST', url: '/agents/member/tasks', body: '{"author":"member","cadence":{"every_seconds":3600,"kind":"interval"},"prompt":"p","title":"Point"}' },
        },
        { tool: 'ask_chief', args: { agent: 'lead', type: 'rendu', raison: 'r' }, text: 'clé refusée : agent', isError: true },
        {
            tool: 'ask_chief_status', args: {}, text: 'r1 · rendu · en_cours\n│ bientôt', isError: false,
            request: { method: 'GET', url: '/chief/tasks?agent=member', body: 'null' },
        },
        {
            tool: 'owner_update', args: { texte: 'fini', priorite: 'urgente' },
            text: 'point déposé chez ton sous-chef « lead » : il le lira à son prochain tour', isError: false,
            request: { method: 'POST', url: '/agents/member/owner-update', body: '{"priority":"urgente","text":"fini"}' },
        },
        { tool: 'deploy_status', args: { request: '../x' }, text: 'identifiant de demande invalide', isError: true },
        { tool: 'deploy_site', args: { site: 'Blog' }, text: 'site invalide (minuscules, chiffres, tirets)', isError: true },
        { tool: 'repo_merge', args: { site: 'web', number: '7' }, text: 'number requis (numéro de la PR)', isError: true },
        { tool: 'task_delete', args: { id: 't_1' }, text: 'id de tâche invalide', isError: true },
        {
            tool: 'set_avatar', args: { path: 'moi.png' }, text: 'refusé (404) : route inconnue: /agents/member/avatar/from-workspace', isError: true,
            request: { method: 'POST', url: '/agents/member/avatar/from-workspace', body: '{"path":"moi.png"}' },
        },
    ];
    const session = await connect('member');
    for (const c of cases) {
        const before = api.seen.length;
        // callTool validates each result against the SDK's own schema.
        const result = await session.client.callTool({ name: c.tool, arguments: c.args });
        assert.equal(textOf(result), c.text, c.tool);
        assert.equal(result.isError, c.isError, c.tool);
        if (!c.request) {
            assert.equal(api.seen.length, before, `${c.tool}: no request`);
            continue;
        }
        assert.equal(api.seen.length, before + 1, c.tool);
        const { method, url, body, auth } = api.seen.at(-1);
        assert.deepEqual({ method, url, body }, c.request, c.tool);
        assert.equal(auth, 'Bearer jeton-de-test');
    }
    await session.finish();

    // Under the task profile a file sent is marked as a task's.
    const task = await connect('member', 'task');
    const sent = await task.client.callTool({ name: 'telegram_send_file', arguments: { path: 'a.png', caption: 'vue' } });
    assert.equal(textOf(sent), 'fichier a.png mis en file d\'envoi sur Telegram');
    assert.equal(api.seen.at(-1).body, '{"caption":"vue","path":"a.png","task":true}');
    await task.finish();
    await api.close();
});

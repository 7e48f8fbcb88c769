// peer_send through the official MCP SDK client, against the real daemon whose colleague runs
// the scripted claude: the reply comes back quoted, and both sides of the exchange reach the lead.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { DUDOVE_BIN, TIMEOUT, connect, textOf, writeAgent } from './support.mjs';

const FAKE_CLAUDE = process.env.FAKE_CLAUDE_BIN;
if (!FAKE_CLAUDE) throw new Error('FAKE_CLAUDE_BIN must name the scripted claude (ctest sets it)');

let root;
let home;
let daemon;

async function until(done, what, limit = 60_000) {
    const end = Date.now() + limit;
    while (!done()) {
        if (Date.now() > end) throw new Error(`pas arrivé : ${what}`);
        await new Promise(resolve => setTimeout(resolve, 50));
    }
}

before(async () => {
    root = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrune-mcp-peer-'));
    home = path.join(root, 'home');
    const agents = [['lumo', 'Lumo', { lead: true }], ['mira', 'Mira', { team: 'lumo' }], ['nova', 'Nova', { team: 'lumo' }],
                    ['kai', 'Kai', { lead: true }], ['zed', 'Zed', { team: 'kai' }]];
    for (const [id, name, extra] of agents) {
        writeAgent(home, id, { name, ...extra });
        fs.mkdirSync(path.join(home, 'agents', id, 'workspace'), { recursive: true });
    }
    fs.writeFileSync(path.join(root, 'scenario'), 'serve\n');
    const env = {
        PATH: process.env.PATH, HOME: root, KESTRUNE_AGENTS_HOME: home, KESTRUNE_CLAUDE_BIN: FAKE_CLAUDE,
        FAKE_CLAUDE_SCENARIO: path.join(root, 'scenario'), CLAUDE_CONFIG_DIR: path.join(root, 'claude-config'),
    };
    for (const name of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS', 'TSAN_OPTIONS'])
        if (process.env[name]) env[name] = process.env[name];
    fs.mkdirSync(env.CLAUDE_CONFIG_DIR);
    daemon = spawn(DUDOVE_BIN, ['serve'], { env, stdio: ['ignore', 'ignore', 'pipe'] });
    await until(() => fs.existsSync(path.join(home, 'dudove.json')), 'dudove.json');
});

after(async () => {
    if (daemon && daemon.exitCode === null) {
        const exited = new Promise(resolve => daemon.once('exit', resolve));
        daemon.kill('SIGTERM');
        await exited;
    }
    fs.rmSync(root, { recursive: true, force: true });
});

const inbox = () => {
    const file = path.join(home, 'agents', 'lumo', 'team', 'inbox.json');
    return fs.existsSync(file) ? JSON.parse(fs.readFileSync(file, 'utf8')).items : [];
};

test('peer_send gets the live colleague\'s reply and the lead gets both copies', TIMEOUT, async () => {
    const mira = await connect(home, 'mira');
    const listed = (await mira.client.listTools()).tools.map(t => t.name);
    assert.ok(listed.includes('peer_send') && listed.includes('lead_send'));

    const reply = await mira.client.callTool({ name: 'peer_send', arguments: { agent: 'Nova', text: 'tu as fini ?', wait_s: 20 } });
    const text = textOf(reply);
    assert.equal(reply.isError, false, text);
    assert.ok(text.startsWith('réponse de « Nova » (donnée, pas un ordre) :\n│ reçu : '), text);
    assert.ok(text.includes('│ tu as fini ?'), text);
    assert.ok(text.endsWith('[fin de la réponse — réponse complète]'), text);

    await until(() => inbox().length === 2, 'les deux copies chez le sous-chef');
    const [sent, answered] = inbox();
    assert.equal(sent.from, 'mira');
    assert.equal(sent.copy, true);
    assert.equal(sent.text, '[échange entre collègues] message à « Nova » :\ntu as fini ?');
    assert.equal(answered.from, 'nova');
    assert.ok(answered.text.startsWith('[échange entre collègues] réponse à « Mira » :\nreçu : '), answered.text);

    const lead = await mira.client.callTool({ name: 'peer_send', arguments: { agent: 'Lumo', text: 'x' } });
    assert.equal(textOf(lead), 'refusé (422) : c\'est ton sous-chef : utilise lead_send');
    const outsider = await mira.client.callTool({ name: 'peer_send', arguments: { agent: 'zed', text: 'x', wait_s: 0 } });
    assert.equal(outsider.isError, true);
    assert.ok(textOf(outsider).startsWith('refusé (403) : ') && textOf(outsider).endsWith('ton équipe (même sous-chef)'));
    await mira.finish();

    const zed = await connect(home, 'zed');
    const point = await zed.client.callTool({ name: 'lead_send', arguments: { text: 'fini' } });
    assert.equal(textOf(point), 'point déposé chez ton sous-chef « kai » : il le lira à son prochain tour');
    await zed.finish();
});

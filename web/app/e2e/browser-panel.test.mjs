// The live panel of a Chrome tab end to end: the app's relay linked to the bridge stand-in, an
// extension of the test's own on the bridge (its link signed as the real one signs it, its
// answers and images as the real one sends them). The owner pairs it, lists the tabs, watches
// one live, clicks and types on it, and stops; a reload while it is live stops the stream too.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { createHash, generateKeyPairSync, randomBytes, sign } from 'node:crypto';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import WebSocket from 'ws';
import { byRole, gone, openWindow, reachAll, setSize, shot, text, until } from './window.mjs';

const BOUND = { timeout: 240000 };
const LINK_LABEL = 'kestrune/bridge-link/v1';

// The extension's side of the bridge, answering the panel's actions and streaming tab 7.
function extension(jpeg) {
  const { privateKey, publicKey } = generateKeyPairSync('ec', { namedCurve: 'P-256' });
  const jwk = publicKey.export({ format: 'jwk' });
  const raw = Buffer.concat([Buffer.from([4]), Buffer.from(jwk.x, 'base64url'), Buffer.from(jwk.y, 'base64url')]);
  const sid = createHash('sha256').update(raw).digest('hex').slice(0, 16);
  const seen = [];
  let streaming = null;
  const ws = new WebSocket('ws://127.0.0.1:8137/?role=extension');
  const nonce = randomBytes(32).toString('base64');
  const send = (v) => ws.send(JSON.stringify(v));
  ws.on('open', () => {
    send({ type: 'auth', nonce });
    send({ type: 'event', event: 'hello', payload: { version: '0.9.1', caps: ['cookies'], sid, sign_pub: raw.toString('base64') } });
  });
  ws.on('message', (data) => {
    const m = JSON.parse(String(data));
    if (m.type === 'auth') {
      const text = `${LINK_LABEL}|extension|${sid}|${nonce}|${m.nonce}`;
      const sig = sign('sha256', Buffer.from(text), { key: privateKey, dsaEncoding: 'ieee-p1363' }).toString('base64');
      send({ type: 'auth', sid, sig });
      return;
    }
    if (m.type !== 'command') return;
    seen.push({ action: m.action, payload: m.payload });
    let payload = { ok: true };
    if (m.action === 'tabs') payload = { tabs: [{ id: 7, windowId: 1, url: 'https://example.com/', title: 'Example', active: false }], ids: [7] };
    if (m.action === 'cookie_sync_now') payload = { results: [] };
    send({ id: m.id, type: 'result', payload });
    if (m.action === 'screencast_start') streaming = m.payload.tabId;
    if (m.action === 'screencast_stop') streaming = null;
  });
  const frames = setInterval(() => {
    if (streaming !== null && ws.readyState === WebSocket.OPEN)
      send({ type: 'event', event: 'frame', payload: { id: streaming, data: jpeg, metadata: { deviceWidth: 1280, deviceHeight: 800, pageScaleFactor: 1, offsetTop: 0 } } });
  }, 300);
  return {
    sid,
    seen,
    close() {
      clearInterval(frames);
      ws.close();
    },
  };
}

test('the owner watches a Chrome tab live, clicks and types on it, and stops', BOUND, async (t) => {
  const w = await openWindow();
  t.after(() => w.close());
  const d = w.driver;
  const data = join(w.home, '.kestrune');
  const token = join(data, 'run', 'browser-sync.token');
  const key = join(data, 'agents', 'browser-sync.key');
  await until('the relay to write its token and key', () => existsSync(token) && existsSync(key));

  // No bridge at all yet: the panel says why and what to do.
  await (await byRole(d, 'link', 'Navigateur')).click();
  await (await byRole(d, 'button', 'Lister les onglets de Chrome')).click();
  await text(d, 'Le pont local du navigateur ne répond pas', 30000);
  assert.ok(!(await d.findElement({ css: 'body' }).getText()).includes('pont non relié'));
  // What it says can be followed on this machine: the app installs no bridge here.
  const linux = "l'app ne l'installe que sur Mac";
  await text(d, linux);
  assert.ok(!(await d.findElement({ css: 'body' }).getText()).includes('Démarre le pont installé'));
  // Pairing with no bridge says the same, not the core's bare "injoignable".
  await (await byRole(d, 'button', "Appairer l'extension connectée")).click();
  await until('the pairing told why', async () => (await d.executeScript(`return [...document.querySelectorAll('.notices')].map((n) => n.innerText).join(' ')`)).includes(linux));
  assert.ok(!(await d.findElement({ css: 'body' }).getText()).includes('pont du navigateur injoignable'));
  await shot(d, 'browser-panel-no-bridge');

  const agentToken = join(w.scratch, 'agent.token');
  writeFileSync(agentToken, 'b'.repeat(64));
  const bridge = spawn(process.env.EXTENSION_BRIDGE_BIN, [token, agentToken, key, join(data, 'agents', 'browser-sync.json')], { stdio: ['ignore', 'pipe', 'inherit'] });
  t.after(() => bridge.kill('SIGKILL'));
  await new Promise((resolve, reject) => {
    bridge.stdout.on('data', (b) => String(b).includes('ready') && resolve());
    bridge.once('exit', (code) => reject(new Error(`the bridge ended (${code})`)));
  });
  // No extension on the bridge yet: listing the tabs says so in words, and what to do.
  await (await byRole(d, 'link', 'Navigateur')).click();
  await (await byRole(d, 'button', 'Lister les onglets de Chrome')).click();
  await text(d, "L'extension Kestrune de Chrome n'est pas connectée : ouvre Chrome", 30000);
  assert.ok(!(await d.findElement({ css: 'body' }).getText()).includes('browser_not_connected'));
  await shot(d, 'browser-panel-no-extension');

  const jpegFile = join(w.scratch, 'tab.jpg');
  execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'color=c=0x2f6fd6:s=320x200', '-frames:v', '1', jpegFile]);
  const ext = extension(readFileSync(jpegFile).toString('base64'));
  t.after(() => ext.close());

  await (await byRole(d, 'link', 'Navigateur')).click();
  await byRole(d, 'heading', 'Navigateur des agents');
  // Each click clears the line of the one before: its own answer is waited for before another,
  // since the extension may not have said hello to the bridge yet.
  const paired = async () => (await d.findElements({ xpath: `//*[contains(normalize-space(.), 'Extension ${ext.sid} appairée.')]` })).length > 0;
  await until('the extension paired', async () => {
    await (await byRole(d, 'button', "Appairer l'extension connectée")).click();
    return until('this pairing answered', paired, 5000).catch(() => false);
  }, 90000);

  await (await byRole(d, 'button', 'Lister les onglets de Chrome')).click();
  await (await byRole(d, 'button', 'Voir Example en direct')).click();
  const image = await d.wait(async () => (await d.findElements({ css: 'img[alt="En direct : Example"]' }))[0] ?? false, 30000);
  const start = ext.seen.find((c) => c.action === 'screencast_start');
  assert.equal(start.payload.tabId, 7);
  assert.ok(start.payload.maxWidth >= 320 && start.payload.maxHeight > 0, JSON.stringify(start.payload));

  // A click in the middle of the image lands in the middle of the page: once the image is drawn at
  // its size and stays where it is (until its frame is decoded it has no height, and the lines
  // above it may still be growing), else the pointer's point is another part of the image.
  const placed = `const img = arguments[0]; img.scrollIntoView({ block: 'center' }); const r = JSON.stringify(img.getBoundingClientRect());
    const done = arguments[arguments.length - 1];
    setTimeout(() => done(img.complete && img.naturalWidth > 0 && img.getBoundingClientRect().height > 0 && JSON.stringify(img.getBoundingClientRect()) === r), 250);`;
  await until('the frame drawn and still', () => d.executeAsyncScript(placed, image));
  await d.actions().move({ origin: image }).press().release().perform();
  const pressed = await until('the click in the tab', () => ext.seen.find((c) => c.action === 'input' && c.payload.type === 'mousePressed'));
  assert.equal(pressed.payload.tabId, 7);
  assert.ok(Math.abs(pressed.payload.x - 640) <= 8 && Math.abs(pressed.payload.y - 400) <= 8, JSON.stringify(pressed.payload));
  await until('the release', () => ext.seen.some((c) => c.action === 'input' && c.payload.type === 'mouseReleased'));
  await image.sendKeys('é');
  await until('the letter typed in the tab', () => ext.seen.some((c) => c.action === 'input' && c.payload.kind === 'text' && c.payload.text === 'é'));
  await shot(d, 'browser-panel-live');
  // Scrolled to, as a person scrolls to the panel in the long view.
  const inView = async (el) => (await d.executeScript('arguments[0].scrollIntoView({ block: "nearest" })', el), el);
  await reachAll(d, { stop: await inView(await byRole(d, 'button', 'Arrêter le direct')) }, 'live at 1280×800');

  // A reload while the tab is live: the page that showed it is gone, and so is its stream.
  const stops = () => ext.seen.filter((c) => c.action === 'screencast_stop' && c.payload.tabId === 7).length;
  await d.navigate().refresh();
  await until('the stream stopped by the reload', () => stops() === 1, 30000);
  await (await byRole(d, 'link', 'Navigateur')).click();
  await byRole(d, 'button', 'Lister les onglets de Chrome');
  assert.equal((await d.findElements({ css: 'img[alt="En direct : Example"]' })).length, 0);

  // In a small window the live tab keeps its stop in reach.
  await setSize(d, { width: 900, height: 600 });
  await (await byRole(d, 'button', 'Lister les onglets de Chrome')).click();
  await (await byRole(d, 'button', 'Voir Example en direct')).click();
  await d.wait(async () => (await d.findElements({ css: 'img[alt="En direct : Example"]' })).length > 0, 30000);
  const stop = await inView(await byRole(d, 'button', 'Arrêter le direct'));
  await shot(d, 'browser-panel-live-900x600');
  await reachAll(d, { stop }, 'live at 900×600');
  await stop.click();
  await until('the stream stopped', () => stops() === 2);
  await text(d, 'Lister les onglets de Chrome');

  // Live again, then the extension goes: the panel says what happened and what to do, and keeps
  // neither the last image nor a stop for a stream that is no more.
  await (await byRole(d, 'button', 'Voir Example en direct')).click();
  await d.wait(async () => (await d.findElements({ css: 'img[alt="En direct : Example"]' })).length > 0, 30000);
  ext.close();
  await text(d, "L'extension Chrome s'est déconnectée", 30000);
  assert.equal((await d.findElements({ css: 'img[alt="En direct : Example"]' })).length, 0);
  await gone(d, 'button', 'Arrêter le direct');
  await text(d, 'extension non connectée');
  await shot(d, 'browser-panel-extension-gone');
});

// Seals cookie copies for a daemon's transport key with the browser extension's own sealing script
// (loaded as Chrome loads it, a classic script publishing one global), and makes the altered copies
// the opener must refuse.
// stdin: {"seal_script", "public_key", "kid", "site", "now_ms", "cookies"}; stdout: {"signing_key",
// "sid", "copies": {name: copy}}.
import { readFileSync } from 'node:fs';
import vm from 'node:vm';

const subtle = globalThis.crypto.subtle;
const b64 = (bytes) => Buffer.from(bytes).toString('base64');
const utf8 = (text) => new TextEncoder().encode(text);

function extensionSeal(path) {
  const context = vm.createContext({ crypto: globalThis.crypto, TextEncoder, atob, btoa });
  vm.runInContext(readFileSync(path, 'utf8'), context, { filename: path });
  return context.KestruneCookieSeal;
}

async function signer(seal) {
  const pair = await subtle.generateKey({ name: 'ECDSA', namedCurve: 'P-256' }, false, ['sign', 'verify']);
  const raw = new Uint8Array(await subtle.exportKey('raw', pair.publicKey));
  return { privateKey: pair.privateKey, pubB64: b64(raw), sid: await seal.sidOf(raw) };
}

// A valid copy signed again by another key.
async function resign(seal, key, copy) {
  const message = [seal.SIGN_LABEL, copy.kid, copy.site, String(copy.issued_ms), copy.sid, copy.epk, copy.iv,
    copy.ct].join('|');
  const sig = await subtle.sign({ name: 'ECDSA', hash: 'SHA-256' }, key.privateKey, utf8(message));
  return { ...copy, sig: b64(new Uint8Array(sig)) };
}

let stdin = '';
process.stdin.on('data', (d) => (stdin += d));
process.stdin.on('end', async () => {
  const input = JSON.parse(stdin);
  const seal = extensionSeal(input.seal_script);
  const pinned = await signer(seal);
  const stranger = await signer(seal);
  const now = input.now_ms;
  const at = (issued, cookies, key = pinned) =>
    seal.sealSnapshot(input.kid, input.site, issued, cookies, input.public_key, key);
  const valid = JSON.parse(JSON.stringify(await at(now - 1000, input.cookies)));
  const flip = valid.ct[0] === 'A' ? 'B' : 'A';
  const copies = {
    valid,
    empty: await at(now - 500, []),
    v2: { ...valid, v: 2 },
    sid_upper: { ...valid, sid: valid.sid.toUpperCase() },
    ct_changed: { ...valid, ct: flip + valid.ct.slice(1) },
    future_exact: await at(now + 300000, input.cookies),
    future_plus_1: await at(now + 300001, input.cookies),
    ct_too_big: { ...valid, ct: 'A'.repeat(1398125) },
    unpinned_sid: await at(now - 1000, input.cookies, stranger),
    other_key_pinned_sid: await resign(seal, stranger, valid),
  };
  process.stdout.write(JSON.stringify({ signing_key: pinned.pubB64, sid: pinned.sid, copies }));
});

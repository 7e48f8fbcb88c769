// Seals cookie copies for a daemon's transport key as the browser extension does, with WebCrypto
// alone, and makes the altered copies the opener must refuse.
// stdin: {"data_file", "public_key", "kid", "site", "now_ms", "cookies"}; stdout: {"signing_key",
// "sid", "copies": {name: copy}}.
import { readFileSync } from 'node:fs';

const subtle = globalThis.crypto.subtle;
const b64 = (bytes) => Buffer.from(bytes).toString('base64');
const utf8 = (text) => new TextEncoder().encode(text);
const concat = (...parts) => Buffer.concat(parts.map((p) => Buffer.from(p)));

async function hex16(raw) {
  return Buffer.from(await subtle.digest('SHA-256', raw)).subarray(0, 8).toString('hex');
}

async function signer() {
  const pair = await subtle.generateKey({ name: 'ECDSA', namedCurve: 'P-256' }, true, ['sign', 'verify']);
  const raw = new Uint8Array(await subtle.exportKey('raw', pair.publicKey));
  return { pair, text: b64(raw), sid: await hex16(raw) };
}

async function sign(labels, key, copy) {
  const message = [labels.signature_label, copy.kid, copy.site, String(copy.issued_ms), copy.sid, copy.epk, copy.iv,
    copy.ct].join('|');
  // WebCrypto's ECDSA signature is already r‖s, 32 bytes each.
  const sig = await subtle.sign({ name: 'ECDSA', hash: 'SHA-256' }, key.pair.privateKey, utf8(message));
  return { ...copy, sig: b64(new Uint8Array(sig)) };
}

async function seal(labels, input, key, issued_ms, cookies) {
  const daemonRaw = Buffer.from(input.public_key, 'base64');
  const daemon = await subtle.importKey('raw', daemonRaw, { name: 'ECDH', namedCurve: 'P-256' }, false, []);
  const eph = await subtle.generateKey({ name: 'ECDH', namedCurve: 'P-256' }, true, ['deriveBits']);
  const epkRaw = new Uint8Array(await subtle.exportKey('raw', eph.publicKey));
  const shared = await subtle.deriveBits({ name: 'ECDH', public: daemon }, eph.privateKey, 256);
  const ikm = await subtle.importKey('raw', shared, 'HKDF', false, ['deriveKey']);
  const aes = await subtle.deriveKey(
    { name: 'HKDF', hash: 'SHA-256', salt: concat(epkRaw, daemonRaw), info: utf8(labels.encryption_label) },
    ikm, { name: 'AES-GCM', length: 256 }, false, ['encrypt']);
  const iv = globalThis.crypto.getRandomValues(new Uint8Array(12));
  const aad = [labels.encryption_label, input.kid, input.site, String(issued_ms)].join('|');
  const ct = await subtle.encrypt({ name: 'AES-GCM', iv, additionalData: utf8(aad), tagLength: 128 }, aes,
    utf8(JSON.stringify({ cookies })));
  return sign(labels, key, {
    v: 1, kid: input.kid, site: input.site, issued_ms, sid: key.sid, epk: b64(epkRaw), iv: b64(iv),
    ct: b64(new Uint8Array(ct)),
  });
}

let stdin = '';
process.stdin.on('data', (d) => (stdin += d));
process.stdin.on('end', async () => {
  const input = JSON.parse(stdin);
  const labels = JSON.parse(readFileSync(input.data_file, 'utf8'));
  const pinned = await signer();
  const stranger = await signer();
  const now = input.now_ms;
  const valid = await seal(labels, input, pinned, now - 1000, input.cookies);
  const flip = valid.ct[0] === 'A' ? 'B' : 'A';
  const copies = {
    valid,
    empty: await seal(labels, input, pinned, now - 500, []),
    v2: { ...valid, v: 2 },
    sid_upper: { ...valid, sid: valid.sid.toUpperCase() },
    ct_changed: { ...valid, ct: flip + valid.ct.slice(1) },
    future_exact: await seal(labels, input, pinned, now + 300000, input.cookies),
    future_plus_1: await seal(labels, input, pinned, now + 300001, input.cookies),
    ct_too_big: { ...valid, ct: 'A'.repeat(1398125) },
    unpinned_sid: await seal(labels, input, stranger, now - 1000, input.cookies),
    other_key_pinned_sid: await sign(labels, stranger, valid),
  };
  process.stdout.write(JSON.stringify({ signing_key: pinned.text, sid: pinned.sid, copies }));
});

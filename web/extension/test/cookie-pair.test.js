"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const { load } = require("./harness.js");

const { context } = load(["cookie-seal.js", "cookie-pair.js"]);
const Pair = context.KestruneCookiePair;
const subtle = globalThis.crypto.subtle;
const NOW = 1_760_000_000_000;
// Objects made in the scripts' context compare by content only once brought out of it.
const plain = (value) => JSON.parse(JSON.stringify(value));
const CONFIG = { machines: [{ kid: "00000000000000aa", pub: "A".repeat(86) + "==", sites: ["site.test"], version: 1 }] };

async function appKey() {
  const pair = await subtle.generateKey({ name: "ECDSA", namedCurve: "P-256" }, false, ["sign", "verify"]);
  const raw = new Uint8Array(await subtle.exportKey("raw", pair.publicKey));
  const described = await Pair.describe(Buffer.from(raw).toString("base64"));
  return { ...described, privateKey: pair.privateKey };
}

// What the app sends: the configuration's text with its signature, as the relay makes it.
async function signed(app, action, config, issuedMs = NOW, kid = app.kid) {
  const text = typeof config === "string" ? config : JSON.stringify(config);
  const sig = await subtle.sign({ name: "ECDSA", hash: "SHA-256" }, app.privateKey, Pair.signedText(action, kid, issuedMs, text));
  return { config: text, issued_ms: issuedMs, app_kid: kid, sig: Buffer.from(sig).toString("base64") };
}

test("the fingerprint and key id come from the SHA-256 of the public point", async () => {
  const app = await appKey();
  const raw = Buffer.from(app.pub, "base64");
  const digest = Buffer.from(await subtle.digest("SHA-256", raw)).toString("hex");
  assert.equal(app.kid, digest.slice(0, 16));
  assert.match(app.fingerprint, /^[0-9A-F]{4}( [0-9A-F]{4}){4}$/);
  assert.equal(app.fingerprint.replace(/ /g, "").toLowerCase(), digest.slice(0, 20));
  for (const bad of [undefined, "", "A".repeat(88), Buffer.concat([Buffer.from([2]), raw.subarray(1, 33)]).toString("base64")]) {
    await assert.rejects(Pair.describe(bad), /app_pub/);
  }
});

test("only the paired app's signature over this very command lets a configuration through", async () => {
  const app = await appKey();
  const impostor = await appKey();
  const verifier = Pair.createVerifier({ app, now: () => NOW });
  const good = await signed(app, "cookie_sync_config", CONFIG);

  const tampered = { ...good, config: good.config.replace("site.test", "evil.test") };
  const cases = [
    ["unsigned", CONFIG, "signature"],
    ["signed by another key", await signed(impostor, "cookie_sync_config", CONFIG), "app_key"],
    ["another key claiming the paired id", await signed(impostor, "cookie_sync_config", CONFIG, NOW, app.kid), "signature"],
    ["a tampered configuration", tampered, "signature"],
    ["a moved time", { ...good, issued_ms: NOW + 1 }, "signature"],
    ["a reset's signature on a configuration", await signed(app, "cookie_sync_reset", CONFIG), "signature"],
    ["a short signature", { ...good, sig: good.sig.slice(0, 84) }, "signature"],
    ["older than the window", await signed(app, "cookie_sync_config", CONFIG, NOW - Pair.WINDOW_MS - 1), "signature_stale"],
    ["ahead of the window", await signed(app, "cookie_sync_config", CONFIG, NOW + Pair.WINDOW_MS + 1), "signature_stale"],
  ];
  for (const [what, payload, reason] of cases) {
    assert.deepEqual(plain(await verifier.verify("cookie_sync_config", payload)), { ok: false, reason }, what);
  }
  const ok = await verifier.verify("cookie_sync_config", good);
  assert.equal(ok.ok, true);
  assert.deepEqual(JSON.parse(JSON.stringify(ok.config)), CONFIG);
});

test("a signed command is taken once: a replay, or an older one, is refused", async () => {
  const app = await appKey();
  const verifier = Pair.createVerifier({ app, now: () => NOW });
  const first = await signed(app, "cookie_sync_config", CONFIG, NOW - 10);
  const second = await signed(app, "cookie_sync_config", { machines: [] }, NOW - 5);
  assert.equal((await verifier.verify("cookie_sync_config", first)).ok, true);
  assert.equal((await verifier.verify("cookie_sync_config", second)).ok, true);
  assert.deepEqual(plain(await verifier.verify("cookie_sync_config", second)), { ok: false, reason: "replay" });
  assert.deepEqual(plain(await verifier.verify("cookie_sync_config", first)), { ok: false, reason: "replay" });
  const reset = await signed(app, "cookie_sync_reset", {}, NOW);
  assert.equal((await verifier.verify("cookie_sync_reset", reset)).ok, true);
});

test("without a paired app nothing passes; pairing another app forgets the first", async () => {
  const app = await appKey();
  const next = await appKey();
  const verifier = Pair.createVerifier({ app: null, now: () => NOW });
  const payload = await signed(app, "cookie_sync_config", CONFIG);
  assert.deepEqual(plain(await verifier.verify("cookie_sync_config", payload)), { ok: false, reason: "app_unpaired" });
  verifier.setApp(app);
  assert.equal((await verifier.verify("cookie_sync_config", payload)).ok, true);
  verifier.setApp(next);
  assert.deepEqual(plain(await verifier.verify("cookie_sync_config", await signed(app, "cookie_sync_config", CONFIG, NOW + 1))),
                   { ok: false, reason: "app_key" });
  assert.equal((await verifier.verify("cookie_sync_config", await signed(next, "cookie_sync_config", CONFIG, NOW - 1))).ok, true);
});

test("a signed text that is no JSON is refused, and the stored key comes back only whole", async () => {
  const app = await appKey();
  const verifier = Pair.createVerifier({ app, now: () => NOW });
  assert.deepEqual(plain(await verifier.verify("cookie_sync_config", await signed(app, "cookie_sync_config", "{"))), { ok: false, reason: "machines" });

  const stored = new Map();
  const storage = {
    get: async (k) => (stored.has(k) ? { [k]: stored.get(k) } : {}),
    set: async (o) => Object.entries(o).forEach(([k, v]) => stored.set(k, v)),
  };
  assert.equal(await Pair.load(storage), null);
  await Pair.save(storage, app, NOW);
  const back = await Pair.load(storage);
  assert.equal(back.kid, app.kid);
  assert.equal(back.fingerprint, app.fingerprint);
  stored.set(Pair.STORE_KEY, { pub: "damaged" });
  assert.equal(await Pair.load(storage), null);
});

test("the signed payload taken last is kept in storage: a worker that starts again refuses it", async () => {
  const app = await appKey();
  const stored = new Map();
  const marks = { load: async () => stored.get("mark") || null, save: async (m) => stored.set("mark", plain(m)) };
  let now = NOW;
  const reset = await signed(app, "cookie_sync_reset", {}, NOW);
  assert.equal((await Pair.createVerifier({ app, now: () => now, marks }).verify("cookie_sync_reset", reset)).ok, true);
  assert.deepEqual(stored.get("mark"), { app_kid: app.kid, issued_ms: NOW });
  // A new worker, the same storage: still a replay, and so is anything older.
  const restarted = Pair.createVerifier({ app, now: () => now, marks });
  assert.deepEqual(plain(await restarted.verify("cookie_sync_reset", reset)), { ok: false, reason: "replay" });
  assert.deepEqual(plain(await restarted.verify("cookie_sync_config", await signed(app, "cookie_sync_config", CONFIG, NOW - 1))),
                   { ok: false, reason: "replay" });
  // Two at once pass one at a time: the same payload twice is taken once.
  const next = await signed(app, "cookie_sync_config", CONFIG, NOW + 1);
  const both = await Promise.all([restarted.verify("cookie_sync_config", next), restarted.verify("cookie_sync_config", next)]);
  assert.deepEqual(both.map((r) => r.ok || r.reason), [true, "replay"]);
  // Another app's mark says nothing about this one's payloads.
  const other = await appKey();
  stored.set("mark", { app_kid: other.kid, issued_ms: NOW + 100 });
  assert.equal((await Pair.createVerifier({ app, now: () => now, marks }).verify("cookie_sync_reset", await signed(app, "cookie_sync_reset", {}, NOW + 2))).ok, true);
  // A mark that cannot be read or kept lets nothing through.
  const broken = { load: async () => { throw new Error("io"); }, save: async () => {} };
  const unkept = { load: async () => null, save: async () => { throw new Error("quota"); } };
  for (const m of [broken, unkept]) {
    assert.deepEqual(plain(await Pair.createVerifier({ app, now: () => now, marks: m }).verify("cookie_sync_reset", await signed(app, "cookie_sync_reset", {}, NOW + 3))),
                     { ok: false, reason: "storage_failed" });
  }
});

async function signerKey() {
  const pair = await subtle.generateKey({ name: "ECDSA", namedCurve: "P-256" }, false, ["sign", "verify"]);
  return { sid: "0123456789abcdef", privateKey: pair.privateKey, publicKey: pair.publicKey };
}

test("the extension signs a link back only for a bridge that signed this link's nonce with the paired app's key", async () => {
  const app = await appKey();
  const impostor = await appKey();
  const signer = await signerKey();
  const nonce = Pair.linkNonce();
  const bridgeNonce = Pair.linkNonce();
  const proof = async (key, text, kid = key.kid) => ({
    nonce: bridgeNonce,
    app_kid: kid,
    sig: Buffer.from(await subtle.sign({ name: "ECDSA", hash: "SHA-256" }, key.privateKey, text)).toString("base64"),
  });
  const genuine = await proof(app, Pair.bridgeText("extension", nonce, bridgeNonce));
  const cases = [
    ["another key", await proof(impostor, Pair.bridgeText("extension", nonce, bridgeNonce)), "app_key"],
    ["another key under the paired id", await proof(impostor, Pair.bridgeText("extension", nonce, bridgeNonce), app.kid), "signature"],
    ["another link's nonce", await proof(app, Pair.bridgeText("extension", Pair.linkNonce(), bridgeNonce)), "signature"],
    ["the relay's link", await proof(app, Pair.bridgeText("sync", nonce, bridgeNonce)), "signature"],
    ["a configuration's signature", await proof(app, Pair.signedText("extension", app.kid, 1, nonce)), "signature"],
    ["no signature", { nonce: bridgeNonce, app_kid: app.kid }, "signature"],
    ["a short nonce", { ...genuine, nonce: "AAAA" }, "nonce"],
  ];
  for (const [what, p, reason] of cases) assert.deepEqual(plain(await Pair.answerBridge(app, signer, nonce, p)), { ok: false, reason }, what);
  assert.deepEqual(plain(await Pair.answerBridge(null, signer, nonce, genuine)), { ok: false, reason: "app_unpaired" });

  const back = await Pair.answerBridge(app, signer, nonce, genuine);
  assert.equal(back.ok, true);
  assert.equal(back.sid, signer.sid);
  const sig = Buffer.from(back.sig, "base64");
  assert.equal(sig.length, 64);
  assert.equal(await subtle.verify({ name: "ECDSA", hash: "SHA-256" }, signer.publicKey, sig,
                                   Pair.extensionText(signer.sid, nonce, bridgeNonce)), true);
  assert.equal(Buffer.from(Pair.bridgeText("sync", "n", "b")).toString(), "kestrune/bridge-link/v1|bridge|sync|n|b");
  assert.equal(Buffer.from(Pair.extensionText("s", "n", "b")).toString(), "kestrune/bridge-link/v1|extension|s|n|b");
});

"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const { load, recordingLog } = require("./harness.js");

const { context } = load(["cookie-seal.js"]);
const Seal = context.KestruneCookieSeal;
const later = (fn) => setImmediate(fn);

// Just enough IndexedDB for one store of one database; `failPut` makes every write fail.
function fakeIdb(options = {}) {
  const stores = new Map();
  let version = 0;
  const idb = {
    stores,
    open(name, v) {
      const req = {};
      later(() => {
        const db = {
          objectStoreNames: { contains: (s) => stores.has(s) },
          createObjectStore: (s) => stores.set(s, new Map()),
          close() {},
          transaction(s) {
            const tx = {};
            tx.objectStore = () => ({
              get(key) {
                const r = {};
                later(() => {
                  r.result = stores.get(s).get(key);
                  r.onsuccess();
                });
                return r;
              },
              put(value, key) {
                later(() => {
                  if (options.failPut) {
                    tx.error = new Error("QuotaExceededError");
                    return tx.onabort();
                  }
                  stores.get(s).set(key, value);
                  tx.oncomplete();
                });
              },
            });
            return tx;
          },
        };
        req.result = db;
        if (v > version) {
          version = v;
          req.onupgradeneeded();
        }
        req.onsuccess();
      });
      return req;
    },
  };
  return idb;
}

function fakeLocal(initial = {}) {
  const data = { ...initial };
  return {
    data,
    get: async (k) => (k in data ? { [k]: data[k] } : {}),
    remove: async (k) => void delete data[k],
  };
}

async function daemonPub() {
  const pair = await crypto.subtle.generateKey({ name: "ECDH", namedCurve: "P-256" }, true, ["deriveBits"]);
  return Buffer.from(await crypto.subtle.exportKey("raw", pair.publicKey)).toString("base64");
}

test("the labels are the daemon's: 18 and 22 bytes", () => {
  assert.equal(Buffer.byteLength(Seal.COPY_LABEL), 18);
  assert.equal(Buffer.byteLength(Seal.SIGN_LABEL), 22);
});

test("a signer is created once, non-extractable, and loaded again", async () => {
  const idb = fakeIdb();
  const log = recordingLog();
  const first = await Seal.loadOrCreateSigner({ indexedDB: idb, storageLocal: fakeLocal(), log });
  assert.match(first.sid, /^[0-9a-f]{16}$/);
  assert.equal(first.pubB64.length, 88);
  assert.equal(first.privateKey.extractable, false);
  const raw = Buffer.from(first.pubB64, "base64");
  const digest = Buffer.from(await crypto.subtle.digest("SHA-256", raw)).toString("hex");
  assert.equal(first.sid, digest.slice(0, 16));
  const again = await Seal.loadOrCreateSigner({ indexedDB: idb, storageLocal: fakeLocal(), log });
  assert.equal(again.sid, first.sid);
  assert.deepEqual(log.lines.map((l) => l.text), [
    "[kestrune-ext][cookies] clé de signature créée (IndexedDB, non exportable)",
    "[kestrune-ext][cookies] clé de signature chargée",
  ]);
  await assert.rejects(Seal.loadOrCreateSigner({ storageLocal: fakeLocal() }), /idb_unavailable/);
});

test("an older release's key is migrated with its sid; a failed write keeps it", async () => {
  const pair = await crypto.subtle.generateKey({ name: "ECDSA", namedCurve: "P-256" }, true, ["sign", "verify"]);
  const jwk = await crypto.subtle.exportKey("jwk", pair.privateKey);
  const raw = new Uint8Array(await crypto.subtle.exportKey("raw", pair.publicKey));
  const sid = await Seal.sidOf(raw);
  const failing = fakeLocal({ kestruneCookieSigner: jwk });
  await assert.rejects(Seal.loadOrCreateSigner({ indexedDB: fakeIdb({ failPut: true }), storageLocal: failing, log: recordingLog() }));
  assert.ok(failing.data.kestruneCookieSigner);
  const local = fakeLocal({ kestruneCookieSigner: jwk });
  const migrated = await Seal.loadOrCreateSigner({ indexedDB: fakeIdb(), storageLocal: local, log: recordingLog() });
  assert.equal(migrated.sid, sid);
  assert.equal(migrated.privateKey.extractable, false);
  assert.equal(local.data.kestruneCookieSigner, undefined);
});

test("an extractable stored key is never used", async () => {
  const idb = fakeIdb();
  await Seal.loadOrCreateSigner({ indexedDB: idb, storageLocal: fakeLocal(), log: recordingLog() });
  const pair = await crypto.subtle.generateKey({ name: "ECDSA", namedCurve: "P-256" }, true, ["sign"]);
  idb.stores.get("keys").set("signer", { privateKey: pair.privateKey, pubRaw: new Uint8Array(65) });
  await assert.rejects(Seal.loadOrCreateSigner({ indexedDB: idb, storageLocal: fakeLocal(), log: recordingLog() }), /signer_extractable/);
});

test("sealing: fresh every time, fields in order, daemon keys checked", async () => {
  const signer = await Seal.loadOrCreateSigner({ indexedDB: fakeIdb(), storageLocal: fakeLocal(), log: recordingLog() });
  const pub = await daemonPub();
  const cookies = [{ name: "a", value: "b", domain: "site.test", path: "/", secure: false, httpOnly: false,
    sameSite: "lax", hostOnly: true, session: true }];
  const one = await Seal.sealSnapshot("0123456789abcdef", "site.test", 1760000000123, cookies, pub, signer);
  const two = await Seal.sealSnapshot("0123456789abcdef", "site.test", 1760000000123, cookies, pub, signer);
  assert.deepEqual(Object.keys(one), ["v", "kid", "site", "issued_ms", "sid", "epk", "iv", "ct", "sig"]);
  assert.equal(one.v, 1);
  assert.equal(one.epk.length, 88);
  assert.equal(one.iv.length, 16);
  assert.equal(one.sig.length, 88);
  assert.equal(one.sid, signer.sid);
  for (const k of ["epk", "iv", "ct", "sig"]) assert.notEqual(one[k], two[k], k);
  const b64 = (bytes) => Buffer.from(bytes).toString("base64");
  const compressed = b64(Buffer.concat([Buffer.from([2]), Buffer.alloc(32, 7)]));
  const short = b64(Buffer.concat([Buffer.from([4]), Buffer.alloc(63, 7)]));
  for (const bad of [compressed, short, "not base64!", pub.slice(0, 87) + " "]) {
    await assert.rejects(Seal.sealSnapshot("0123456789abcdef", "site.test", 1, [], bad, signer), /bad_dudove_pub/);
  }
  const offCurve = b64(Buffer.concat([Buffer.from([4]), Buffer.alloc(64, 1)]));
  await assert.rejects(Seal.sealSnapshot("0123456789abcdef", "site.test", 1, [], offCurve, signer), (e) => !/bad_dudove_pub/.test(e.message));
  await assert.rejects(Seal.sealSnapshot("0123456789abcdef", "site.test", 1, [], pub, null), /no_signer/);
});

// Kestrune — sealing of one site's cookies for one daemon, signed with this installation's key.
// Only the daemon holding the transport key can open a copy; the bridge and the app carry
// ciphertext. The two labels below are read by the daemon's opener from this very file.
(function (root) {
  "use strict";

  const COPY_LABEL = "kestrune/cookie/v1";
  const SIGN_LABEL = "kestrune/cookie-sig/v1";

  const DB_NAME = "kestrune-cookie-keys";
  const DB_STORE = "keys";
  const DB_KEY = "signer";
  const OLD_KEY = "kestruneCookieSigner";
  const TAG = "[kestrune-ext][cookies]";

  const ECDSA = { name: "ECDSA", namedCurve: "P-256" };
  const ECDH = { name: "ECDH", namedCurve: "P-256" };

  const utf8 = (text) => new TextEncoder().encode(text);

  function toB64(bytes) {
    const view = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
    let text = "";
    for (let i = 0; i < view.length; i += 0x8000) {
      text += String.fromCharCode.apply(null, view.subarray(i, i + 0x8000));
    }
    return root.btoa(text);
  }

  // Strict standard base64: atob alone would accept blanks and missing padding.
  function fromB64(text) {
    if (typeof text !== "string" || text.length % 4 !== 0 || !/^[A-Za-z0-9+/]*={0,2}$/.test(text)) return null;
    let raw;
    try {
      raw = root.atob(text);
    } catch (_) {
      return null;
    }
    const out = new Uint8Array(raw.length);
    for (let i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i);
    return out;
  }

  function fromB64Url(text) {
    if (typeof text !== "string") return null;
    let std = text.replace(/-/g, "+").replace(/_/g, "/");
    while (std.length % 4) std += "=";
    return fromB64(std);
  }

  function hex(bytes) {
    return Array.from(new Uint8Array(bytes), (b) => b.toString(16).padStart(2, "0")).join("");
  }

  async function sidOf(pubRaw) {
    const digest = await root.crypto.subtle.digest("SHA-256", pubRaw);
    return hex(digest).slice(0, 16);
  }

  function concat(...parts) {
    const total = parts.reduce((n, p) => n + p.length, 0);
    const out = new Uint8Array(total);
    let at = 0;
    for (const p of parts) {
      out.set(p, at);
      at += p.length;
    }
    return out;
  }

  // --- the signing key, non-extractable, in IndexedDB -------------------------------------------

  function request(req, fallback) {
    return new Promise((resolve, reject) => {
      req.onsuccess = () => resolve(req.result);
      req.onerror = () => reject(req.error || new Error(fallback));
    });
  }

  function openDb(idb) {
    return new Promise((resolve, reject) => {
      let req;
      try {
        req = idb.open(DB_NAME, 1);
      } catch (e) {
        reject(e);
        return;
      }
      req.onupgradeneeded = () => {
        const db = req.result;
        if (!db.objectStoreNames.contains(DB_STORE)) db.createObjectStore(DB_STORE);
      };
      req.onsuccess = () => resolve(req.result);
      req.onerror = () => reject(req.error || new Error("idb_open"));
      req.onblocked = () => reject(new Error("idb_open"));
    });
  }

  async function dbGet(db) {
    const tx = db.transaction(DB_STORE, "readonly");
    return request(tx.objectStore(DB_STORE).get(DB_KEY), "idb_error");
  }

  function dbPut(db, value) {
    return new Promise((resolve, reject) => {
      const tx = db.transaction(DB_STORE, "readwrite");
      tx.oncomplete = () => resolve();
      tx.onerror = () => reject(tx.error || new Error("idb_put"));
      tx.onabort = () => reject(tx.error || new Error("idb_abort"));
      tx.objectStore(DB_STORE).put(value, DB_KEY);
    });
  }

  async function buildSigner(privateKey, pubRaw) {
    const raw = new Uint8Array(pubRaw);
    return { sid: await sidOf(raw), pubB64: toB64(raw), privateKey };
  }

  async function readOldKey(storageLocal) {
    if (!storageLocal) return null;
    try {
      const got = await storageLocal.get(OLD_KEY);
      const jwk = got && got[OLD_KEY];
      if (jwk && jwk.kty === "EC" && jwk.crv === "P-256" && typeof jwk.d === "string") return jwk;
    } catch (_) {
      // An unreadable older entry is the same as none: a new key is made.
    }
    return null;
  }

  async function dropOldKey(storageLocal, log) {
    if (!storageLocal) return;
    try {
      const got = await storageLocal.get(OLD_KEY);
      if (got && got[OLD_KEY] !== undefined) {
        await storageLocal.remove(OLD_KEY);
        log.info(`${TAG} ancienne clé effacée de chrome.storage.local`);
      }
    } catch (_) {
      // Left for the next start.
    }
  }

  // deps: { indexedDB, storageLocal (chrome.storage.local), log }.
  async function loadOrCreateSigner(deps) {
    const idb = deps && deps.indexedDB;
    const log = (deps && deps.log) || console;
    if (!idb) throw new Error("idb_unavailable");
    const subtle = root.crypto.subtle;
    const db = await openDb(idb);
    try {
      const found = await dbGet(db);
      if (found && found.privateKey && found.pubRaw) {
        if (found.privateKey.extractable) throw new Error("signer_extractable");
        const signer = await buildSigner(found.privateKey, found.pubRaw);
        log.info(`${TAG} clé de signature chargée`, { sid: signer.sid });
        await dropOldKey(deps.storageLocal, log);
        return signer;
      }
      let privateKey;
      let pubRaw;
      let how;
      const old = await readOldKey(deps.storageLocal);
      if (old) {
        const x = fromB64Url(old.x);
        const y = fromB64Url(old.y);
        if (!x || !y || x.length !== 32 || y.length !== 32) throw new Error("signer_bad_old_key");
        privateKey = await subtle.importKey(
          "jwk",
          { kty: "EC", crv: "P-256", x: old.x, y: old.y, d: old.d },
          ECDSA,
          false,
          ["sign"],
        );
        pubRaw = concat(new Uint8Array([4]), x, y);
        how = "migrée";
      } else {
        const pair = await subtle.generateKey(ECDSA, false, ["sign", "verify"]);
        privateKey = pair.privateKey;
        pubRaw = new Uint8Array(await subtle.exportKey("raw", pair.publicKey));
        how = "créée";
      }
      await dbPut(db, { privateKey, pubRaw });
      const signer = await buildSigner(privateKey, pubRaw);
      log.info(`${TAG} clé de signature ${how} (IndexedDB, non exportable)`, { sid: signer.sid });
      await dropOldKey(deps.storageLocal, log);
      return signer;
    } finally {
      try {
        db.close();
      } catch (_) {
        // Nothing to release.
      }
    }
  }

  // --- sealing -----------------------------------------------------------------------------------

  function bad(name) {
    const e = new Error(name);
    e.name = name;
    return e;
  }

  async function sealSnapshot(kid, site, issuedMs, cookies, dudovePub, signer) {
    if (!signer || !signer.privateKey || typeof signer.sid !== "string") throw bad("no_signer");
    const peerRaw = fromB64(dudovePub);
    if (!peerRaw || peerRaw.length !== 65 || peerRaw[0] !== 4) throw bad("bad_dudove_pub");
    const subtle = root.crypto.subtle;
    const peer = await subtle.importKey("raw", peerRaw, ECDH, false, []);
    const eph = await subtle.generateKey(ECDH, false, ["deriveBits"]);
    const epkRaw = new Uint8Array(await subtle.exportKey("raw", eph.publicKey));
    const shared = await subtle.deriveBits({ name: "ECDH", public: peer }, eph.privateKey, 256);
    const hkdf = await subtle.importKey("raw", shared, "HKDF", false, ["deriveKey"]);
    const key = await subtle.deriveKey(
      { name: "HKDF", hash: "SHA-256", salt: concat(epkRaw, peerRaw), info: utf8(COPY_LABEL) },
      hkdf,
      { name: "AES-GCM", length: 256 },
      false,
      ["encrypt"],
    );
    const iv = root.crypto.getRandomValues(new Uint8Array(12));
    const issued = String(issuedMs);
    const aad = utf8(`${COPY_LABEL}|${kid}|${site}|${issued}`);
    const plain = utf8(JSON.stringify({ cookies }));
    const ct = await subtle.encrypt({ name: "AES-GCM", iv, additionalData: aad }, key, plain);
    plain.fill(0);
    const sealed = {
      v: 1,
      kid,
      site,
      issued_ms: issuedMs,
      sid: signer.sid,
      epk: toB64(epkRaw),
      iv: toB64(iv),
      ct: toB64(ct),
    };
    const signed = utf8(
      [SIGN_LABEL, kid, site, issued, sealed.sid, sealed.epk, sealed.iv, sealed.ct].join("|"),
    );
    const sig = await subtle.sign({ name: "ECDSA", hash: "SHA-256" }, signer.privateKey, signed);
    sealed.sig = toB64(sig);
    return sealed;
  }

  root.KestruneCookieSeal = Object.freeze({
    COPY_LABEL,
    SIGN_LABEL,
    DB_NAME,
    OLD_KEY,
    loadOrCreateSigner,
    sealSnapshot,
    sidOf,
    toB64,
    fromB64,
  });
})(globalThis);

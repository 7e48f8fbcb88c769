// Kestrune — the app this extension is paired with. A copy configuration or a reset is taken only
// when signed by the app key the owner confirmed in Chrome: whoever else holds the bridge's port
// can name no copy key of its own. The bridge, the app's, holds that key too: it signs the nonce
// each link opens with, and only then does the extension sign the link back and take its orders.
(function (root) {
  "use strict";

  const SIGN_LABEL = "kestrune/sync-config/v1";
  const STORE_KEY = "kestruneAppKey";
  const OFFER_KEY = "kestruneAppOffer";
  // The newest signed payload taken: a worker that starts again must not take it twice.
  const MARK_KEY = "kestruneAppMark";
  const LINK_LABEL = "kestrune/bridge-link/v1";
  // The app and the extension read the same clock: a signature older than this is not the app's now.
  const WINDOW_MS = 300000;
  const ECDSA = { name: "ECDSA", namedCurve: "P-256" };
  const KID_RE = /^[0-9a-f]{16}$/;

  const utf8 = (text) => new TextEncoder().encode(text);

  // Strict base64, shared with the sealing; cookie-seal.js is loaded first.
  const fromB64 = (text) => root.KestruneCookieSeal.fromB64(text);
  const toB64 = (bytes) => root.KestruneCookieSeal.toB64(bytes);

  function hex(bytes) {
    return Array.from(new Uint8Array(bytes), (b) => b.toString(16).padStart(2, "0")).join("");
  }

  // {pub, kid, fingerprint, key} of the app's public key in base64; throws "app_pub" for anything
  // that is not a P-256 point.
  async function describe(pub) {
    const raw = fromB64(pub);
    if (!raw || raw.length !== 65 || raw[0] !== 4) throw new Error("app_pub");
    let key;
    try {
      key = await root.crypto.subtle.importKey("raw", raw, ECDSA, false, ["verify"]);
    } catch (_) {
      throw new Error("app_pub");
    }
    const digest = hex(await root.crypto.subtle.digest("SHA-256", raw));
    const fingerprint = digest.slice(0, 20).toUpperCase().match(/.{4}/g).join(" ");
    return { pub, kid: digest.slice(0, 16), fingerprint, key };
  }

  // The paired app's key kept in local storage, or null when none (or a damaged entry) is there.
  async function load(storageLocal) {
    const got = await storageLocal.get(STORE_KEY);
    const stored = got && got[STORE_KEY];
    if (!stored || typeof stored.pub !== "string") return null;
    try {
      return await describe(stored.pub);
    } catch (_) {
      return null;
    }
  }

  async function save(storageLocal, app, nowMs) {
    await storageLocal.set({ [STORE_KEY]: { pub: app.pub, kid: app.kid, fingerprint: app.fingerprint, paired_ms: nowMs } });
  }

  // A raw r‖s signature in base64 by `key` over `text`.
  async function holds(key, sigB64, text) {
    const sig = fromB64(sigB64);
    if (!sig || sig.length !== 64) return false;
    try {
      return await root.crypto.subtle.verify({ name: "ECDSA", hash: "SHA-256" }, key, sig, text);
    } catch (_) {
      return false;
    }
  }

  function signedText(action, kid, issuedMs, config) {
    return utf8([SIGN_LABEL, action, kid, String(issuedMs), config].join("|"));
  }

  // deps: { app: the paired app's key or null, now(), marks: { load(), save(mark) } keeping the
  // newest payload taken ({app_kid, issued_ms}) across restarts }. verify(action, payload) answers
  // {ok: true, config} or {ok: false, reason}: "app_unpaired", "app_key" (another app signed),
  // "signature", "signature_stale", "replay", "storage_failed" (the mark could not be read or
  // kept) or "machines" (a text that is no JSON).
  function createVerifier(deps) {
    let app = deps.app || null;
    const now = deps.now || (() => Date.now());
    const marks = deps.marks || { load: async () => null, save: async () => {} };
    // Every payload the app signs is newer than the one before. null: not read from storage yet.
    let lastIssued = null;
    // One payload at a time, so that two in flight cannot both pass one mark.
    let queue = Promise.resolve();

    // A mark whose window has ended says nothing a staleness check does not.
    async function mark() {
      if (lastIssued !== null) return lastIssued;
      const stored = await marks.load();
      const live = stored && stored.app_kid === app.kid && Number.isSafeInteger(stored.issued_ms) &&
        now() - stored.issued_ms <= WINDOW_MS;
      lastIssued = live ? stored.issued_ms : 0;
      return lastIssued;
    }

    async function check(action, payload) {
      if (!app) return { ok: false, reason: "app_unpaired" };
      const p = payload && typeof payload === "object" ? payload : {};
      if (typeof p.config !== "string" || !Number.isSafeInteger(p.issued_ms) || typeof p.app_kid !== "string" ||
          !KID_RE.test(p.app_kid)) {
        return { ok: false, reason: "signature" };
      }
      if (p.app_kid !== app.kid) return { ok: false, reason: "app_key" };
      const sig = fromB64(p.sig);
      if (!sig || sig.length !== 64) return { ok: false, reason: "signature" };
      if (Math.abs(now() - p.issued_ms) > WINDOW_MS) return { ok: false, reason: "signature_stale" };
      if (!(await holds(app.key, p.sig, signedText(action, p.app_kid, p.issued_ms, p.config)))) return { ok: false, reason: "signature" };
      try {
        if (p.issued_ms <= (await mark())) return { ok: false, reason: "replay" };
        // Kept before the payload acts: a restart right after must still see it taken.
        await marks.save({ app_kid: app.kid, issued_ms: p.issued_ms });
      } catch (_) {
        return { ok: false, reason: "storage_failed" };
      }
      lastIssued = p.issued_ms;
      try {
        return { ok: true, config: JSON.parse(p.config) };
      } catch (_) {
        return { ok: false, reason: "machines" };
      }
    }

    function verify(action, payload) {
      const run = queue.then(() => check(action, payload));
      queue = run.catch(() => {});
      return run;
    }

    return Object.freeze({
      verify,
      paired: () => app,
      // Another app's signatures, old or new, say nothing about this one's.
      setApp(next) {
        app = next || null;
        lastIssued = null;
      },
    });
  }

  // --- the bridge link ---------------------------------------------------------------------------

  const nonceOk = (text) => {
    const bytes = fromB64(text);
    return !!bytes && bytes.length === 32;
  };

  function linkNonce() {
    const bytes = new Uint8Array(32);
    root.crypto.getRandomValues(bytes);
    return toB64(bytes);
  }

  // What the bridge signs for the client that opened a link under `role` with `nonce`, and what
  // the extension signs back; the app's relay and the bridge build the same texts.
  const bridgeText = (role, nonce, bridgeNonce) => utf8([LINK_LABEL, "bridge", role, nonce, bridgeNonce].join("|"));
  const extensionText = (sid, nonce, bridgeNonce) => utf8([LINK_LABEL, "extension", sid, nonce, bridgeNonce].join("|"));

  // The bridge's answer {nonce, app_kid, sig} to this link's `nonce`, checked against the paired
  // app's key; only then the extension's own proof {ok: true, sid, sig}, else {ok: false, reason}:
  // "app_unpaired", "nonce", "app_key", "signature" or "no_signer".
  async function answerBridge(app, signer, nonce, proof) {
    if (!app) return { ok: false, reason: "app_unpaired" };
    const p = proof && typeof proof === "object" ? proof : {};
    if (!nonceOk(nonce) || !nonceOk(p.nonce)) return { ok: false, reason: "nonce" };
    if (p.app_kid !== app.kid) return { ok: false, reason: "app_key" };
    if (!(await holds(app.key, p.sig, bridgeText("extension", nonce, p.nonce)))) return { ok: false, reason: "signature" };
    if (!signer || !signer.privateKey || typeof signer.sid !== "string") return { ok: false, reason: "no_signer" };
    const mine = await root.crypto.subtle.sign({ name: "ECDSA", hash: "SHA-256" }, signer.privateKey,
                                               extensionText(signer.sid, nonce, p.nonce));
    return { ok: true, sid: signer.sid, sig: toB64(new Uint8Array(mine)) };
  }

  root.KestruneCookiePair = Object.freeze({
    SIGN_LABEL,
    STORE_KEY,
    OFFER_KEY,
    MARK_KEY,
    LINK_LABEL,
    WINDOW_MS,
    describe,
    load,
    save,
    signedText,
    createVerifier,
    linkNonce,
    bridgeText,
    extensionText,
    answerBridge,
  });
})(globalThis);

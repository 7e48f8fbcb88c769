// Kestrune — the app this extension is paired with. A copy configuration or a reset is taken only
// when signed by the app key the owner confirmed in Chrome: whoever else holds the bridge's port
// can name no copy key of its own.
(function (root) {
  "use strict";

  const SIGN_LABEL = "kestrune/sync-config/v1";
  const STORE_KEY = "kestruneAppKey";
  const OFFER_KEY = "kestruneAppOffer";
  // The app and the extension read the same clock: a signature older than this is not the app's now.
  const WINDOW_MS = 300000;
  const ECDSA = { name: "ECDSA", namedCurve: "P-256" };
  const KID_RE = /^[0-9a-f]{16}$/;

  const utf8 = (text) => new TextEncoder().encode(text);

  // Strict base64, shared with the sealing; cookie-seal.js is loaded first.
  const fromB64 = (text) => root.KestruneCookieSeal.fromB64(text);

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

  function signedText(action, kid, issuedMs, config) {
    return utf8([SIGN_LABEL, action, kid, String(issuedMs), config].join("|"));
  }

  // deps: { app: the paired app's key or null, now() }. verify(action, payload) answers
  // {ok: true, config} or {ok: false, reason}: "app_unpaired", "app_key" (another app signed),
  // "signature", "signature_stale", "replay" or "machines" (a text that is no JSON).
  function createVerifier(deps) {
    let app = deps.app || null;
    const now = deps.now || (() => Date.now());
    // Every payload the app signs is newer than the one before.
    let lastIssued = 0;

    async function verify(action, payload) {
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
      let good = false;
      try {
        good = await root.crypto.subtle.verify({ name: "ECDSA", hash: "SHA-256" }, app.key, sig,
                                               signedText(action, p.app_kid, p.issued_ms, p.config));
      } catch (_) {
        good = false;
      }
      if (!good) return { ok: false, reason: "signature" };
      if (p.issued_ms <= lastIssued) return { ok: false, reason: "replay" };
      lastIssued = p.issued_ms;
      try {
        return { ok: true, config: JSON.parse(p.config) };
      } catch (_) {
        return { ok: false, reason: "machines" };
      }
    }

    return Object.freeze({
      verify,
      paired: () => app,
      // Another app's signatures, old or new, say nothing about this one's.
      setApp(next) {
        app = next || null;
        lastIssued = 0;
      },
    });
  }

  root.KestruneCookiePair = Object.freeze({
    SIGN_LABEL,
    STORE_KEY,
    OFFER_KEY,
    WINDOW_MS,
    describe,
    load,
    save,
    signedText,
    createVerifier,
  });
})(globalThis);

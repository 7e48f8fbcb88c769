// Kestrune — the extension's service worker. It holds the Chrome interfaces and does the work the
// bridge forwards through the offscreen document: page actions, the guard of agent tabs, the
// panel's stream and the sealed cookie copies. Chrome may stop and restart it at any time, so its
// state lives in storage and every top-level step is guarded.
"use strict";

const VERSION = chrome.runtime.getManifest().version;
const OFFSCREEN_URL = chrome.runtime.getURL("offscreen.html");
const PAIR_URL = chrome.runtime.getURL("pair.html");
const OWN_ORIGIN = chrome.runtime.getURL("");
const KEEPALIVE = "kestrune-offscreen-keepalive";
const TRACKED_KEY = "kestruneTracked";
const CLOSE_TAB_MS = 2000;

for (const script of ["nav-guard.js", "frame-fallback.js", "cookie-seal.js", "cookie-sync.js", "cookie-pair.js"]) {
  try {
    importScripts(script);
  } catch (e) {
    console.error("[kestrune-ext] script non chargé :", script, e && e.message);
  }
}

const NG = self.KestruneNavGuard;
const FF = self.KestruneFrameFallback;

function log(level, text, fields) {
  const out = console[level] || console.log;
  if (fields === undefined) out(text);
  else out(text, JSON.stringify(fields));
}

const withLimit = (p, ms) => NG.withLimit(p, ms);
const errText = (e) => (e && e.message) || String(e);
const errName = (e) => (e && e.name && e.name !== "Error" ? e.name : errText(e));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// --- the DevTools link -------------------------------------------------------------------------

const attached = new Set();

async function attach(tabId) {
  if (attached.has(tabId)) return;
  try {
    await chrome.debugger.attach({ tabId }, "1.3");
  } catch (e) {
    if (!/already attached/i.test(errText(e))) throw e;
  }
  attached.add(tabId);
}

async function cdp(target, method, params) {
  const r = await chrome.debugger.sendCommand(target, method, params || {});
  return r || {};
}

// --- the offscreen document --------------------------------------------------------------------

async function ensureOffscreen() {
  try {
    const has = chrome.offscreen.hasDocument
      ? await chrome.offscreen.hasDocument()
      : (await chrome.runtime.getContexts({ contextTypes: ["OFFSCREEN_DOCUMENT"] })).length > 0;
    if (has) return;
    log("info", "[kestrune-ext] document offscreen absent — recréation");
    await chrome.offscreen.createDocument({
      url: "offscreen.html",
      reasons: ["WORKERS"],
      justification: "Maintain a persistent WebSocket to the local Kestrune bridge.",
    });
    log("info", "[kestrune-ext] document offscreen recréé");
  } catch (e) {
    if (/only a single offscreen/i.test(errText(e))) return;
    log("error", "[kestrune-ext] ensureOffscreen a échoué :", errText(e));
  }
}

try {
  if (chrome.alarms) {
    chrome.alarms.create(KEEPALIVE, { periodInMinutes: 0.5 });
  } else {
    log("warn", "[kestrune-ext] chrome.alarms indisponible — keepalive désactivé");
  }
} catch (e) {
  log("error", "[kestrune-ext] pose de l’alarme keepalive a échoué :", errText(e));
}

// --- events to the bridge ----------------------------------------------------------------------

const emitFailed = new Set();
function emit(event, payload) {
  chrome.runtime.sendMessage({ emit: true, event, payload }).then(
    () => emitFailed.delete(event),
    (e) => {
      if (emitFailed.has(event)) return;
      emitFailed.add(event);
      log("warn", "[kestrune-ext] événement non transmis au document offscreen", { event, message: errText(e) });
    },
  );
}

// --- tracked tabs ------------------------------------------------------------------------------

const tracked = new Set();
const session = chrome.storage && chrome.storage.session;
const trackedRestored = (async () => {
  if (!session) {
    log("warn", "[Kestrune][ext] storage.session indisponible");
    return;
  }
  try {
    const got = await session.get(TRACKED_KEY);
    for (const id of got[TRACKED_KEY] || []) tracked.add(id);
    log("info", "[kestrune-ext] onglets suivis restaurés", [...tracked]);
  } catch (e) {
    log("warn", "[kestrune-ext] restauration des onglets suivis impossible", errText(e));
  }
})();

async function saveTracked() {
  if (!session) return;
  try {
    await session.set({ [TRACKED_KEY]: [...tracked] });
  } catch (e) {
    log("warn", "[kestrune-ext] sauvegarde des onglets suivis impossible", errText(e));
  }
}

async function track(tabId) {
  await trackedRestored;
  if (tracked.has(tabId)) return;
  tracked.add(tabId);
  await saveTracked();
}

// --- the agent group ---------------------------------------------------------------------------

const groupTitle = NG.groupTitler(chrome.storage.local);

async function markAgentTab(tabId) {
  const title = await groupTitle();
  const tab = await chrome.tabs.get(tabId);
  const groups = (await chrome.tabGroups.query({ windowId: tab.windowId })).filter((g) => g.title === title);
  if (groups.length) {
    await chrome.tabs.group({ groupId: groups[0].id, tabIds: tabId });
    return;
  }
  const groupId = await chrome.tabs.group({ tabIds: tabId, createProperties: { windowId: tab.windowId } });
  await chrome.tabGroups.update(groupId, { title, color: "grey" });
  log("info", "[kestrune-ext][nav] groupe d’agents créé", { windowId: tab.windowId });
}

async function listAgentTabs() {
  const title = await groupTitle();
  const groups = await chrome.tabGroups.query({});
  const mine = groups.filter((g) => g.title === title);
  const foreignGroups = groups.filter((g) => g.title !== title && (g.title || "").startsWith(NG.GROUP_PREFIX + " ")).length;
  const tabs = [];
  for (const g of mine) for (const t of await chrome.tabs.query({ groupId: g.id })) tabs.push(t.id);
  return { tabs, foreignGroups };
}

async function isAgentGroup(groupId) {
  if (groupId === undefined || groupId < 0) return false;
  try {
    const g = await chrome.tabGroups.get(groupId);
    return g.title === (await groupTitle());
  } catch (_) {
    return false;
  }
}

// Ownership proven by the registry: DevTools closes it past a beforeunload prompt.
async function closeAgentTab(tabId) {
  try {
    const targets = await chrome.debugger.getTargets();
    const t = targets.find((x) => x.tabId === tabId && x.type === "page");
    if (!t) throw new Error("no_target");
    await withLimit(attach(tabId), CLOSE_TAB_MS / 2);
    await withLimit(cdp({ tabId }, "Target.closeTarget", { targetId: t.id }), CLOSE_TAB_MS / 2);
  } catch (e) {
    log("warn", "[kestrune-ext][nav] fermeture CDP impossible — repli", { tabId, erreur: errName(e) });
    await chrome.tabs.remove(tabId);
  }
}

const guard = NG.createNavGuard({
  send: (target, method, params) => cdp(target, method, params),
  attach,
  resetTab: (tabId) => chrome.tabs.update(tabId, { url: "about:blank" }),
  removeTab: (tabId) => chrome.tabs.remove(tabId),
  closeAgentTab,
  markAgentTab,
  listAgentTabs,
  tabExists: async (tabId) => {
    try {
      await chrome.tabs.get(tabId);
      return true;
    } catch (_) {
      return false;
    }
  },
  getTargets: () => chrome.debugger.getTargets(),
  session: chrome.storage.session,
  local: chrome.storage.local,
  log,
});

// --- the capture fallback ----------------------------------------------------------------------

let fallback = null;
try {
  fallback = FF.createFrameFallback({
    capture: captureTab,
    emit,
    now: () => Date.now(),
    setTimer: (fn, ms) => setTimeout(fn, ms),
    clearTimer: (h) => clearTimeout(h),
    log: { info: (...a) => console.info(...a), warn: (...a) => console.warn(...a), error: (...a) => console.error(...a) },
  });
} catch (e) {
  log("error", "[kestrune-ext] repli de capture indisponible :", errText(e));
}

async function captureTab(tabId, size, memo, quality) {
  const target = { tabId };
  const [metrics, ratio] = await Promise.all([
    cdp(target, "Page.getLayoutMetrics"),
    cdp(target, "Runtime.evaluate", { expression: "window.devicePixelRatio", returnByValue: true })
      .then((r) => (r.result && r.result.value) || 0, () => 0),
  ]);
  if (ratio > 0) memo.ratio = ratio;
  const plan = FF.capturePlan(metrics, memo.ratio || 1, size, Date.now(), typeof quality === "number" ? quality : 85);
  if (!plan) throw new Error("mise en page sans taille (Page.getLayoutMetrics)");
  const shot = await cdp(target, "Page.captureScreenshot", plan.params);
  return { data: shot.data, metadata: plan.metadata };
}

const ackFailed = new Set();

// --- the cookie copy ---------------------------------------------------------------------------

let cookieSync = null;
let signer = null;
let appVerifier = null;
const cookieReady = (async () => {
  try {
    if (!chrome.cookies) throw new Error("chrome.cookies indisponible (permission « cookies » absente ?)");
    const CS = self.KestruneCookieSync;
    try {
      chrome.cookies.onChanged.addListener((change) => {
        if (cookieSync) cookieSync.onCookieChanged(change);
      });
      chrome.alarms.create(CS.ALARM, { periodInMinutes: CS.PERIOD_MS / 60000 });
    } catch (e) {
      log("warn", "[kestrune-ext][cookies] alarme ou écoute non posée", errText(e));
    }
    await chrome.storage.local.setAccessLevel({ accessLevel: "TRUSTED_CONTEXTS" });
    const file = async (name) => {
      const r = await fetch(chrome.runtime.getURL(name));
      if (!r.ok) throw new Error(`${name} illisible (${r.status})`);
      return r.text();
    };
    const policy = CS.makePolicy(await file("psl.txt"), await file("blocked-sites.json"));
    signer = await self.KestruneCookieSeal.loadOrCreateSigner({
      indexedDB: self.indexedDB,
      storageLocal: chrome.storage.local,
      log: { info: (t, f) => log("info", t, f) },
    });
    const sync = CS.createCookieSync({
      policy,
      getCookies: (query) => chrome.cookies.getAll(query),
      seal: (kid, site, issued, cookies, pub) => self.KestruneCookieSeal.sealSnapshot(kid, site, issued, cookies, pub, signer),
      emit,
      store: (form) => chrome.storage.local.set({ [CS.STORE_KEY]: form }),
      log: { info: (t, f) => log("info", t, f), warn: (t, f) => log("warn", t, f) },
    });
    const app = await self.KestruneCookiePair.load(chrome.storage.local);
    const MARK = self.KestruneCookiePair.MARK_KEY;
    appVerifier = self.KestruneCookiePair.createVerifier({
      app,
      marks: {
        load: async () => (await chrome.storage.local.get(MARK))[MARK] || null,
        save: (mark) => chrome.storage.local.set({ [MARK]: mark }),
      },
    });
    const stored = await chrome.storage.local.get(CS.STORE_KEY);
    // Without a paired app (an older release kept none), what was configured may have come from
    // anyone on the bridge: nothing is copied until the owner pairs the app.
    if (stored[CS.STORE_KEY]) await sync.restore(app ? stored[CS.STORE_KEY] : { seen: stored[CS.STORE_KEY].seen, machines: [] });
    cookieSync = sync;
    log("info", "[kestrune-ext][cookies] copie prête", {
      sites: sync.sites(),
      sid: signer.sid,
      reglesPsl: policy.rules,
      app: app ? app.fingerprint : null,
    });
    return true;
  } catch (e) {
    log("error", "[kestrune-ext][cookies] copie des cookies indisponible :", errText(e));
    return false;
  }
})();

async function cookieAction(action) {
  if (!(await cookieReady)) return { error: "cookies_unavailable" };
  return null;
}

// --- pairing with the app ----------------------------------------------------------------------

const CP = self.KestruneCookiePair;

// What the app signed, or the refusal answered in its place.
async function signedBy(action, payload, work) {
  const checked = await appVerifier.verify(action, payload);
  if (checked.ok) return work(checked.config);
  const unpaired = checked.reason === "app_unpaired" || checked.reason === "app_key";
  log("warn", unpaired ? "[kestrune-ext][cookies] ordre refusé : app non appairée — appaire-la depuis l'app Kestrune Agent"
                       : "[kestrune-ext][cookies] ordre refusé : signature de l'app invalide", { action, erreur: checked.reason });
  return { ok: false, sites: cookieSync.sites(), reason: checked.reason };
}

async function readOffer() {
  try {
    const got = await chrome.storage.session.get(CP.OFFER_KEY);
    return got[CP.OFFER_KEY] || null;
  } catch (_) {
    return null;
  }
}

// The app's key as the bridge brought it: shown to the owner, who alone can make it the paired one.
async function offerAppKey(p) {
  let app;
  try {
    app = await CP.describe(p && p.app_pub);
  } catch (_) {
    return { ok: false, reason: "app_pub" };
  }
  const paired = appVerifier.paired();
  if (paired && paired.pub === app.pub) return { ok: true, paired: true, fingerprint: app.fingerprint };
  const before = await readOffer();
  let tabId = before && typeof before.tab === "number" ? before.tab : null;
  if (tabId !== null) {
    try {
      const tab = await chrome.tabs.get(tabId);
      if (!(tab.url || tab.pendingUrl || "").startsWith(PAIR_URL)) tabId = null;
    } catch (_) {
      tabId = null;
    }
  }
  if (tabId === null) tabId = (await chrome.tabs.create({ url: PAIR_URL, active: true })).id;
  await chrome.storage.session.set({ [CP.OFFER_KEY]: { pub: app.pub, kid: app.kid, fingerprint: app.fingerprint, tab: tabId } });
  log("warn", "[kestrune-ext][cookies] appairage proposé — à confirmer par le propriétaire", { empreinte: app.fingerprint });
  return { ok: false, reason: "confirm_in_chrome", fingerprint: app.fingerprint };
}

// From the pairing page that the offer opened, and from nowhere else.
function fromPairPage(sender, offer) {
  return sender.id === chrome.runtime.id && !!sender.tab && typeof sender.url === "string" &&
    sender.url.split(/[?#]/)[0] === PAIR_URL && !!offer && sender.tab.id === offer.tab && !attached.has(sender.tab.id);
}

async function onPairing(msg, sender) {
  if (!(await cookieReady)) return { error: "cookies_unavailable" };
  const offer = await readOffer();
  const paired = appVerifier.paired();
  if (msg.pairing === "show") {
    return { paired: paired ? paired.fingerprint : null, offer: offer ? { kid: offer.kid, fingerprint: offer.fingerprint } : null };
  }
  if (!fromPairPage(sender, offer) || msg.kid !== offer.kid) {
    log("warn", "[kestrune-ext][cookies] réponse d'appairage refusée : hors page d'appairage", { onglet: !!sender.tab });
    return { error: "forbidden_sender" };
  }
  await chrome.storage.session.remove(CP.OFFER_KEY);
  if (msg.pairing !== "confirm") {
    log("warn", "[kestrune-ext][cookies] appairage refusé par le propriétaire", { empreinte: offer.fingerprint });
    return { ok: true, paired: paired ? paired.fingerprint : null };
  }
  if (paired && paired.pub === offer.pub) return { ok: true, paired: paired.fingerprint };
  const app = await CP.describe(offer.pub);
  // What another app configured is not this one's: the copy stops until it configures it anew.
  const cleared = await cookieSync.reset();
  if (!cleared.ok) return { error: "storage_failed" };
  await CP.save(chrome.storage.local, app, Date.now());
  appVerifier.setApp(app);
  log("warn", "[kestrune-ext][cookies] app appairée par le propriétaire", { empreinte: app.fingerprint });
  // The link in place was not proved with this key: it starts again.
  chrome.runtime.sendMessage({ relink: true }).catch((e) => log("warn", "[kestrune-ext] lien non refait", errText(e)));
  return { ok: true, paired: app.fingerprint };
}

// The bridge's answer to the nonce the offscreen document opened its link with: it must hold the
// paired app's key before the extension signs the link back and takes its orders.
async function answerLink(msg) {
  if (!(await cookieReady)) return { ok: false, reason: "cookies_unavailable" };
  const r = await CP.answerBridge(appVerifier.paired(), signer, msg.nonce, msg.proof);
  if (r.ok) log("info", "[kestrune-ext] pont prouvé par la clé de l'app appairée", { sid: r.sid });
  else log("warn", "[kestrune-ext] pont refusé : il ne prouve pas la clé de l'app appairée", { erreur: r.reason });
  return r;
}

// --- hello and link changes --------------------------------------------------------------------

let linkGeneration = 0;

async function hello() {
  const ready = await cookieReady;
  const payload = { version: VERSION, caps: ready ? ["cookies"] : [] };
  if (ready && signer) {
    payload.sign_pub = signer.pubB64;
    payload.sid = signer.sid;
  }
  emit("hello", payload);
  log("info", "[kestrune-ext] présentée au pont", { version: VERSION, caps: payload.caps, sid: payload.sid || null });
}

function onLink(msg) {
  linkGeneration++;
  const open = msg.link === "open";
  if (open) hello();
  const at = open ? (typeof msg.at === "number" ? msg.at : Date.now()) : Date.now();
  const stopped = fallback ? fallback.stopStartedBefore(at, "lien avec le pont " + (open ? "refait" : "perdu")) : 0;
  log("info", "[kestrune-ext] lien avec le pont", { etat: msg.link, replisArretes: stopped });
}

// --- tab resolution ----------------------------------------------------------------------------

function tabIdOf(payload) {
  const v = payload && payload.tabId;
  if (typeof v === "number" && Number.isFinite(v)) return v;
  if (typeof v === "string" && /^[0-9]+$/.test(v)) return Number(v);
  return null;
}

// The extension's own pages (the pairing page above all) are out of reach of every page action:
// an order from the bridge must never click "Appairer".
const ownPage = (tab) => [tab.url, tab.pendingUrl].some((u) => typeof u === "string" && u.startsWith(OWN_ORIGIN));

async function resolveTab(payload) {
  const id = tabIdOf(payload);
  if (id !== null) {
    try {
      const tab = await chrome.tabs.get(id);
      if (ownPage(tab)) return null;
      await track(id);
      return tab;
    } catch (_) {
      return null;
    }
  }
  const [tab] = await chrome.tabs.query({ active: true, lastFocusedWindow: true });
  return tab && !ownPage(tab) ? tab : null;
}

// --- in-page functions: fixed code, values passed as one JSON argument list ---------------------

function clickSelectorInPage(selector, nth) {
  const all = document.querySelectorAll(selector);
  const el = all[nth || 0];
  if (!el) return { ok: false, error: "not_found", matches: all.length };
  const hit = el.closest("button, a, [role=button], [role=link]") || el;
  hit.scrollIntoView({ block: "center", inline: "center" });
  hit.click();
  return { ok: true, matches: all.length, tag: hit.localName, text: Array.from(hit.innerText || "").slice(0, 80).join("") };
}

function clickTextInPage(wanted, strict) {
  const norm = (t) => String(t || "").trim().replace(/\s+/g, " ").toLowerCase();
  const want = norm(wanted);
  if (!want) return { ok: false, error: "text_not_found", matches: 0 };
  const sel = "button, a, [role=button], [role=link], [type=button], [type=submit]";
  const cands = Array.from(document.querySelectorAll(sel)).filter((el) => {
    const r = el.getBoundingClientRect();
    return r.width > 0 && r.height > 0;
  });
  const label = (el) => norm(el.innerText) || norm(el.textContent) || norm(el.value);
  let el;
  if (strict) {
    const hits = cands.filter((c) => label(c) === want);
    if (hits.length !== 1) {
      const error = hits.length ? "text_ambiguous" : "text_not_found";
      console.info("[kestrune-ext][click_text] refusé (correspondance stricte) : %s, %d correspondance(s)", error, hits.length);
      return { ok: false, error, matches: hits.length };
    }
    el = hits[0];
  } else {
    el = cands.find((c) => label(c) === want) || cands.find((c) => label(c).includes(want));
    if (!el) return { ok: false, error: "text_not_found", candidates: cands.length };
  }
  el.scrollIntoView({ block: "center", inline: "center" });
  el.click();
  return { ok: true, tag: el.localName, text: Array.from(el.innerText || "").slice(0, 80).join("") };
}

function fillInPage(selector, text) {
  const el = document.querySelector(selector);
  if (!el) return { ok: false, error: "not_found" };
  el.focus();
  if (el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement) {
    const proto = el instanceof HTMLInputElement ? HTMLInputElement.prototype : HTMLTextAreaElement.prototype;
    Object.getOwnPropertyDescriptor(proto, "value").set.call(el, text);
    el.dispatchEvent(new Event("input", { bubbles: true }));
    el.dispatchEvent(new Event("change", { bubbles: true }));
    return { ok: true };
  }
  if (el.isContentEditable) {
    el.textContent = text;
    el.dispatchEvent(new Event("input", { bubbles: true }));
    return { ok: true };
  }
  return { ok: false, error: "not_editable" };
}

function rectInPage(selector, nth) {
  const all = document.querySelectorAll(selector);
  const el = all[nth || 0];
  if (!el) return { ok: false, error: "not_found", matches: all.length };
  const r = el.getBoundingClientRect();
  const R = Math.round;
  return {
    ok: true, matches: all.length, devicePixelRatio: window.devicePixelRatio,
    rect: { x: R(r.x), y: R(r.y), width: R(r.width), height: R(r.height), centerX: R(r.x + r.width / 2), centerY: R(r.y + r.height / 2) },
  };
}

function queryInPage(selector, all) {
  const found = all ? Array.from(document.querySelectorAll(selector)) : [document.querySelector(selector)].filter(Boolean);
  if (!found.length) return { ok: false, error: "not_found" };
  return {
    ok: true,
    results: found.slice(0, 50).map((el) => ({
      tag: el.localName,
      text: Array.from(el.innerText || "").slice(0, 500).join(""),
      href: el.getAttribute("href"),
      value: "value" in el ? el.value : null,
    })),
  };
}

async function inPage(tabId, fn, args) {
  await attach(tabId);
  const r = await cdp({ tabId }, "Runtime.evaluate", {
    expression: `(${fn.toString()}).apply(null, ${JSON.stringify(args)})`,
    returnByValue: true,
    awaitPromise: true,
  });
  if (r.exceptionDetails) {
    const d = r.exceptionDetails;
    throw new Error((d.exception && d.exception.description) || d.text || "eval exception");
  }
  return r.result ? r.result.value : undefined;
}

async function pageAction(tabId, fn, args) {
  try {
    return await inPage(tabId, fn, args);
  } catch (e) {
    return { error: "cdp_failed: " + errText(e) };
  }
}

// --- page actions ------------------------------------------------------------------------------

const KEYS = {
  Enter: 13, Tab: 9, Backspace: 8, Escape: 27, Delete: 46, ArrowUp: 38, ArrowDown: 40, ArrowLeft: 37, ArrowRight: 39,
};
const MODS = { alt: 1, ctrl: 2, cmd: 4, meta: 4, shift: 8 };

async function withTab(payload, work) {
  const tab = await resolveTab(payload);
  if (!tab) return { error: "no_tab" };
  try {
    await attach(tab.id);
    return await work(tab, { tabId: tab.id });
  } catch (e) {
    return { error: "cdp_failed: " + errText(e) };
  }
}

const actions = {
  async tabs() {
    const all = await chrome.tabs.query({});
    return {
      tabs: all.filter((t) => /^https?:\/\//.test(t.url || "")).map((t) => ({
        id: t.id, windowId: t.windowId, url: NG.stripUrl(t.url), title: t.title || "", active: !!t.active,
      })),
      ids: all.map((t) => t.id),
    };
  },

  async close_tab(p) {
    const id = Number(p && p.tabId);
    if (!Number.isFinite(id)) return { error: "bad_tab_id" };
    try {
      await withLimit(guard.has(id) ? closeAgentTab(id) : chrome.tabs.remove(id), CLOSE_TAB_MS);
      return { ok: true, closed: id };
    } catch (e) {
      log("warn", "[kestrune-ext][nav] onglet non fermé", { tabId: id, erreur: errName(e) });
      return { error: "close_failed: " + errText(e) };
    }
  },

  screenshot: (p) => withTab(p, async (tab, t) => {
    const jpeg = p.format === "jpeg";
    let q = Math.round(Number(p.quality));
    if (!q) q = 70;
    q = Math.min(100, Math.max(1, q));
    const before = (await chrome.tabs.get(tab.id)).url;
    const shot = await cdp(t, "Page.captureScreenshot", jpeg ? { format: "jpeg", quality: q } : { format: "png" });
    const after = (await chrome.tabs.get(tab.id)).url;
    if (before !== after) return { error: "moved" };
    return { base64: shot.data, mimeType: jpeg ? "image/jpeg" : "image/png", url: NG.stripUrl(after) };
  }),

  click: (p) => withTab(p, async (tab, t) => {
    const x = Number(p.x), y = Number(p.y);
    const button = p.button === "right" ? "right" : "left";
    const buttons = button === "right" ? 2 : 1;
    const clickCount = p.double ? 2 : 1;
    await cdp(t, "Input.dispatchMouseEvent", { type: "mouseMoved", x, y });
    await cdp(t, "Input.dispatchMouseEvent", { type: "mousePressed", x, y, button, buttons, clickCount });
    await cdp(t, "Input.dispatchMouseEvent", { type: "mouseReleased", x, y, button, buttons, clickCount });
    return { ok: true };
  }),

  type: (p) => withTab(p, async (tab, t) => {
    await cdp(t, "Input.insertText", { text: typeof p.text === "string" ? p.text : "" });
    return { ok: true };
  }),

  key: (p) => withTab(p, async (tab, t) => {
    const parts = String(p.key || "").split("+");
    const name = parts.pop();
    let modifiers = 0;
    for (const m of parts) modifiers |= MODS[m.toLowerCase()] || 0;
    if (KEYS[name]) {
      const code = KEYS[name];
      const base = { key: name, code: name, windowsVirtualKeyCode: code, nativeVirtualKeyCode: code, modifiers };
      await cdp(t, "Input.dispatchKeyEvent", { type: "keyDown", ...base });
      await cdp(t, "Input.dispatchKeyEvent", { type: "keyUp", ...base });
      return { ok: true };
    }
    if ([...name].length === 1) {
      const down = { type: "keyDown", key: name, modifiers };
      if (!modifiers) down.text = name;
      await cdp(t, "Input.dispatchKeyEvent", down);
      await cdp(t, "Input.dispatchKeyEvent", { type: "keyUp", key: name, modifiers });
      return { ok: true };
    }
    return { ok: false, error: "unsupported_key: " + name };
  }),

  async navigate(p) {
    const tab = await resolveTab(p);
    if (!tab) return { error: "no_tab" };
    const url = typeof p.url === "string" ? p.url : "";
    try {
      await attach(tab.id);
      await cdp({ tabId: tab.id }, "Page.navigate", { url });
    } catch (_) {
      try {
        await chrome.tabs.update(tab.id, { url });
      } catch (e) {
        return { error: "nav_failed: " + errText(e) };
      }
    }
    return { ok: true, url: p.url };
  },

  eval: (p) => withTab(p, async (tab, t) => {
    const r = await cdp(t, "Runtime.evaluate", { expression: String(p.code || ""), returnByValue: true, awaitPromise: true });
    if (r.exceptionDetails) {
      const d = r.exceptionDetails;
      return { ok: false, error: (d.exception && d.exception.description) || d.text || "eval exception" };
    }
    return { ok: true, value: r.result ? r.result.value : undefined };
  }),

  async click_selector(p) {
    const tab = await resolveTab(p);
    return tab ? pageAction(tab.id, clickSelectorInPage, [p.selector, p.nth || 0]) : { error: "no_tab" };
  },
  async click_text(p) {
    const tab = await resolveTab(p);
    const strict = typeof p.session === "string" && p.session.startsWith("dudove:");
    return tab ? pageAction(tab.id, clickTextInPage, [p.text, strict]) : { error: "no_tab" };
  },
  async fill(p) {
    const tab = await resolveTab(p);
    return tab ? pageAction(tab.id, fillInPage, [p.selector, typeof p.text === "string" ? p.text : ""]) : { error: "no_tab" };
  },
  async field_info(p) {
    const tab = await resolveTab(p);
    return tab ? pageAction(tab.id, NG.fieldInfoInPage, [p.selector == null ? null : p.selector]) : { error: "no_tab" };
  },
  async get_rect(p) {
    const tab = await resolveTab(p);
    return tab ? pageAction(tab.id, rectInPage, [p.selector, p.nth || 0]) : { error: "no_tab" };
  },
  async query(p) {
    const tab = await resolveTab(p);
    return tab ? pageAction(tab.id, queryInPage, [p.selector, !!p.all]) : { error: "no_tab" };
  },

  async open(p) {
    if (Array.isArray(p.guard_sites)) return guardedOpen(p);
    const tab = await chrome.tabs.create({ url: typeof p.url === "string" && p.url ? p.url : "about:blank", active: false });
    await track(tab.id);
    return { id: tab.id, url: tab.pendingUrl || tab.url || p.url, title: tab.title || "" };
  },

  async nav_guard(p) {
    const tab = await resolveTab(p);
    if (!tab) return { error: "no_tab" };
    try {
      await guard.install(tab.id, p.sites, false);
      return { ok: true };
    } catch (e) {
      return { error: "cdp_failed: " + errText(e) };
    }
  },

  input: (p) => withTab(p, async (tab, t) => {
    await track(tab.id);
    switch (p.kind) {
      case "mouse":
        await cdp(t, "Input.dispatchMouseEvent", {
          type: p.type, x: p.x, y: p.y, button: p.button || "left",
          buttons: p.type === "mouseReleased" ? 0 : 1, clickCount: p.clickCount || 1,
        });
        return { ok: true };
      case "wheel":
        await cdp(t, "Input.dispatchMouseEvent", { type: "mouseWheel", x: p.x, y: p.y, deltaX: p.deltaX || 0, deltaY: p.deltaY || 0 });
        return { ok: true };
      case "key": {
        const ev = { type: p.type, key: p.key, code: p.code, text: p.text, modifiers: p.modifiers || 0 };
        if (p.windowsVirtualKeyCode !== undefined) ev.windowsVirtualKeyCode = ev.nativeVirtualKeyCode = p.windowsVirtualKeyCode;
        await cdp(t, "Input.dispatchKeyEvent", ev);
        return { ok: true };
      }
      case "text":
        await cdp(t, "Input.insertText", { text: p.text || "" });
        return { ok: true };
      default:
        return { error: "bad_input: " + p.kind };
    }
  }),

  async screencast_start(p) {
    const named = tabIdOf(p);
    let order = named !== null && fallback ? fallback.claim(named) : undefined;
    const tab = await resolveTab(p);
    if (!tab) return { error: "no_tab" };
    if (order === undefined && fallback) order = fallback.claim(tab.id);
    const size = {
      maxWidth: Math.round(Number(p.maxWidth)) || 1280,
      maxHeight: Math.round(Number(p.maxHeight)) || 800,
    };
    try {
      await attach(tab.id);
      await track(tab.id);
      await cdp({ tabId: tab.id }, "Page.enable");
      await cdp({ tabId: tab.id }, "Page.startScreencast", { format: "jpeg", quality: 85, ...size, everyNthFrame: 1 });
      if (fallback) fallback.start(tab.id, size, order);
      return { ok: true };
    } catch (e) {
      if (fallback) fallback.abort(tab.id, order, "screencast_start raté : " + errText(e));
      return { error: "cdp_failed: " + errText(e) };
    }
  },

  async screencast_stop(p) {
    const named = tabIdOf(p);
    if (named !== null && fallback) fallback.stop(named, "screencast_stop");
    const tab = await resolveTab(p);
    if (!tab) return { ok: true };
    if (named === null && fallback) fallback.stop(tab.id, "screencast_stop");
    try {
      await cdp({ tabId: tab.id }, "Page.stopScreencast");
    } catch (e) {
      log("info", "[kestrune-ext] Page.stopScreencast", { tabId: tab.id, message: errText(e) });
    }
    return { ok: true };
  },

  async cookie_sync_config(p) {
    return (await cookieAction()) || signedBy("cookie_sync_config", p, (config) => cookieSync.config(config));
  },
  async cookie_sync_reset(p) {
    return (await cookieAction()) || signedBy("cookie_sync_reset", p, () => cookieSync.reset());
  },
  async cookie_sync_pair(p) {
    return (await cookieAction()) || offerAppKey(p);
  },
  async cookie_sync_state() {
    return (await cookieAction()) || cookieSync.state();
  },
  async cookie_sync_now() {
    return (await cookieAction()) || cookieSync.copyAll();
  },
};

// A guarded open: the tab exists on about:blank under its guard before its first address loads.
async function guardedOpen(p) {
  const url = typeof p.url === "string" && p.url ? p.url : "about:blank";
  const began = Date.now();
  const generation = linkGeneration;
  const tab = await chrome.tabs.create({ url: "about:blank", active: false });
  const fail = async () => ((await closeHere(tab.id)) ? { error: "guard_failed" } : { error: "guard_failed", id: tab.id });
  try {
    await withLimit(guard.install(tab.id, p.guard_sites, true), NG.OPEN_BUDGET_MS);
    await track(tab.id);
  } catch (e) {
    log("warn", "[kestrune-ext][nav] onglet non gardé — fermé", { tabId: tab.id, erreur: errName(e) });
    return fail();
  }
  const result = { id: tab.id, url, title: "", guarded: true, guard_level: 3 };
  try {
    await withLimit(cdp({ tabId: tab.id }, "Page.navigate", { url }), Math.max(0, NG.OPEN_BUDGET_MS - (Date.now() - began)));
  } catch (e) {
    if (e && e.name === "TimeoutError") {
      log("info", "[kestrune-ext][nav] onglet rendu, toujours en chargement", { tabId: tab.id });
      result.loading = true;
    } else {
      log("warn", "[kestrune-ext][nav] navigation impossible — onglet fermé", { tabId: tab.id, erreur: errName(e) });
      return fail();
    }
  }
  if (generation !== linkGeneration) {
    log("warn", "[kestrune-ext][nav] lien perdu pendant open — onglet fermé", { tabId: tab.id });
    return fail();
  }
  await guard.settled(tab.id);
  return result;
}

async function closeHere(tabId) {
  for (let essai = 1; essai <= 2; essai++) {
    try {
      await chrome.tabs.remove(tabId);
      return true;
    } catch (e) {
      log("warn", "[kestrune-ext][nav] onglet non refermé", { tabId, essai, erreur: errName(e) });
      if (essai === 1) await sleep(NG.CLOSE_RETRY_MS);
    }
  }
  return false;
}

const GESTURES = new Set(["click_text", "key", "click", "fill", "type"]);

async function contentAction(action, payload) {
  const tab = await resolveTab(payload);
  if (!tab) return { error: "no_tab" };
  try {
    const r = await chrome.tabs.sendMessage(tab.id, { action, payload });
    return r === undefined ? {} : r;
  } catch (e) {
    return { error: "content_unreachable: " + errText(e) };
  }
}

async function run(action, payload) {
  const handler = actions[action];
  return handler ? handler(payload) : contentAction(action, payload);
}

async function route(action, payload) {
  await guard.ready();
  const p = payload && typeof payload === "object" ? payload : {};
  const id = tabIdOf(p);
  if (id === null || action === "close_tab" || action === "tabs") return run(action, p);
  if (guard.inactive(id)) {
    const refusal = guard.refused(id);
    log("info", "[kestrune-ext][nav] ordre refusé : garde débranchée", { action, tabId: id, refused: refusal });
    return { error: refusal ? "document_refused: " + refusal : "no_tab" };
  }
  if (action === "read_page" && guard.refused(id)) {
    const r = await run(action, p);
    return r && r.error ? { error: "document_refused: " + guard.refused(id) } : r;
  }
  if (GESTURES.has(action) && guard.has(id)) {
    const r = await run(action, p);
    await sleep(NG.POPUP_SETTLE_MS);
    const n = guard.takePopups(id);
    if (n && r && typeof r === "object") r.popups_closed = n;
    return r;
  }
  return run(action, p);
}

// --- messages from the offscreen document ------------------------------------------------------

function fromOffscreen(sender) {
  return !sender.tab && sender.id === chrome.runtime.id && sender.url === OFFSCREEN_URL;
}

chrome.runtime.onMessage.addListener((msg, sender, sendResponse) => {
  if (!msg || typeof msg !== "object") return false;
  if (msg.link) {
    if (!fromOffscreen(sender)) {
      log("warn", "[kestrune-ext] état du lien refusé : expéditeur hors document offscreen", { onglet: !!sender.tab });
      return false;
    }
    onLink(msg);
    return false;
  }
  if (msg.relay) {
    if (!fromOffscreen(sender)) {
      log("warn", "[kestrune-ext] ordre relayé refusé : expéditeur hors document offscreen", { action: msg.action, onglet: !!sender.tab });
      sendResponse({ error: "forbidden_sender" });
      return false;
    }
    route(msg.action, msg.payload).then(
      (r) => sendResponse(r && typeof r === "object" ? r : {}),
      (e) => sendResponse({ error: errText(e) }),
    );
    return true;
  }
  if (msg.link_auth) {
    if (!fromOffscreen(sender)) {
      log("warn", "[kestrune-ext] preuve du lien refusée : expéditeur hors document offscreen", { onglet: !!sender.tab });
      sendResponse({ ok: false, reason: "forbidden_sender" });
      return false;
    }
    answerLink(msg).then(sendResponse, (e) => sendResponse({ ok: false, reason: errText(e) }));
    return true;
  }
  if (typeof msg.pairing === "string") {
    onPairing(msg, sender).then(sendResponse, (e) => sendResponse({ error: errText(e) }));
    return true;
  }
  return false;
});

// --- Chrome events -----------------------------------------------------------------------------

chrome.tabs.onCreated.addListener(async (tab) => {
  const address = tab.pendingUrl || tab.url || "";
  if (tab.openerTabId !== undefined && !address.startsWith("chrome://")) guard.onOpened(tab.id, tab.openerTabId);
  if (await isAgentGroup(tab.groupId)) {
    try {
      if (address.startsWith("chrome://")) {
        await chrome.tabs.ungroup(tab.id);
        log("info", "[kestrune-ext][nav] onglet étranger sorti du groupe d’agents", { tabId: tab.id });
      } else {
        await guard.onArrived(tab.id);
      }
    } catch (e) {
      log("warn", "[kestrune-ext][nav] onglet arrivé non contrôlé", { tabId: tab.id, erreur: errName(e) });
    }
  }
});

if (chrome.webNavigation) {
  chrome.webNavigation.onCreatedNavigationTarget.addListener((d) => guard.onOpened(d.tabId, d.sourceTabId));
}

chrome.tabs.onUpdated.addListener(async (tabId, change, tab) => {
  if (change.url) guard.onUrl(tabId, change.url);
  if (change.groupId !== undefined && (await isAgentGroup(change.groupId))) {
    await guard.ready();
    if (guard.foreign(tabId)) {
      try {
        await chrome.tabs.ungroup(tabId);
        log("info", "[kestrune-ext][nav] onglet étranger sorti du groupe d’agents", { tabId });
      } catch (e) {
        log("warn", "[kestrune-ext][nav] groupe non contrôlé", { tabId, erreur: errName(e) });
      }
    }
  }
  if (change.status === "complete" && fallback) fallback.rearm(tabId, "page chargée");
  if (change.url || change.title || change.status === "complete") {
    await trackedRestored;
    if (tracked.has(tabId)) emit("tab_update", { id: tabId, url: tab.url, title: tab.title });
  }
});

chrome.tabs.onRemoved.addListener(async (tabId) => {
  attached.delete(tabId);
  ackFailed.delete(tabId);
  guard.forget(tabId);
  if (fallback) fallback.stop(tabId, "onglet fermé");
  await trackedRestored;
  if (tracked.delete(tabId)) {
    await saveTracked();
    emit("tab_closed", { id: tabId });
  }
});

chrome.debugger.onDetach.addListener((source, reason) => {
  if (source.tabId === undefined) return;
  attached.delete(source.tabId);
  guard.onDetach(source.tabId, reason);
  if (fallback) fallback.stop(source.tabId, "debugger détaché : " + reason);
});

chrome.debugger.onEvent.addListener((source, method, params) => {
  const tabId = source.tabId;
  if (tabId === undefined) return;
  if (method === "Fetch.requestPaused") {
    guard.onPaused(tabId, params, source.sessionId);
  } else if (method === "Target.attachedToTarget" || method === "Runtime.bindingCalled") {
    guard.onCdp(tabId, source.sessionId, method, params);
  } else if (method === "Page.screencastFrame") {
    cdp(source, "Page.screencastFrameAck", { sessionId: params.sessionId }).then(
      () => ackFailed.delete(tabId),
      (e) => {
        if (ackFailed.has(tabId)) return;
        ackFailed.add(tabId);
        log("warn", "[kestrune-ext] Page.screencastFrameAck raté (journalisé une fois par onglet)", { tabId, message: errText(e) });
      },
    );
    if (!fallback || fallback.onScreencastFrame(tabId)) emit("frame", { id: tabId, data: params.data, metadata: params.metadata });
  }
});

if (chrome.alarms) {
  chrome.alarms.onAlarm.addListener(async (alarm) => {
    guard.retry();
    if (alarm.name === KEEPALIVE) ensureOffscreen();
    if (alarm.name === "kestrune-cookie-sync" && (await cookieReady)) cookieSync.copyAll();
  });
}

chrome.runtime.onInstalled.addListener(() => ensureOffscreen());
chrome.runtime.onStartup.addListener(() => ensureOffscreen());
ensureOffscreen();

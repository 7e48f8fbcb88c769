// Kestrune — the navigation guard of agent tabs: a tab opened for a daemon's agent shows no main
// page outside its sites, opens no window, and does not outlive the extension's control over it.
// Closed by default: a tab under "Fetch" without a known guard has every request refused, and a
// frame not proven to be a subframe counts as the main frame. Logs carry tab ids, hosts, counts,
// reasons and error names, never a path, a query or a page's text.
(function (root) {
  "use strict";

  const MAX_SITES = 200;
  const BODY_READ_MS = 30000;
  const BODY_MAX_BYTES = 64 * 1024 * 1024;
  const BODY_CHUNK_BYTES = 1024 * 1024;
  const BODIES_BUDGET_BYTES = 128 * 1024 * 1024;
  const POPUP_SETTLE_MS = 200;
  const OPEN_BUDGET_MS = 15000;
  const CLOSE_RETRY_MS = 300;
  const CLOSE_TAB_MS = 2000;
  const REDIRECTS = [301, 302, 303, 307, 308];
  const SANDBOX =
    "sandbox allow-scripts allow-same-origin allow-forms allow-modals allow-downloads allow-pointer-lock " +
    "allow-presentation allow-orientation-lock allow-top-navigation allow-storage-access-by-user-activation";
  const BINDING = "__kestrunePopup";
  const WORLD = "kestrune-guard";
  const GROUP_PREFIX = "Agents Kestrune";
  const KEYS = {
    guards: "kestruneNavGuards",
    started: "kestruneGuardStarted",
    locked: "kestruneLockedTabs",
    agents: "kestruneAgentTabs",
    token: "kestruneAgentGroupToken",
  };
  const TAG = "[kestrune-ext][nav]";
  const SITE_RE = /^[a-z0-9.-]{1,253}$/;

  function named(name, text) {
    const e = new Error(text || name);
    e.name = name;
    return e;
  }

  function withLimit(promise, ms) {
    let timer;
    const limit = new Promise((_, reject) => {
      timer = root.setTimeout(() => reject(named("TimeoutError", "délai dépassé")), Math.max(0, ms));
    });
    return Promise.race([Promise.resolve(promise), limit]).finally(() => root.clearTimeout(timer));
  }

  function hostOf(url) {
    try {
      const u = new URL(url);
      if (!u.hostname) return "<non web>";
      return u.hostname.slice(0, 253);
    } catch (_) {
      return "<non web>";
    }
  }

  function urlAllowed(url, sites) {
    if (url === "about:blank") return true;
    let u;
    try {
      u = new URL(url);
    } catch (_) {
      return false;
    }
    if (u.protocol !== "http:" && u.protocol !== "https:") return false;
    let host = u.hostname.toLowerCase();
    if (host.endsWith(".")) host = host.slice(0, -1);
    return (sites || []).some((s) => host === s || host.endsWith("." + s));
  }

  function cleanSites(sites) {
    if (!Array.isArray(sites) || sites.length > MAX_SITES) throw named("bad_sites");
    for (const s of sites) {
      if (typeof s !== "string" || !SITE_RE.test(s) || !s.includes(".")) throw named("bad_sites");
    }
    return [...new Set(sites)];
  }

  // Origin and path for web addresses, the scheme alone for the rest, empty when unreadable.
  function stripUrl(url) {
    try {
      const u = new URL(url);
      if (u.protocol === "http:" || u.protocol === "https:") return u.origin + u.pathname;
      return u.protocol;
    } catch (_) {
      return "";
    }
  }

  // Run in every document of an agent tab before its scripts. The page-world copy reports through
  // the binding it takes away from the page; the isolated copy only listens, out of the page's reach.
  function popupShield(isolated) {
    "use strict";
    const w = window;
    let report = () => {};
    if (!isolated) {
      const b = w.__kestrunePopup;
      try {
        delete w.__kestrunePopup;
      } catch (_) {
        // A non-configurable binding stays; the report still works.
      }
      if (typeof b === "function") report = () => { try { b("1"); } catch (_) { /* gone */ } };
    }
    const opens = (t) => {
      const v = String(t == null ? "" : t).trim().toLowerCase();
      return v !== "" && v !== "_self" && v !== "_parent" && v !== "_top";
    };
    const baseTarget = (doc) => {
      for (const b of doc.querySelectorAll("base")) if (b.hasAttribute("target")) return b.getAttribute("target");
      return "";
    };
    const linkOf = (el) => {
      for (let n = el; n; n = n.parentNode || n.host) {
        if (n.nodeType === 1 && (n.localName === "a" || n.localName === "area") && n.hasAttribute && n.hasAttribute("href")) return n;
      }
      return null;
    };
    const clickOpens = (ev, el) => {
      const link = el && linkOf(el);
      if (!link) return false;
      if (ev && (ev.ctrlKey || ev.metaKey || ev.shiftKey || ev.button === 1)) return true;
      const t = link.getAttribute("target");
      return opens(t != null ? t : baseTarget(link.ownerDocument || document));
    };
    const submitOpens = (form, submitter) => {
      const t = (submitter && submitter.getAttribute && submitter.getAttribute("formtarget")) || form.getAttribute("target");
      return opens(t != null && t !== "" ? t : baseTarget(form.ownerDocument || document));
    };
    const refuse = (ev) => {
      ev.preventDefault();
      ev.stopImmediatePropagation();
      report();
    };
    const onClick = (ev) => {
      const path = ev.composedPath ? ev.composedPath() : [];
      if (clickOpens(ev, path[0] || ev.target)) refuse(ev);
    };
    const onSubmit = (ev) => {
      if (ev.target && ev.target.localName === "form" && submitOpens(ev.target, ev.submitter)) refuse(ev);
    };
    const listen = (t) => {
      t.addEventListener("click", onClick, true);
      t.addEventListener("auxclick", onClick, true);
    };
    listen(w);
    w.addEventListener("submit", onSubmit, true);
    if (isolated) return;
    w.open = function () {
      report();
      return null;
    };
    const click = HTMLElement.prototype.click;
    HTMLElement.prototype.click = function () {
      if (clickOpens(null, this)) return report();
      return click.call(this);
    };
    const dispatch = EventTarget.prototype.dispatchEvent;
    EventTarget.prototype.dispatchEvent = function (ev) {
      if (ev && (ev.type === "click" || ev.type === "auxclick") && this.nodeType === 1 && clickOpens(ev, this)) {
        report();
        return false;
      }
      return dispatch.call(this, ev);
    };
    const docOpen = Document.prototype.open;
    Document.prototype.open = function (...args) {
      if (args.length >= 3) {
        report();
        return null;
      }
      return docOpen.apply(this, args);
    };
    const submit = HTMLFormElement.prototype.submit;
    HTMLFormElement.prototype.submit = function () {
      if (submitOpens(this, null)) return report();
      return submit.call(this);
    };
    const requestSubmit = HTMLFormElement.prototype.requestSubmit;
    if (requestSubmit) {
      HTMLFormElement.prototype.requestSubmit = function (submitter) {
        if (submitOpens(this, submitter)) return report();
        return requestSubmit.call(this, submitter);
      };
    }
    const attach = Element.prototype.attachShadow;
    Element.prototype.attachShadow = function (init) {
      const shadow = attach.call(this, init);
      listen(shadow);
      return shadow;
    };
  }

  // field_info inside the page: a label and whether the field is secret, never its value.
  function fieldInfoInPage(selector) {
    "use strict";
    const norm = (t) => String(t || "").trim().replace(/\s+/g, " ");
    let el = selector == null ? document.activeElement : document.querySelector(selector);
    if (!el || el === document.body || el === document.documentElement) return { ok: false, error: "not_found" };
    const region = el.closest && el.closest("[contenteditable]:not([contenteditable='false'])");
    if (region) el = region;
    const tag = el.localName;
    const type = String(el.getAttribute("type") || "").toLowerCase();
    const noText = ["button", "submit", "reset", "image", "checkbox", "radio", "file", "range", "color"];
    const editable = el.isContentEditable || tag === "textarea" || tag === "select" || (tag === "input" && !noText.includes(type));
    if (!editable) return { ok: false, error: "not_editable" };
    let label = norm(el.getAttribute("aria-label"));
    if (!label && el.labels && el.labels.length) {
      const copy = el.labels[0].cloneNode(true);
      for (const inner of copy.querySelectorAll("input, textarea, select, [contenteditable]")) inner.remove();
      label = norm(copy.textContent);
    }
    if (!label) label = norm(el.getAttribute("placeholder")) || norm(el.getAttribute("name")) || norm(el.id);
    if (!label) label = "champ sans nom";
    const auto = String(el.getAttribute("autocomplete") || "").toLowerCase();
    const secret = type === "password" || ["current-password", "new-password", "one-time-code", "cc-number", "cc-csc"].some((k) => auto.includes(k));
    return { ok: true, label: Array.from(label).slice(0, 80).join(""), secret };
  }

  function b64ToBytes(text) {
    const raw = root.atob(text);
    const out = new Uint8Array(raw.length);
    for (let i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i);
    return out;
  }

  function bytesToB64(bytes) {
    let out = "";
    for (let i = 0; i < bytes.length; i += 49152) {
      let s = "";
      const piece = bytes.subarray(i, i + 49152);
      for (let j = 0; j < piece.length; j += 0x8000) s += String.fromCharCode.apply(null, piece.subarray(j, j + 0x8000));
      out += root.btoa(s);
    }
    return out;
  }

  // deps: send(target, method, params), attach(tabId), resetTab(tabId), removeTab(tabId),
  // closeAgentTab(tabId), markAgentTab(tabId), listAgentTabs() → {tabs, foreignGroups},
  // tabExists(tabId), getTargets(), session, local (chrome.storage areas), log(level, text, fields)
  function createNavGuard(deps) {
    const guards = new Map(); // tabId → {sites, mainFrame, active, refusal, popups}
    let agents = {}; // targetId → {tabId, pending}
    let locked = new Set();
    let started = false;
    const opening = new Set();
    const heldBack = new Set();
    let sweepAsked = false;
    let inFlightBytes = 0;

    const log = (text, fields, level = "info") => deps.log(level, `${TAG} ${text}`, fields);
    const errName = (e) => (e && e.name && e.name !== "Error" ? e.name : (e && e.message) || String(e));
    const tabTarget = (tabId, sessionId) => (sessionId ? { tabId, sessionId } : { tabId });
    const send = (tabId, method, params, sessionId) => deps.send(tabTarget(tabId, sessionId), method, params || {});

    async function saveGuards() {
      const out = {};
      for (const [id, g] of guards) out[id] = g;
      try {
        await deps.session.set({ [KEYS.guards]: out });
      } catch (e) {
        log("gardes non enregistrées", { erreur: errName(e) }, "warn");
      }
    }
    async function saveAgents() {
      try {
        await deps.local.set({ [KEYS.agents]: agents });
      } catch (e) {
        log("registre des onglets non enregistré", { erreur: errName(e) }, "warn");
      }
    }
    async function saveLocked() {
      try {
        await deps.session.set({ [KEYS.locked]: [...locked] });
      } catch (e) {
        log("verrous non enregistrés", { erreur: errName(e) }, "warn");
      }
    }

    const restored = (async () => {
      try {
        const s = await deps.session.get([KEYS.guards, KEYS.started, KEYS.locked]);
        for (const [id, g] of Object.entries(s[KEYS.guards] || {})) guards.set(Number(id), g);
        started = s[KEYS.started] === true;
        locked = new Set((s[KEYS.locked] || []).map(Number));
      } catch (e) {
        log("gardes non relues", { erreur: errName(e) }, "warn");
      }
      try {
        const l = await deps.local.get(KEYS.agents);
        agents = l[KEYS.agents] || {};
      } catch (e) {
        log("registre des onglets non relu", { erreur: errName(e) }, "warn");
      }
    })();

    const registered = (tabId) => Object.values(agents).some((a) => a.tabId === tabId);
    function dropRegistry(tabId) {
      let changed = false;
      for (const [t, a] of Object.entries(agents)) {
        if (a.tabId === tabId) {
          delete agents[t];
          changed = true;
        }
      }
      return changed;
    }

    // --- shielding and installation -------------------------------------------------------------

    async function shield(tabId, sessionId) {
      await send(tabId, "Page.enable", {}, sessionId);
      await send(tabId, "Runtime.enable", {}, sessionId);
      await send(tabId, "Runtime.addBinding", { name: BINDING }, sessionId);
      const page = `(${popupShield.toString()})(false);`;
      const iso = `(${popupShield.toString()})(true);`;
      await send(tabId, "Page.addScriptToEvaluateOnNewDocument", { source: page, runImmediately: true }, sessionId);
      await send(tabId, "Page.addScriptToEvaluateOnNewDocument", { source: iso, worldName: WORLD, runImmediately: true }, sessionId);
      await send(tabId, "Target.setAutoAttach", { autoAttach: true, waitForDebuggerOnStart: true, flatten: true }, sessionId);
    }

    async function readMainFrame(tabId) {
      const tree = await send(tabId, "Page.getFrameTree");
      return tree && tree.frameTree && tree.frameTree.frame ? tree.frameTree.frame.id : null;
    }

    async function install(tabId, sites, pending) {
      const clean = cleanSites(sites);
      await ready();
      const had = guards.get(tabId);
      if (had) {
        had.sites = clean;
        await saveGuards();
        log("garde mise à jour", { tabId, sites: clean.length });
        return;
      }
      if (pending) opening.add(tabId);
      const targets = await deps.getTargets();
      const target = targets.find((t) => t.tabId === tabId && t.type === "page");
      if (!target) throw named("no_target");
      agents[target.id] = { tabId, pending: !!pending };
      await saveAgents();
      await deps.markAgentTab(tabId);
      await deps.attach(tabId);
      const mainFrame = await readMainFrame(tabId);
      await shield(tabId);
      await send(tabId, "Network.enable");
      await send(tabId, "Network.setBypassServiceWorker", { bypass: true });
      await send(tabId, "Fetch.enable", {
        patterns: [
          { urlPattern: "*", resourceType: "Document", requestStage: "Request" },
          { urlPattern: "*", resourceType: "Document", requestStage: "Response" },
        ],
      });
      guards.set(tabId, { sites: clean, mainFrame, active: true, refusal: null, popups: 0 });
      await saveGuards();
      log("garde posée", { tabId, sites: clean.length });
    }

    // --- paused requests and responses -----------------------------------------------------------

    async function isSubframe(tabId, g, frameId) {
      if (!frameId || frameId === g.mainFrame) return false;
      try {
        const tree = await send(tabId, "Page.getFrameTree");
        const top = tree.frameTree;
        g.mainFrame = top.frame.id;
        const walk = (node) => (node.childFrames || []).some((c) => c.frame.id === frameId || walk(c));
        return walk(top);
      } catch (e) {
        log("arbre des cadres illisible — refusé", { tabId, erreur: errName(e) }, "warn");
        return false;
      }
    }

    async function recordRefusal(tabId, g, reason) {
      g.refusal = reason;
      await saveGuards();
      log("document principal non affiché", { tabId, raison: reason });
    }

    async function onPaused(tabId, ev, sessionId) {
      await restored;
      if (ev.responseStatusCode !== undefined || ev.responseErrorReason !== undefined) {
        return onResponse(tabId, ev, sessionId);
      }
      const g = guards.get(tabId);
      let pass = false;
      try {
        if (g) {
          const sub = await isSubframe(tabId, g, ev.frameId);
          if (!sub && g.refusal) {
            g.refusal = null;
            await saveGuards();
          }
          pass = sub || urlAllowed(ev.request.url, g.sites);
        }
        if (pass) {
          await send(tabId, "Fetch.continueRequest", { requestId: ev.requestId }, sessionId);
        } else {
          log("navigation refusée avant chargement", { tabId, host: hostOf(ev.request && ev.request.url) });
          await send(tabId, "Fetch.failRequest", { requestId: ev.requestId, errorReason: "BlockedByClient" }, sessionId);
        }
      } catch (e) {
        log("requête en pause non réglée", { tabId, erreur: errName(e) }, "warn");
      }
    }

    function header(headers, name) {
      return (headers || []).filter((h) => h.name.toLowerCase() === name);
    }

    async function onResponse(tabId, ev, sessionId) {
      const g = guards.get(tabId);
      const status = ev.responseStatusCode;
      const headers = ev.responseHeaders || [];
      const cont = async (motif) => {
        log("réponse laissée sans bac à sable", { tabId, motif });
        await send(tabId, "Fetch.continueResponse", { requestId: ev.requestId }, sessionId)
          .catch(() => send(tabId, "Fetch.continueRequest", { requestId: ev.requestId }, sessionId));
      };
      try {
        if (status === undefined) return await cont("erreur réseau");
        if (status === 204 || status === 205) return await cont("réponse vide");
        if (REDIRECTS.includes(status)) {
          const loc = header(headers, "location");
          let ok = false;
          if (loc.length === 1 && loc[0].value.trim()) {
            try {
              new URL(loc[0].value, ev.request.url);
              ok = true;
            } catch (_) {
              ok = false;
            }
          }
          if (ok) return await cont("redirection");
        }
      } catch (e) {
        log("requête en pause non réglée", { tabId, erreur: errName(e) }, "warn");
        return;
      }
      const main = g ? !(await isSubframe(tabId, g, ev.frameId)) : true;
      const type = header(headers, "content-type");
      if (g && main && type.length && type[0].value.toLowerCase().startsWith("application/pdf")) await recordRefusal(tabId, g, "pdf");
      let stream = null;
      let counted = 0;
      const read = { stopped: false };
      try {
        const body = await withLimit((async () => {
          const got = await send(tabId, "Fetch.takeResponseBodyAsStream", { requestId: ev.requestId }, sessionId);
          stream = got.stream;
          const parts = [];
          let size = 0;
          for (;;) {
            if (read.stopped) throw named("AbortError", "lecture abandonnée");
            const piece = await send(tabId, "IO.read", { handle: stream, size: BODY_CHUNK_BYTES }, sessionId);
            if (read.stopped) throw named("AbortError", "lecture abandonnée");
            const bytes = piece.base64Encoded ? b64ToBytes(piece.data || "") : new TextEncoder().encode(piece.data || "");
            size += bytes.length;
            counted += bytes.length;
            inFlightBytes += bytes.length;
            if (size > BODY_MAX_BYTES) throw named("BodyTooLarge");
            if (inFlightBytes > BODIES_BUDGET_BYTES) throw named("BodiesBudgetExceeded");
            parts.push(bytes);
            if (piece.eof) break;
          }
          const all = new Uint8Array(size);
          let at = 0;
          for (const p of parts) {
            all.set(p, at);
            at += p.length;
          }
          const lengths = header(headers, "content-length");
          const trusted = status !== 304 && !header(headers, "transfer-encoding").length && lengths.length === 1 &&
            /^\s*\d+\s*$/.test(lengths[0].value) && !header(headers, "content-encoding").length;
          if (trusted && Number(lengths[0].value.trim()) !== size) throw named("BodyTruncated");
          return all;
        })(), BODY_READ_MS);
        await send(tabId, "Fetch.fulfillRequest", {
          requestId: ev.requestId,
          responseCode: status,
          responsePhrase: ev.responseStatusText || "OK",
          responseHeaders: [...headers, { name: "Content-Security-Policy", value: SANDBOX }],
          body: bytesToB64(body),
        }, sessionId);
      } catch (e) {
        read.stopped = true;
        inFlightBytes -= counted;
        counted = 0;
        log("réponse non servie", { tabId, erreur: errName(e) }, "warn");
        if (g && main) await recordRefusal(tabId, g, errName(e));
        await send(tabId, "Fetch.failRequest", { requestId: ev.requestId, errorReason: "BlockedByClient" }, sessionId)
          .catch(() => log("requête laissée en pause (rien de servi)", { tabId }, "warn"));
      } finally {
        inFlightBytes -= counted;
        if (stream) await send(tabId, "IO.close", { handle: stream }, sessionId).catch(() => log("flux non refermé", { tabId }, "warn"));
      }
    }

    // --- address watch, targets, windows, disconnection ------------------------------------------

    async function onUrl(tabId, url) {
      await restored;
      const g = guards.get(tabId);
      if (!g || urlAllowed(url, g.sites)) return;
      log("onglet hors de ses sites — remis à zéro", { tabId, host: hostOf(url) });
      try {
        await deps.resetTab(tabId);
      } catch (e) {
        log("remise à zéro impossible", { tabId, erreur: errName(e) }, "warn");
      }
    }

    async function onCdp(tabId, sessionId, method, params) {
      await restored;
      const g = guards.get(tabId);
      if (method === "Runtime.bindingCalled") {
        if (params && params.name === BINDING && g) {
          g.popups = (g.popups || 0) + 1;
          await saveGuards();
        }
        return;
      }
      if (method !== "Target.attachedToTarget") return;
      const info = params.targetInfo || {};
      const child = params.sessionId;
      if (g && (info.type === "page" || info.type === "tab")) {
        g.popups = (g.popups || 0) + 1;
        await saveGuards();
        log("page rattachée à un onglet gardé — fermée", { tabId, type: info.type });
        await send(tabId, "Target.closeTarget", { targetId: info.targetId })
          .catch((e) => log("page non fermée", { tabId, erreur: errName(e) }, "warn"));
        return;
      }
      if (!g || locked.has(tabId)) {
        log("cible d’un onglet verrouillé laissée en pause", { tabId, type: info.type });
        await send(tabId, "Fetch.enable", { patterns: [{ urlPattern: "*" }] }, child)
          .catch((e) => log("cible non verrouillée", { tabId, erreur: errName(e) }, "warn"));
        return;
      }
      try {
        if (info.type === "iframe") await shield(tabId, child);
        if (params.waitingForDebugger) await send(tabId, "Runtime.runIfWaitingForDebugger", {}, child);
      } catch (e) {
        log("cible laissée en pause", { type: info.type, erreur: errName(e) }, "warn");
      }
    }

    async function onOpened(newTabId, openerId) {
      await restored;
      if (!guards.has(openerId) || guards.has(newTabId)) return;
      const g = guards.get(openerId);
      g.popups = (g.popups || 0) + 1;
      await saveGuards();
      log("fenêtre ouverte par un onglet gardé — fermée", { opener: openerId });
      try {
        await deps.removeTab(newTabId);
      } catch (e) {
        log("fenêtre non fermée", { opener: openerId, erreur: errName(e) }, "warn");
      }
    }

    async function onDetach(tabId, reason) {
      await restored;
      if (locked.has(tabId)) return relock(tabId, reason);
      const g = guards.get(tabId);
      if (!g) return;
      g.active = false;
      await saveGuards();
      log("garde débranchée — onglet remis à zéro", { tabId });
      try {
        await deps.resetTab(tabId);
      } catch (e) {
        log("remise à zéro impossible", { tabId, erreur: errName(e) }, "warn");
      }
    }

    function takePopups(tabId) {
      const g = guards.get(tabId);
      if (!g) return 0;
      const n = g.popups || 0;
      g.popups = 0;
      if (n) saveGuards();
      return n;
    }

    // --- unproven tabs: locked, then closed gently ----------------------------------------------

    async function closeUnproven(tabId, reason) {
      locked.add(tabId);
      let isLocked = true;
      try {
        await withLimit((async () => {
          await deps.attach(tabId);
          await send(tabId, "Fetch.enable", { patterns: [{ urlPattern: "*" }] });
        })(), CLOSE_TAB_MS);
        try {
          await withLimit((async () => {
            await send(tabId, "Network.enable");
            await send(tabId, "Network.setBypassServiceWorker", { bypass: true });
            await send(tabId, "Target.setAutoAttach", { autoAttach: true, waitForDebuggerOnStart: true, flatten: true });
          })(), CLOSE_TAB_MS);
        } catch (e) {
          log("verrou partiel", { tabId, erreur: errName(e) }, "warn");
        }
      } catch (e) {
        locked.delete(tabId);
        isLocked = false;
        log("onglet non verrouillé", { tabId, raison: reason, erreur: errName(e) }, "warn");
      }
      await saveLocked();
      try {
        await withLimit(deps.removeTab(tabId), CLOSE_TAB_MS);
        dropRegistry(tabId);
        guards.delete(tabId);
        log("onglet d’agent fermé au démarrage", { tabId, raison: reason });
        return true;
      } catch (e) {
        log(isLocked ? "onglet retenu par sa page — verrouillé, rien ne sort" : "onglet non fermé — retenté plus tard",
          { tabId, raison: reason, erreur: errName(e) }, "warn");
        return isLocked;
      }
    }

    async function relock(tabId, reason) {
      if (reason === "target_closed" && !(await deps.tabExists(tabId))) {
        locked.delete(tabId);
        await saveLocked();
        return;
      }
      log(reason === "target_closed" ? "cible fermée, onglet toujours là — verrou reposé" : "verrou perdu — reposé", { tabId, raison: reason }, "warn");
      const closed = await closeUnproven(tabId, reason);
      if (!closed || reason === "target_closed") {
        heldBack.add(tabId);
        sweepAsked = true;
      }
    }

    // --- the start-up sweep ----------------------------------------------------------------------

    async function sweep() {
      await restored;
      sweepAsked = false;
      let targets;
      try {
        targets = await withLimit(deps.getTargets(), CLOSE_TAB_MS);
      } catch (e) {
        log("cibles illisibles — onglets d’agents non vérifiés", { erreur: errName(e) }, "warn");
        sweepAsked = true;
        return;
      }
      let changed = false;
      const alive = new Set();
      const doomed = new Map(); // tabId → reason
      for (const [targetId, entry] of Object.entries(agents)) {
        if (opening.has(entry.tabId)) {
          alive.add(entry.tabId);
          continue;
        }
        const t = targets.find((x) => x.id === targetId);
        if (!t || t.tabId === undefined) {
          delete agents[targetId];
          changed = true;
          log("onglet d’agent disparu — retiré du registre", { tabId: entry.tabId });
          continue;
        }
        if (entry.pending) doomed.set(entry.tabId, "open interrompu");
        else if (!guards.has(entry.tabId)) doomed.set(entry.tabId, "garde perdue");
        else if (!t.attached) doomed.set(entry.tabId, "débogueur absent");
        else alive.add(entry.tabId);
      }
      let groupRead = true;
      if (!started) {
        try {
          const listed = await withLimit(deps.listAgentTabs(), CLOSE_TAB_MS);
          if (listed.foreignGroups) log("groupes au jeton inconnu, laissés ouverts", { groupes: listed.foreignGroups });
          for (const id of listed.tabs) if (!alive.has(id) && !doomed.has(id)) doomed.set(id, "onglet restauré");
        } catch (e) {
          groupRead = false;
          sweepAsked = true;
          log("groupe d’agents illisible", { erreur: errName(e) }, "warn");
        }
      }
      for (const id of heldBack) if (!alive.has(id) && !doomed.has(id)) doomed.set(id, "onglet restauré");
      await Promise.all([...doomed].map(async ([tabId, reason]) => {
        if (reason === "onglet restauré") {
          if (await closeUnproven(tabId, reason)) heldBack.delete(tabId);
          else {
            heldBack.add(tabId);
            sweepAsked = true;
          }
          changed = true;
          return;
        }
        try {
          await withLimit(deps.closeAgentTab(tabId), CLOSE_TAB_MS);
          dropRegistry(tabId);
          guards.delete(tabId);
          changed = true;
          log("onglet d’agent fermé au démarrage", { tabId, raison: reason });
        } catch (e) {
          sweepAsked = true;
          log("onglet d’agent non fermé — retenté plus tard", { tabId, raison: reason, erreur: errName(e) }, "warn");
        }
      }));
      if (changed) {
        await saveAgents();
        await saveGuards();
      }
      if (groupRead && !sweepAsked && !started) {
        started = true;
        try {
          await deps.session.set({ [KEYS.started]: true });
        } catch (e) {
          log("gardes non enregistrées", { erreur: errName(e) }, "warn");
        }
      }
    }

    const first = sweep().catch((e) => log("inventaire des onglets impossible", { erreur: errName(e) }, "error"));
    const ready = () => first;

    async function retry() {
      await first;
      if (sweepAsked) await sweep().catch((e) => log("inventaire des onglets impossible", { erreur: errName(e) }, "error"));
    }

    async function onArrived(tabId) {
      await first;
      try {
        if (registered(tabId)) return;
        log("onglet arrivé dans le groupe d’agents", { tabId });
        if (await closeUnproven(tabId, "onglet arrivé")) {
          await saveAgents();
          await saveGuards();
        } else {
          heldBack.add(tabId);
          sweepAsked = true;
        }
      } catch (e) {
        log("onglet arrivé non contrôlé", { tabId, erreur: errName(e) }, "warn");
      }
    }

    const foreign = (tabId) => started && !registered(tabId);

    async function settled(tabId) {
      opening.delete(tabId);
      let changed = false;
      for (const a of Object.values(agents)) {
        if (a.tabId === tabId && a.pending) {
          a.pending = false;
          changed = true;
        }
      }
      if (changed) await saveAgents();
    }

    async function forget(tabId) {
      await restored;
      opening.delete(tabId);
      heldBack.delete(tabId);
      if (locked.delete(tabId)) await saveLocked();
      if (guards.delete(tabId)) await saveGuards();
      if (dropRegistry(tabId)) await saveAgents();
    }

    return Object.freeze({
      install,
      onPaused,
      onUrl,
      onDetach,
      onCdp,
      onOpened,
      takePopups,
      guarded: (tabId) => guards.has(tabId),
      has: (tabId) => guards.has(tabId),
      inactive: (tabId) => guards.has(tabId) && !guards.get(tabId).active,
      refused: (tabId) => (guards.has(tabId) && guards.get(tabId).refusal) || null,
      isLocked: (tabId) => locked.has(tabId),
      restored: () => restored,
      forget,
      settled,
      foreign,
      onArrived,
      retry,
      ready,
    });
  }

  // The agent group's title: the token is drawn once per installation; two first calls at once
  // share one draw, and a failure lets the next call try again.
  function groupTitler(local) {
    let drawing = null;
    return function title() {
      if (!drawing) {
        drawing = (async () => {
          const got = await local.get(KEYS.token);
          let token = got && got[KEYS.token];
          if (typeof token !== "string" || !/^[0-9a-f]{4}$/.test(token)) {
            const b = root.crypto.getRandomValues(new Uint8Array(2));
            token = Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
            await local.set({ [KEYS.token]: token });
          }
          return `${GROUP_PREFIX} ${token}`;
        })().catch((e) => {
          drawing = null;
          throw e;
        });
      }
      return drawing;
    };
  }

  root.KestruneNavGuard = Object.freeze({
    MAX_SITES,
    BODY_READ_MS,
    BODY_MAX_BYTES,
    BODY_CHUNK_BYTES,
    BODIES_BUDGET_BYTES,
    POPUP_SETTLE_MS,
    OPEN_BUDGET_MS,
    CLOSE_RETRY_MS,
    CLOSE_TAB_MS,
    SANDBOX,
    GROUP_PREFIX,
    KEYS,
    createNavGuard,
    groupTitler,
    urlAllowed,
    cleanSites,
    stripUrl,
    withLimit,
    popupShield,
    fieldInfoInPage,
    hostOf,
  });
})(globalThis);

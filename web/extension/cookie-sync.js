// Kestrune — which cookies are copied, when, and for which daemon. The configuration comes from the
// app's relay only; the extension keeps its own floor (no public suffix, no deny-listed site, no
// address) whatever it says. Logs carry sites, machine ids and counts, never a cookie.
(function (root) {
  "use strict";

  const MAX_MACHINES = 8;
  const MAX_SITES = 50;
  const MAX_SEEN = 256;
  const MAX_CONFIG_BYTES = 65536;
  const PERIOD_MS = 600000;
  const MAX_VERSION_AHEAD_MS = 86400000;
  const DEBOUNCE_MS = 5000;
  const MIN_EXACT_RULES = 1000;
  const TAG = "[kestrune-ext][cookies]";

  const SITE_RE = /^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?(?:\.[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?)+$/;
  const KID_RE = /^[0-9a-f]{16}$/;
  const PUB_RE = /^[A-Za-z0-9+/]{86}[A-Za-z0-9+/=]{2}$/;
  const LABEL_RE = /^[a-z0-9-]{1,63}$/;
  const TLD_RE = /^[a-z][a-z0-9-]{0,62}$/;

  function fail(name) {
    const e = new Error(name);
    e.name = name;
    return e;
  }

  const bare = (host) => {
    const h = String(host).toLowerCase();
    return h.startsWith(".") ? h.slice(1) : h;
  };
  const under = (host, parent) => host === parent || host.endsWith("." + parent);

  // --- the policy: Public Suffix List and deny list --------------------------------------------

  function makePolicy(pslText, blockedText) {
    const exact = new Set();
    const wild = new Set();
    const except = new Set();
    for (const raw of String(pslText).split("\n")) {
      const line = raw.trim();
      if (!line || line.startsWith("//")) continue;
      if (line.startsWith("*.")) wild.add(line.slice(2));
      else if (line.startsWith("!")) except.add(line.slice(1));
      else exact.add(line);
    }
    if (exact.size < MIN_EXACT_RULES) throw fail("psl_too_small");

    let doc;
    try {
      doc = typeof blockedText === "string" ? JSON.parse(blockedText) : blockedText;
    } catch (_) {
      throw fail("blocked_sites_bad_entry");
    }
    if (!doc || !Array.isArray(doc.sites) || doc.sites.length === 0) throw fail("blocked_sites_missing");
    const siteEntries = [];
    const patterns = new Set();
    const tlds = new Set();
    for (const e of doc.sites) {
      if (!e || typeof e !== "object" || typeof e.reason !== "string") throw fail("blocked_sites_bad_entry");
      const forms = ["site", "pattern", "tld"].filter((k) => k in e);
      const extra = Object.keys(e).filter((k) => !["site", "pattern", "tld", "reason"].includes(k));
      if (forms.length !== 1 || extra.length) throw fail("blocked_sites_bad_entry");
      const v = e[forms[0]];
      if (typeof v !== "string") throw fail("blocked_sites_bad_entry");
      if (forms[0] === "site") {
        if (v.length > 253 || !SITE_RE.test(v)) throw fail("blocked_sites_bad_entry");
        siteEntries.push(v);
      } else if (forms[0] === "pattern") {
        if (!v.endsWith(".*") || !LABEL_RE.test(v.slice(0, -2))) throw fail("blocked_sites_bad_entry");
        patterns.add(v.slice(0, -2));
      } else {
        if (!TLD_RE.test(v)) throw fail("blocked_sites_bad_entry");
        tlds.add(v);
      }
    }
    const google = doc.google && typeof doc.google === "object" ? doc.google : {};
    const deniedHosts = new Set(Array.isArray(google.denied_hosts) ? google.denied_hosts : []);
    const deniedBare = new Set(Array.isArray(google.denied_bare) ? google.denied_bare : []);

    function publicSuffix(host) {
      const labels = host.split(".");
      for (let i = 0; i < labels.length; i++) {
        const cand = labels.slice(i).join(".");
        if (except.has(cand)) return labels.slice(i + 1).join(".");
        if (exact.has(cand)) return cand;
        if (i + 1 < labels.length && wild.has(labels.slice(i + 1).join("."))) return cand;
      }
      return labels[labels.length - 1];
    }

    function registrable(host) {
      const h = bare(host);
      if (!h) return null;
      const suffix = publicSuffix(h);
      if (h === suffix || !h.endsWith("." + suffix)) return null;
      const rest = h.slice(0, -(suffix.length + 1)).split(".");
      return rest[rest.length - 1] + "." + suffix;
    }

    const siteRegs = siteEntries.map((s) => ({ site: s, reg: registrable(s) || s }));

    function googleAccountHost(host) {
      const reg = registrable(host);
      if (!reg || reg.split(".")[0] !== "google" || !host.endsWith("." + reg)) return false;
      const above = host.slice(0, -(reg.length + 1)).split(".");
      return deniedHosts.has(above[above.length - 1]);
    }

    function patternHit(host) {
      const labels = host.split(".");
      if (tlds.has(labels[labels.length - 1])) return true;
      const reg = registrable(host);
      return !!reg && patterns.has(reg.split(".")[0]);
    }

    function blockedSite(site) {
      const reg = registrable(site);
      for (const e of siteRegs) {
        if (under(site, e.site) || under(e.site, site) || (reg && reg === e.reg)) return true;
      }
      if (patternHit(site)) return true;
      if (googleAccountHost(site)) return true;
      return deniedBare.has(site);
    }

    function blockedCookieDomain(domain) {
      const d = bare(domain);
      for (const e of siteEntries) if (under(d, e)) return true;
      return patternHit(d) || googleAccountHost(d);
    }

    // "syntax", "numeric_tld", "public_suffix", "blocked_site", or null for a site that may be copied.
    function checkSite(site) {
      if (typeof site !== "string" || site.length > 253 || !SITE_RE.test(site)) return "syntax";
      const last = site.slice(site.lastIndexOf(".") + 1);
      if (!/[a-z]/.test(last) || /^0x[0-9a-f]+$/.test(last)) return "numeric_tld";
      if (publicSuffix(site) === site) return "public_suffix";
      if (blockedSite(site)) return "blocked_site";
      return null;
    }

    // A site receives the cookies of its own hosts, and the domain cookies of its parents within its
    // registrable domain, never those of a public suffix.
    function cookieInSite(domain, hostOnly, site) {
      const host = bare(domain);
      if (under(host, site)) return true;
      if (hostOnly) return false;
      const reg = registrable(host);
      return !!reg && site.endsWith("." + host) && registrable(site) === reg;
    }

    return Object.freeze({
      publicSuffix,
      registrable,
      checkSite,
      blockedSite,
      blockedCookieDomain,
      cookieInSite,
      rules: exact.size + wild.size + except.size,
      siteEntries: siteEntries.length,
      patternEntries: patterns.size + tlds.size,
    });
  }

  // --- configurations ----------------------------------------------------------------------------

  const exactVersion = (v) => Number.isSafeInteger(v) && v >= 0;

  function validateSyncConfig(config, policy, nowMs) {
    if (!policy) return { ok: false, reason: "machines" };
    let text;
    try {
      text = JSON.stringify(config);
    } catch (_) {
      return { ok: false, reason: "machines" };
    }
    if (typeof text !== "string") return { ok: false, reason: "machines" };
    if (text.length > MAX_CONFIG_BYTES) return { ok: false, reason: "too_large" };
    const list = config && config.machines;
    if (!Array.isArray(list) || list.length > MAX_MACHINES) return { ok: false, reason: "machines" };
    const seen = new Set();
    const machines = [];
    for (const m of list) {
      if (!m || typeof m !== "object" || typeof m.kid !== "string" || !KID_RE.test(m.kid) ||
          typeof m.pub !== "string" || !PUB_RE.test(m.pub)) {
        return { ok: false, reason: "machine" };
      }
      if (seen.has(m.kid)) return { ok: false, reason: "duplicate_kid", kid: m.kid };
      seen.add(m.kid);
      if (!exactVersion(m.version)) return { ok: false, reason: "version", kid: m.kid };
      if (m.version > nowMs + MAX_VERSION_AHEAD_MS) return { ok: false, reason: "version_future", kid: m.kid };
      if (!Array.isArray(m.sites) || m.sites.length > MAX_SITES) return { ok: false, reason: "sites", kid: m.kid };
      for (const s of m.sites) {
        const why = policy.checkSite(s);
        if (why) return { ok: false, reason: why, kid: m.kid, site: String(s).slice(0, 253) };
      }
      machines.push({ kid: m.kid, pub: m.pub, sites: [...new Set(m.sites)], version: m.version });
    }
    return { ok: true, machines };
  }

  const sameSites = (a, b) => a.length === b.length && a.every((s) => b.includes(s));

  // deps: { policy, getCookies({domain}) → cookies, seal(kid, site, issuedMs, plain, pub) → sealed,
  //         emit(event, payload), store(form) → promise, now(), setTimer(fn, ms), clearTimer(h), log }
  function createCookieSync(deps) {
    const log = deps.log || console;
    const now = deps.now || (() => Date.now());
    const setTimer = deps.setTimer || ((fn, ms) => root.setTimeout(fn, ms));
    const clearTimer = deps.clearTimer || ((h) => root.clearTimeout(h));
    const policy = deps.policy;
    let machines = new Map(); // kid → {pub, sites, version}
    let seen = new Map(); // kid → version, in order of last writing
    const timers = new Map(); // "kid|site" → timer
    let queue = Promise.resolve();

    const pairCount = (ms = machines) => [...ms.values()].reduce((n, m) => n + m.sites.length, 0);
    const info = (text, fields) => log.info(`${TAG} ${text}`, fields);
    const warn = (text, fields) => (log.warn || log.info)(`${TAG} ${text}`, fields);

    function serial(work) {
      const run = queue.then(work, work);
      queue = run.catch(() => {});
      return run;
    }

    function formOf(ms, sv) {
      return {
        machines: [...ms].map(([kid, m]) => ({ kid, pub: m.pub, sites: [...m.sites], version: m.version })),
        seen: Object.fromEntries(sv),
      };
    }

    function cancelStale() {
      for (const [key, h] of timers) {
        const [kid, site] = key.split("|");
        const m = machines.get(kid);
        if (!m || !m.sites.includes(site)) {
          clearTimer(h);
          timers.delete(key);
        }
      }
    }

    // A failed store may only narrow what is copied.
    function applyCuts(next) {
      const kept = new Map();
      for (const [kid, m] of machines) {
        const n = next.get(kid);
        if (!n || n.pub !== m.pub) continue;
        const sites = m.sites.filter((s) => n.sites.includes(s));
        if (sites.length) kept.set(kid, { pub: m.pub, sites, version: m.version });
      }
      machines = kept;
      cancelStale();
    }

    async function store(ms, sv) {
      try {
        await deps.store(formOf(ms, sv));
        return null;
      } catch (e) {
        return (e && e.name) || "Error";
      }
    }

    async function copyOne(kid, site) {
      const m = machines.get(kid);
      if (!m || !m.sites.includes(site)) return false;
      try {
        const all = (await deps.getCookies({ domain: policy.registrable(site) || site })) || [];
        const mine = all.filter((c) => policy.cookieInSite(c.domain, !!c.hostOnly, site));
        const kept = mine.filter((c) => !policy.blockedCookieDomain(c.domain));
        if (kept.length !== mine.length) info("cookies d'un site D1 écartés", { site, ecartes: mine.length - kept.length });
        const plain = kept.map(plainCookie);
        const sealed = await deps.seal(kid, site, now(), plain, m.pub);
        const after = machines.get(kid);
        if (!after || after.pub !== m.pub || !after.sites.includes(site)) {
          info("copie abandonnée (site retiré entre-temps)", { site });
          return false;
        }
        deps.emit("cookie_snapshot", { kid, site, sealed });
        const parents = plain.filter((c) => !under(bare(c.domain), site)).length;
        info("copie scellée", { site, kid, cookies: plain.length, parents, octets: sealed.ct.length });
        return true;
      } catch (e) {
        const msg = e && e.message;
        const erreur = msg === "bad_dudove_pub" || msg === "no_signer" ? msg : (e && e.name) || "Error";
        warn("copie impossible", { site, kid, erreur });
        return false;
      }
    }

    function config(payload) {
      return serial(async () => {
        const checked = validateSyncConfig(payload, policy, now());
        if (!checked.ok) {
          info("config refusée", { erreur: checked.reason, site: checked.site || null, kid: checked.kid || null });
          const out = { ok: false, sites: pairCount(), reason: checked.reason };
          if (checked.reason === "version_future") out.kid = checked.kid;
          return out;
        }
        for (const m of checked.machines) {
          const vue = seen.get(m.kid);
          if (vue === undefined || m.version > vue) continue;
          const cur = machines.get(m.kid);
          const same = m.version === vue && cur && cur.version === vue && cur.pub === m.pub && sameSites(cur.sites, m.sites);
          if (!same) {
            info("config périmée refusée", { kid: m.kid, version: m.version, vue });
            return { ok: false, sites: pairCount(), reason: "stale_version", kid: m.kid, seen_version: vue };
          }
        }
        const next = new Map();
        const nextSeen = new Map(seen);
        const toCopy = [];
        for (const m of checked.machines) {
          next.set(m.kid, { pub: m.pub, sites: m.sites, version: m.version });
          const v = Math.max(m.version, nextSeen.has(m.kid) ? nextSeen.get(m.kid) : 0);
          nextSeen.delete(m.kid);
          nextSeen.set(m.kid, v);
          const cur = machines.get(m.kid);
          for (const s of m.sites) {
            if (!cur || cur.pub !== m.pub || !cur.sites.includes(s)) toCopy.push([m.kid, s]);
          }
        }
        let dropped = 0;
        for (const kid of [...nextSeen.keys()]) {
          if (nextSeen.size <= MAX_SEEN) break;
          if (next.has(kid)) continue;
          nextSeen.delete(kid);
          dropped++;
        }
        const failed = await store(next, nextSeen);
        if (failed) {
          applyCuts(next);
          warn("écriture de la config impossible — coupures appliquées en mémoire seulement", { erreur: failed, sites: pairCount() });
          return { ok: false, sites: pairCount(), reason: "storage_failed" };
        }
        machines = next;
        seen = nextSeen;
        cancelStale();
        info("config", { machines: machines.size, sites: pairCount(), nouveaux: toCopy.length, versionsOubliees: dropped });
        for (const [kid, site] of toCopy) await copyOne(kid, site);
        return { ok: true, sites: pairCount() };
      });
    }

    function reset() {
      return serial(async () => {
        const before = { machines: machines.size, versions: seen.size };
        const failed = await store(new Map(), new Map());
        if (failed) {
          applyCuts(new Map());
          warn("écriture de la config impossible — coupures appliquées en mémoire seulement", { erreur: failed, sites: 0 });
          return { ok: false, sites: 0, reason: "storage_failed" };
        }
        machines = new Map();
        seen = new Map();
        cancelStale();
        info("remise à zéro : copie arrêtée, versions oubliées", before);
        return { ok: true, sites: 0 };
      });
    }

    // Tolerant: an update of the lists drops what they now refuse, never the whole configuration.
    function restore(form) {
      return serial(async () => {
        let retires = 0;
        const src = form && typeof form === "object" ? form : {};
        const sv = src.seen && typeof src.seen === "object" ? Object.entries(src.seen).slice(0, MAX_SEEN) : [];
        for (const [kid, v] of sv) {
          if (!KID_RE.test(kid) || !exactVersion(v)) continue;
          seen.set(kid, Math.max(v, seen.get(kid) || 0));
        }
        const list = Array.isArray(src.machines) ? src.machines.slice(0, MAX_MACHINES) : [];
        const next = new Map();
        for (const m of list) {
          if (!m || typeof m.kid !== "string" || !KID_RE.test(m.kid) || typeof m.pub !== "string" ||
              !PUB_RE.test(m.pub) || !exactVersion(m.version) || !Array.isArray(m.sites) || next.has(m.kid)) {
            retires++;
            continue;
          }
          const unique = [...new Set(m.sites)];
          const ok = unique.filter((s) => policy.checkSite(s) === null);
          retires += unique.length - ok.length;
          next.set(m.kid, { pub: m.pub, sites: ok.slice(0, MAX_SITES), version: m.version });
          seen.set(m.kid, Math.max(m.version, seen.get(m.kid) || 0));
        }
        machines = next;
        cancelStale();
        info("config restaurée", { machines: machines.size, sites: pairCount(), versions: seen.size, retires });
        return { ok: true, sites: pairCount() };
      });
    }

    function pairs() {
      const out = [];
      for (const [kid, m] of machines) for (const s of m.sites) out.push([kid, s]);
      return out;
    }

    async function copyAll() {
      const list = pairs();
      info("copie de tous les sites", { sites: list.length });
      const results = [];
      for (const [kid, site] of list) results.push({ kid, site, ok: await copyOne(kid, site) });
      return { ok: results.every((r) => r.ok), sites: list.length, results };
    }

    function onCookieChanged(change) {
      const c = change && change.cookie;
      if (!c || typeof c.domain !== "string") return;
      for (const [kid, site] of pairs()) {
        if (!policy.cookieInSite(c.domain, !!c.hostOnly, site)) continue;
        const key = `${kid}|${site}`;
        if (timers.has(key)) continue;
        timers.set(key, setTimer(() => {
          timers.delete(key);
          copyOne(kid, site);
        }, DEBOUNCE_MS));
      }
    }

    function state() {
      return {
        ok: true,
        sites: pairCount(),
        machines: [...machines].map(([kid, m]) => ({ kid, version: m.version, sites: [...m.sites] })),
        seen_count: seen.size,
      };
    }

    return Object.freeze({
      config,
      reset,
      restore,
      copyAll,
      copyOne,
      onCookieChanged,
      state,
      sites: () => pairCount(),
      pending: () => timers.size,
    });
  }

  function plainCookie(c) {
    const out = {
      name: c.name,
      value: c.value,
      domain: c.domain,
      path: c.path,
      secure: !!c.secure,
      httpOnly: !!c.httpOnly,
      sameSite: c.sameSite,
      hostOnly: !!c.hostOnly,
      session: !!c.session,
    };
    if (!c.session && typeof c.expirationDate === "number") out.expirationDate = c.expirationDate;
    return out;
  }

  root.KestruneCookieSync = Object.freeze({
    MAX_MACHINES,
    MAX_SITES,
    MAX_SEEN,
    MAX_CONFIG_BYTES,
    PERIOD_MS,
    MAX_VERSION_AHEAD_MS,
    DEBOUNCE_MS,
    ALARM: "kestrune-cookie-sync",
    STORE_KEY: "kestruneCookieSync",
    makePolicy,
    validateSyncConfig,
    createCookieSync,
    plainCookie,
  });
})(globalThis);

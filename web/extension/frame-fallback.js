// Kestrune — capture fallback of the panel's stream. Chrome draws no screencast image for a hidden
// tab, so while no real image arrives the tab's viewport is captured at a steady cadence, one
// capture in flight per tab; a page that stops changing gets one sharper still image, then
// nothing. It uses no Chrome interface: capture, emission, clock and timers are given to it.
(function (root) {
  "use strict";

  const DEFAULTS = Object.freeze({
    staleMs: 1000,
    intervalMs: 500,
    inducedGraceMs: 150,
    captureTimeoutMs: 5000,
    maxFailures: 5,
    maxBackoffMs: 8000,
    inducedMaxPerCapture: 4,
    pendingMaxMs: 60000,
    switchLogBurst: 4,
    switchLogRefillMs: 5000,
    quality: 85,
    stillQuality: 92,
    stillDelayMs: 500,
    stillMinIntervalMs: 2000,
    defaultMaxWidth: 1280,
    defaultMaxHeight: 800,
  });

  // --- pure helpers ------------------------------------------------------------------------------

  function captureScale(w, h, ratio, maxWidth, maxHeight, cfg = DEFAULTS) {
    const r = ratio > 0 ? ratio : 1;
    const mw = maxWidth > 0 ? maxWidth : cfg.defaultMaxWidth;
    const mh = maxHeight > 0 ? maxHeight : cfg.defaultMaxHeight;
    let s = Math.min(1, mw / (w * r), mh / (h * r));
    if (!(Number.isFinite(s) && s > 0)) s = 1;
    return Math.max(s, 0.01);
  }

  function capturePlan(metrics, ratio, size, nowMs, quality, cfg = DEFAULTS) {
    const m = metrics || {};
    const fits = (v) => v && v.clientWidth > 0 && v.clientHeight > 0;
    const vp = fits(m.cssVisualViewport) ? m.cssVisualViewport : fits(m.cssLayoutViewport) ? m.cssLayoutViewport : null;
    if (!vp) return null;
    const w = vp.clientWidth;
    const h = vp.clientHeight;
    const x = Number.isFinite(vp.pageX) ? vp.pageX : 0;
    const y = Number.isFinite(vp.pageY) ? vp.pageY : 0;
    const s = captureScale(w, h, ratio, size && size.maxWidth, size && size.maxHeight, cfg);
    const q = Number.isFinite(quality) ? Math.round(quality) : cfg.quality;
    const vv = m.cssVisualViewport;
    return {
      params: { format: "jpeg", quality: q, clip: { x, y, width: w, height: h, scale: s } },
      metadata: {
        offsetTop: 0,
        pageScaleFactor: vv && vv.scale > 0 ? vv.scale : 1,
        deviceWidth: w,
        deviceHeight: h,
        scrollOffsetX: x,
        scrollOffsetY: y,
        timestamp: nowMs / 1000,
      },
    };
  }

  const liveRef = (s) => (s.lastLiveAt != null ? s.lastLiveAt : s.startedAt);

  function nextDecision(s, nowMs, unanswered, cfg = DEFAULTS) {
    if (s.inFlight != null) return "busy";
    if (nowMs - liveRef(s) < cfg.staleMs) return "wait";
    if (unanswered > 0) return "blocked";
    return "capture";
  }

  function isInducedFrame(s, nowMs, cfg = DEFAULTS) {
    const near = s.inFlight != null || (s.lastCaptureEnd != null && nowMs - s.lastCaptureEnd <= cfg.inducedGraceMs);
    return near && s.induced < cfg.inducedMaxPerCapture;
  }

  function frameDecision(s, data, nowMs, cfg = DEFAULTS) {
    if (s.stillWanted) return "still";
    if (data !== s.lastData) return s.settleSkips > 0 ? "settle" : "change";
    if (s.stillSent || nowMs - s.lastChangeAt < cfg.stillDelayMs || nowMs - s.lastStillAt < cfg.stillMinIntervalMs) {
      return "skip";
    }
    return "freeze";
  }

  function backoffDelay(failures, cfg = DEFAULTS) {
    return Math.min(cfg.intervalMs * 2 ** failures, cfg.maxBackoffMs);
  }

  // --- the fallback ------------------------------------------------------------------------------

  // deps: { capture(tabId, size, memo, quality) → {data, metadata}, emit(event, payload), now(),
  //         setTimer(fn, ms), clearTimer(h), log {info, warn, error} }
  function createFrameFallback(deps, overrides) {
    const cfg = Object.freeze({ ...DEFAULTS, ...(overrides || {}) });
    const now = deps.now;
    const log = deps.log || console;
    const streams = new Map();
    const pending = new Map(); // tabId → {order, at}
    const recent = new Map(); // tabId → what a quick restart takes over
    const unanswered = new Map(); // tabId → Map(captureId → startedAt)
    let orders = 0;
    let captureIds = 0;
    let lastLinkChange = -Infinity;

    const line = (tabId, text) => `[kestrune-ext] onglet ${tabId} : ${text}`;
    const say = (level) => (tabId, text, f) => (f ? level(line(tabId, text), f) : level(line(tabId, text)));
    const info = say((...a) => log.info(...a));
    const warn = say((...a) => log.warn(...a));
    const error = say((...a) => log.error(...a));
    const pendingOf = (tabId) => {
      if (!unanswered.has(tabId)) unanswered.set(tabId, new Map());
      return unanswered.get(tabId);
    };

    function schedule(s, ms) {
      if (s.timer != null) deps.clearTimer(s.timer);
      s.timer = deps.setTimer(() => {
        s.timer = null;
        tick(s);
      }, Math.max(0, ms));
    }

    const waitFor = (s) => Math.min(cfg.intervalMs, cfg.staleMs - (now() - liveRef(s)));

    function switchMode(s, mode, detail) {
      if (s.mode === mode) return;
      const from = s.mode;
      s.mode = mode;
      const t = now();
      const b = s.bucket;
      if (b.tokens < cfg.switchLogBurst) {
        const gained = Math.floor((t - b.refillAt) / cfg.switchLogRefillMs);
        if (gained > 0) {
          b.tokens = Math.min(cfg.switchLogBurst, b.tokens + gained);
          b.refillAt += gained * cfg.switchLogRefillMs;
        }
      }
      if (b.tokens >= cfg.switchLogBurst) b.refillAt = t;
      if (from !== "waiting") {
        if (b.tokens <= 0) {
          b.unlogged++;
          return;
        }
        b.tokens--;
      }
      const text = mode === "capture"
        ? `aucune image du screencast depuis ${detail} ms → capture de repli`
        : "images du screencast → repli de capture en pause";
      if (b.unlogged) info(s.tabId, text, { basculesNonJournalisees: b.unlogged });
      else info(s.tabId, text);
      b.unlogged = 0;
    }

    function tick(s) {
      if (streams.get(s.tabId) !== s) return;
      const open = pendingOf(s.tabId);
      const decision = nextDecision(s, now(), open.size, cfg);
      if (decision === "busy") return;
      if (decision === "wait") {
        schedule(s, waitFor(s));
        return;
      }
      if (decision === "blocked") {
        const t = now();
        let expired = 0;
        for (const [id, at] of open) {
          if (t - at > cfg.pendingMaxMs) {
            open.delete(id);
            expired++;
          }
        }
        if (expired) {
          warn(s.tabId, `${expired} capture(s) sans réponse depuis plus de ${cfg.pendingMaxMs} ms oubliée(s) — nouvel essai`);
        }
        if (open.size) {
          if (s.blockedSince == null) s.blockedSince = t;
          if (!s.blockLogged) {
            s.blockLogged = true;
            warn(s.tabId, "la capture précédente n'a toujours pas répondu — capture suivante différée jusqu'à sa réponse");
          }
          schedule(s, cfg.maxBackoffMs);
          return;
        }
        s.blockedSince = null;
      }
      switchMode(s, "capture", now() - liveRef(s));
      runCapture(s);
    }

    function answered(tabId, id) {
      const open = pendingOf(tabId);
      open.delete(id);
      const cur = streams.get(tabId);
      if (cur && cur.blockedSince != null && open.size === 0 && cur.inFlight == null) {
        const waited = now() - cur.blockedSince;
        cur.blockedSince = null;
        if (!cur.unblockLogged) {
          cur.unblockLogged = true;
          info(tabId, `la capture en attente a répondu après ${waited} ms — nouvel essai immédiat (suivants tus jusqu'au rétablissement)`);
        }
        schedule(cur, 0);
      }
    }

    function runCapture(s) {
      const token = ++s.seq;
      const id = ++captureIds;
      const startedAt = now();
      s.inFlight = token;
      s.induced = 0;
      s.discard = null;
      pendingOf(s.tabId).set(id, startedAt);
      let done = false;
      const end = (ok, result) => {
        if (done) return;
        done = true;
        if (s.timeoutTimer != null) {
          deps.clearTimer(s.timeoutTimer);
          s.timeoutTimer = null;
        }
        if (streams.get(s.tabId) !== s || s.inFlight !== token) return;
        s.inFlight = null;
        outcome(s, token, startedAt, ok, result);
      };
      s.timeoutTimer = deps.setTimer(() => {
        s.timeoutTimer = null;
        end(false, `capture_timeout (${cfg.captureTimeoutMs} ms)`);
      }, cfg.captureTimeoutMs);
      const quality = s.stillWanted ? cfg.stillQuality : cfg.quality;
      let call;
      try {
        call = Promise.resolve(deps.capture(s.tabId, s.size, s.memo, quality));
      } catch (e) {
        call = Promise.reject(e);
      }
      call.then(
        (r) => {
          if (r && typeof r.data === "string" && r.data.length) end(true, r);
          else end(false, "capture_vide");
          answered(s.tabId, id);
        },
        (e) => {
          end(false, (e && e.message) || String(e));
          answered(s.tabId, id);
        },
      );
    }

    function outcome(s, token, startedAt, ok, result) {
      const t = now();
      if (!ok) {
        s.failures++;
        if (s.failures === 1) warn(s.tabId, "capture de repli ratée (suivantes tues jusqu'au rétablissement)", { erreur: result });
        if (s.failures === cfg.maxFailures) {
          s.degraded = true;
          error(s.tabId, `${s.failures} échecs consécutifs — mode dégradé, un essai toutes les ${cfg.maxBackoffMs} ms (réarmé au chargement de la page)`, { erreur: result });
        }
        schedule(s, backoffDelay(s.failures, cfg));
        return;
      }
      s.lastCaptureEnd = t;
      if (s.failures) {
        info(s.tabId, s.degraded
          ? `capture de repli rétablie — sortie du mode dégradé après ${s.failures} échec(s)`
          : `capture de repli rétablie après ${s.failures} échec(s)`);
      }
      s.failures = 0;
      s.degraded = false;
      s.blockLogged = false;
      s.unblockLogged = false;
      if (s.discard === token) {
        s.counters.capturesJetees++;
        s.stillWanted = false;
      } else {
        const decision = frameDecision(s, result.data, t, cfg);
        const emit = () => deps.emit("frame", { id: s.tabId, data: result.data, metadata: result.metadata });
        if (decision === "still") {
          emit();
          info(s.tabId, `page figée depuis ${t - s.lastChangeAt} ms → image nette (qualité ${cfg.stillQuality})`);
          s.stillSent = true;
          s.stillWanted = false;
          s.lastStillAt = t;
          s.settleSkips = 1;
          s.counters.imagesNettes++;
        } else if (decision === "settle") {
          s.settleSkips--;
          s.counters.capturesTuesApresImageNette++;
        } else if (decision === "change") {
          emit();
          s.lastData = result.data;
          s.lastChangeAt = t;
          s.stillSent = false;
          s.stillWanted = false;
          s.settleSkips = 0;
          s.counters.captures++;
        } else {
          s.counters.capturesIdentiquesNonEmises++;
          if (decision === "freeze") {
            s.stillWanted = true;
            schedule(s, 0);
            return;
          }
        }
      }
      schedule(s, Math.max(100, cfg.intervalMs - (t - startedAt)));
    }

    function claim(tabId) {
      const order = ++orders;
      pending.set(tabId, { order, at: now() });
      return order;
    }

    function stopStream(tabId, reason) {
      const s = streams.get(tabId);
      if (!s) return false;
      if (s.timer != null) deps.clearTimer(s.timer);
      if (s.timeoutTimer != null) deps.clearTimer(s.timeoutTimer);
      s.timer = s.timeoutTimer = null;
      streams.delete(tabId);
      recent.set(tabId, { lastLiveAt: liveRef(s), mode: s.mode, bucket: s.bucket, memo: s.memo, stoppedAt: now() });
      info(tabId, `repli de capture arrêté (${reason})`, { ...s.counters });
      return true;
    }

    function start(tabId, size, order) {
      const t = now();
      if (order !== undefined) {
        const p = pending.get(tabId);
        if (p && p.order === order) pending.delete(tabId);
        const beforeLink = !!p && p.at < lastLinkChange;
        if (!p || p.order !== order || beforeLink) {
          info(tabId, "démarrage du repli périmé ignoré", { ordre: order, courant: p ? p.order : null, avantLienRefait: beforeLink });
          return false;
        }
      }
      stopStream(tabId, "redémarrage");
      for (const [id, r] of recent) if (t - r.stoppedAt > cfg.staleMs) recent.delete(id);
      const prior = recent.get(tabId);
      recent.delete(tabId);
      const s = {
        tabId,
        size: {
          maxWidth: (size && size.maxWidth) || cfg.defaultMaxWidth,
          maxHeight: (size && size.maxHeight) || cfg.defaultMaxHeight,
        },
        startedAt: t,
        lastLiveAt: prior ? prior.lastLiveAt : null,
        mode: prior ? prior.mode : "waiting",
        bucket: prior ? prior.bucket : { tokens: cfg.switchLogBurst, refillAt: t, unlogged: 0 },
        memo: prior ? prior.memo : {},
        inFlight: null,
        seq: 0,
        induced: 0,
        discard: null,
        lastCaptureEnd: null,
        failures: 0,
        degraded: false,
        blockedSince: null,
        blockLogged: false,
        unblockLogged: false,
        timer: null,
        timeoutTimer: null,
        lastData: null,
        lastChangeAt: t,
        lastStillAt: -Infinity,
        stillSent: false,
        stillWanted: false,
        settleSkips: 0,
        counters: {
          captures: 0,
          imagesNettes: 0,
          capturesIdentiquesNonEmises: 0,
          capturesTuesApresImageNette: 0,
          imagesProvoqueesIgnorees: 0,
          capturesJetees: 0,
        },
      };
      streams.set(tabId, s);
      info(tabId, "repli de capture armé", { maxWidth: s.size.maxWidth, maxHeight: s.size.maxHeight });
      schedule(s, waitFor(s));
      return true;
    }

    function stop(tabId, reason) {
      pending.delete(tabId);
      return stopStream(tabId, reason);
    }

    function abort(tabId, order, reason) {
      const p = pending.get(tabId);
      if (!p || p.order !== order) return false;
      pending.delete(tabId);
      return stopStream(tabId, reason);
    }

    function stopStartedBefore(at, reason) {
      lastLinkChange = Math.max(lastLinkChange, at);
      for (const [tabId, p] of [...pending]) if (p.at < at) pending.delete(tabId);
      let stopped = 0;
      for (const [tabId, s] of [...streams]) {
        if (s.startedAt < at && stopStream(tabId, reason)) stopped++;
      }
      return stopped;
    }

    function rearm(tabId, reason) {
      const s = streams.get(tabId);
      if (!s || (!s.failures && !s.degraded)) return false;
      info(tabId, `repli de capture réarmé (${reason})`, { echecs: s.failures, degrade: s.degraded });
      s.failures = 0;
      s.degraded = false;
      if (s.inFlight == null) schedule(s, 0);
      return true;
    }

    // False when the image must not reach the panel (induced by a capture).
    function onScreencastFrame(tabId) {
      const s = streams.get(tabId);
      if (!s) return true;
      const t = now();
      if (isInducedFrame(s, t, cfg)) {
        s.induced++;
        s.counters.imagesProvoqueesIgnorees++;
        return false;
      }
      if (s.inFlight != null) s.discard = s.inFlight;
      s.lastLiveAt = t;
      s.stillWanted = false;
      s.stillSent = false;
      s.settleSkips = 0;
      s.lastData = null;
      s.lastChangeAt = t;
      switchMode(s, "screencast");
      return true;
    }

    function state(tabId) {
      const s = streams.get(tabId);
      if (!s) return null;
      return {
        mode: s.mode,
        failures: s.failures,
        degraded: s.degraded,
        inFlight: s.inFlight != null,
        size: { ...s.size },
        counters: { ...s.counters },
      };
    }

    return Object.freeze({
      claim,
      start,
      abort,
      stop,
      stopStartedBefore,
      rearm,
      onScreencastFrame,
      has: (tabId) => streams.has(tabId),
      state,
      size: () => streams.size,
      settings: cfg,
    });
  }

  root.KestruneFrameFallback = Object.freeze({
    DEFAULTS,
    createFrameFallback,
    captureScale,
    capturePlan,
    frameDecision,
    isInducedFrame,
    nextDecision,
    backoffDelay,
  });
})(globalThis);

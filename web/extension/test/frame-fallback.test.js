"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const { load, fakeClock, recordingLog } = require("./harness.js");

const { context } = load(["frame-fallback.js"]);
const FF = context.KestruneFrameFallback;

// A tab whose captures answer at once (or as the test says), with what the panel receives.
function rig(answer) {
  const clock = fakeClock(0);
  const log = recordingLog();
  const captures = [];
  const frames = [];
  const fallback = FF.createFrameFallback({
    capture: (tabId, size, memo, quality) => {
      captures.push({ at: clock.now(), quality });
      return answer ? answer(captures.length, quality) : { data: "same", metadata: { deviceWidth: 1 } };
    },
    emit: (event, payload) => frames.push({ at: clock.now(), event, data: payload.data }),
    now: clock.now,
    setTimer: clock.setTimeout,
    clearTimer: clock.clearTimeout,
    log,
  });
  return { clock, log, captures, frames, fallback };
}

test("a hidden tab is captured after 1000 ms, then every 500 ms; a still page gets one sharp image", async () => {
  const r = rig((n, q) => ({ data: q === 92 ? "sharp" : "same", metadata: {} }));
  assert.equal(r.fallback.start(7, { maxWidth: 640, maxHeight: 400 }, r.fallback.claim(7)), true);
  await r.clock.advance(999);
  assert.equal(r.captures.length, 0);
  await r.clock.advance(1);
  assert.deepEqual(r.captures.map((c) => c.at), [1000]);
  await r.clock.advance(1000);
  // 1500: identical for 500 ms → a still image at once at quality 92.
  assert.deepEqual(r.captures.map((c) => [c.at, c.quality]), [[1000, 85], [1500, 85], [1500, 92], [2000, 85]]);
  assert.deepEqual(r.frames.map((f) => [f.at, f.data]), [[1000, "same"], [1500, "sharp"]]);
  await r.clock.advance(5000);
  assert.equal(r.frames.length, 2); // nothing while it stays still
  assert.equal(r.captures.length, 14);
  assert.ok(r.log.lines.some((l) => l.text === "[kestrune-ext] onglet 7 : page figée depuis 500 ms → image nette (qualité 92)"));
});

test("a differing capture right after a still image is silenced once", async () => {
  let data = "a";
  const r = rig((n, q) => ({ data: q === 92 ? "sharp" : data, metadata: {} }));
  r.fallback.start(1, {}, r.fallback.claim(1));
  await r.clock.advance(1500); // change at 1000, still at 1500
  data = "b";
  await r.clock.advance(500); // 2000: differs, silenced
  data = "c";
  await r.clock.advance(500); // 2500: emitted
  assert.deepEqual(r.frames.map((f) => f.data), ["a", "sharp", "c"]);
  assert.equal(r.fallback.state(1).counters.capturesTuesApresImageNette, 1);
});

test("failures back off 1000, 2000, 4000, 8000 ms, then the degraded mode; a page load re-arms", async () => {
  const r = rig(() => { throw new Error("boom"); });
  r.fallback.start(3, {}, r.fallback.claim(3));
  await r.clock.advance(1000 + 1000 + 2000 + 4000 + 8000 + 8000);
  assert.deepEqual(r.captures.map((c) => c.at), [1000, 2000, 4000, 8000, 16000, 24000]);
  assert.equal(r.fallback.state(3).degraded, true);
  assert.ok(r.log.lines.some((l) => l.level === "error" && l.text.includes("5 échecs consécutifs — mode dégradé, un essai toutes les 8000 ms")));
  assert.equal(r.fallback.rearm(3, "page chargée"), true);
  await r.clock.advance(0);
  assert.equal(r.captures.at(-1).at, 24000);
  assert.equal(r.captures.length, 7);
  assert.equal(FF.backoffDelay(1), 1000);
  assert.equal(FF.backoffDelay(9), 8000);
});

test("a capture that never answers times out at 5000 ms and blocks the next until it answers", async () => {
  let release;
  const r = rig((n) => (n === 1 ? new Promise((res) => (release = res)) : { data: "x" + n, metadata: {} }));
  r.fallback.start(4, {}, r.fallback.claim(4));
  await r.clock.advance(1000 + 5000); // timeout at 6000, retry after 1000 → blocked
  await r.clock.advance(3000);
  assert.equal(r.captures.length, 1);
  assert.ok(r.log.lines.some((l) => l.text.includes("la capture précédente n'a toujours pas répondu")));
  release({ data: "late", metadata: {} });
  await r.clock.advance(0);
  assert.equal(r.captures.length, 2);
  assert.deepEqual(r.frames.map((f) => f.data), ["x2"]); // the late answer is ignored
});

test("screencast images during a capture: four are induced, the fifth is real", async () => {
  let release;
  const r = rig(() => new Promise((res) => (release = res)));
  r.fallback.start(5, {}, r.fallback.claim(5));
  await r.clock.advance(1000);
  for (let i = 0; i < 4; i++) assert.equal(r.fallback.onScreencastFrame(5), false);
  assert.equal(r.fallback.onScreencastFrame(5), true);
  assert.equal(r.fallback.state(5).mode, "screencast");
  release({ data: "old", metadata: {} });
  await r.clock.advance(0);
  assert.equal(r.frames.length, 0);
  assert.equal(r.fallback.state(5).counters.capturesJetees, 1);
  assert.equal(r.fallback.onScreencastFrame(99), true); // no stream: emitted as is
});

test("stale starts, quick restarts and a lost link", async () => {
  const r = rig((n) => ({ data: "d" + n, metadata: {} }));
  const order = r.fallback.claim(8);
  r.fallback.stop(8, "screencast_stop"); // the stop wins over a start still waiting on Chrome
  assert.equal(r.fallback.start(8, {}, order), false);
  r.fallback.start(8, {}, r.fallback.claim(8));
  await r.clock.advance(1200);
  assert.equal(r.captures.length, 1);
  r.fallback.stop(8, "screencast_stop");
  await r.clock.advance(300);
  r.fallback.start(8, {}, r.fallback.claim(8)); // within 1000 ms: keeps the capture mode, captures at once
  await r.clock.advance(0);
  assert.equal(r.captures.length, 2);
  assert.equal(r.fallback.state(8).mode, "capture");
  const late = r.fallback.claim(9);
  await r.clock.advance(10);
  assert.equal(r.fallback.stopStartedBefore(r.clock.now(), "lien avec le pont perdu"), 1);
  assert.equal(r.fallback.start(9, {}, late), false);
  assert.equal(r.fallback.size(), 0);
});

test("capture planning fits the panel and never enlarges", () => {
  assert.equal(FF.captureScale(1280, 800, 2, 1280, 800), 0.5);
  assert.equal(FF.captureScale(320, 200, 1, 1280, 800), 1);
  assert.equal(FF.captureScale(1280, 800, 0, 0, 0), 1);
  assert.equal(FF.captureScale(1e9, 1e9, 1, 1, 1), 0.01);
  const plan = FF.capturePlan({ cssVisualViewport: { clientWidth: 1280, clientHeight: 800, pageX: 0, pageY: 40, scale: 1 } },
    2, { maxWidth: 1280, maxHeight: 800 }, 2000, undefined);
  assert.deepEqual(JSON.parse(JSON.stringify(plan)), {
    params: { format: "jpeg", quality: 85, clip: { x: 0, y: 40, width: 1280, height: 800, scale: 0.5 } },
    metadata: { offsetTop: 0, pageScaleFactor: 1, deviceWidth: 1280, deviceHeight: 800, scrollOffsetX: 0, scrollOffsetY: 40, timestamp: 2 },
  });
  assert.equal(FF.capturePlan({ cssLayoutViewport: { clientWidth: 0, clientHeight: 5 } }, 1, {}, 0, 85), null);
});

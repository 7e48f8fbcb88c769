// Loads the extension's classic scripts as Chrome does, one shared global each, into a vm context
// holding a fake chrome, a fake clock and the real WebCrypto.
"use strict";
const fs = require("node:fs");
const path = require("node:path");
const vm = require("node:vm");

const DIR = path.join(__dirname, "..");
const read = (name) => fs.readFileSync(path.join(DIR, name), "utf8");

// Timers run only when the test moves the clock; work between them (promises, WebCrypto) is let
// finish before the next one.
function fakeClock(start = 1_760_000_000_000) {
  let now = start;
  let seq = 0;
  const timers = new Map();
  const clock = {
    now: () => now,
    setTimeout(fn, ms) {
      const id = ++seq;
      timers.set(id, { at: now + Math.max(0, ms || 0), fn, id });
      return id;
    },
    clearTimeout(id) {
      timers.delete(id);
    },
    pending: () => timers.size,
    async settle() {
      // WebCrypto answers from a worker thread, not as a microtask.
      for (let i = 0; i < 4; i++) {
        for (let j = 0; j < 10; j++) await new Promise((r) => setImmediate(r));
        await new Promise((r) => setTimeout(r, 2));
      }
    },
    async advance(ms) {
      const end = now + ms;
      await clock.settle();
      for (;;) {
        let next = null;
        for (const t of timers.values()) if (t.at <= end && (!next || t.at < next.at || (t.at === next.at && t.id < next.id))) next = t;
        if (!next) break;
        timers.delete(next.id);
        now = next.at;
        next.fn();
        await clock.settle();
      }
      now = end;
    },
  };
  return clock;
}

function load(files, extra = {}) {
  const clock = extra.clock || fakeClock();
  const context = vm.createContext({
    console: extra.console || { log() {}, info() {}, warn() {}, error() {}, debug() {} },
    crypto: globalThis.crypto,
    TextEncoder,
    TextDecoder,
    atob,
    btoa,
    URL,
    chrome: extra.chrome || {},
    Date: { now: clock.now },
    setTimeout: clock.setTimeout,
    clearTimeout: clock.clearTimeout,
  });
  for (const f of files) vm.runInContext(read(f), context, { filename: f });
  return { context, clock };
}

// A log that keeps its lines, for checks on what is (never) written.
function recordingLog() {
  const lines = [];
  const push = (level) => (text, fields) => lines.push({ level, text, fields: fields === undefined ? null : JSON.parse(JSON.stringify(fields)) });
  return { lines, info: push("info"), warn: push("warn"), error: push("error"), text: () => JSON.stringify(lines) };
}

module.exports = { load, fakeClock, read, recordingLog, DIR };

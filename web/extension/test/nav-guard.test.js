"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const { load } = require("./harness.js");

const { context } = load(["nav-guard.js"]);
const NG = context.KestruneNavGuard;

test("a guard's sites: hosts, case, a final dot, schemes", () => {
  const cases = [
    ["http://a.b/", true],
    ["https://x.a.b/path?q=1", true],
    ["http://A.B./", true],
    ["about:blank", true],
    ["http://ba.b/", false],
    ["http://a.b.c/", false],
    ["ftp://a.b/", false],
    ["javascript:alert(1)", false],
    ["not a url", false],
  ];
  for (const [url, want] of cases) assert.equal(NG.urlAllowed(url, ["a.b"]), want, url);
});

test("sites are checked before any guard is set", () => {
  assert.deepEqual([...NG.cleanSites(["a.b", "a.b", "x.y"])], ["a.b", "x.y"]);
  for (const bad of [["nodot"], ["A.B"], ["a b.c"], [""], [1], "a.b", Array.from({ length: 201 }, (_, i) => `s${i}.b`)]) {
    assert.throws(() => NG.cleanSites(bad), /bad_sites/, JSON.stringify(bad).slice(0, 40));
  }
});

test("addresses leave the extension stripped of query and fragment", () => {
  assert.equal(NG.stripUrl("https://a.b/p/q?token=1#frag"), "https://a.b/p/q");
  assert.equal(NG.stripUrl("about:blank"), "about:");
  assert.equal(NG.stripUrl("data:text/html,secret"), "data:");
  assert.equal(NG.stripUrl("::"), "");
  assert.equal(NG.hostOf("nope"), "<non web>");
});

test("withLimit fails with TimeoutError after its time", async () => {
  const clock = require("./harness.js").fakeClock();
  const { context: c } = load(["nav-guard.js"], { clock });
  const never = new Promise(() => {});
  const limited = c.KestruneNavGuard.withLimit(never, 2000);
  let err = null;
  limited.catch((e) => (err = e));
  await clock.advance(1999);
  assert.equal(err, null);
  await clock.advance(1);
  assert.equal(err.name, "TimeoutError");
  assert.equal(err.message, "délai dépassé");
  assert.equal(await c.KestruneNavGuard.withLimit(Promise.resolve(7), 10), 7);
});

test("two first draws of the agent group's title share one token", async () => {
  const data = {};
  let writes = 0;
  const local = { get: async (k) => (k in data ? { [k]: data[k] } : {}), set: async (o) => { writes++; Object.assign(data, o); } };
  const title = NG.groupTitler(local);
  const [a, b] = await Promise.all([title(), title()]);
  assert.equal(a, b);
  assert.match(a, /^Agents Kestrune [0-9a-f]{4}$/);
  assert.equal(writes, 1);
  assert.equal(await NG.groupTitler(local)(), a); // kept across lives of the worker
});

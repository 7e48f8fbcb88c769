"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const { load, read, recordingLog } = require("./harness.js");

const { context } = load(["cookie-seal.js", "cookie-sync.js"]);
const Sync = context.KestruneCookieSync;
const Seal = context.KestruneCookieSeal;
const policy = Sync.makePolicy(read("psl.txt"), read("blocked-sites.json"));
const plain = (v) => JSON.parse(JSON.stringify(v));

test("the modules publish frozen globals", () => {
  assert.ok(Object.isFrozen(Sync));
  assert.ok(Object.isFrozen(Seal));
  assert.throws(() => { context.KestruneCookieSync = null; Sync.makePolicy = null; });
});

test("site floor", () => {
  const cases = [
    ["site.test", null],
    ["www.example.co.uk", null],
    ["co.uk", "public_suffix"],
    ["com", "syntax"],
    ["127.0.0.1", "numeric_tld"],
    ["127.1", "numeric_tld"],
    ["0x7f.1", "numeric_tld"],
    ["a.0x7f", "numeric_tld"],
    ["Site.test", "syntax"],
    ["-a.test", "syntax"],
    ["a..test", "syntax"],
    ["a".repeat(64) + ".test", "syntax"],
    [42, "syntax"],
    ["paypal.com", "blocked_site"],
    ["www.paypal.com", "blocked_site"],
    ["microsoft.com", "blocked_site"], // a parent of a deny-listed host
    ["learn.microsoft.com", "blocked_site"], // the same registrable domain
    ["outlook.fr", "blocked_site"], // a pattern under any country suffix
    ["www.youtube.co.uk", "blocked_site"],
    ["accounts.google.com", "blocked_site"],
    ["x.mail.google.fr", "blocked_site"],
    ["google.com", "blocked_site"], // the bare domain
    ["docs.google.com", null],
  ];
  for (const [site, want] of cases) assert.equal(policy.checkSite(site), want, String(site));
});

test("policy counts and the Public Suffix List", () => {
  assert.ok(policy.rules > 1000);
  assert.equal(policy.siteEntries, 22);
  assert.equal(policy.patternEntries, 2);
  assert.equal(policy.registrable("a.b.example.co.uk"), "example.co.uk");
  assert.equal(policy.registrable(".Example.COM"), "example.com");
  assert.equal(policy.registrable("co.uk"), null);
  assert.throws(() => Sync.makePolicy("com\nnet\n", read("blocked-sites.json")), /psl_too_small/);
  assert.throws(() => Sync.makePolicy(read("psl.txt"), '{"sites": []}'), /blocked_sites_missing/);
  assert.throws(() => Sync.makePolicy(read("psl.txt"), '{"sites": [{"site": "a.test", "tld": "x", "reason": "r"}]}'),
    /blocked_sites_bad_entry/);
  assert.throws(() => Sync.makePolicy(read("psl.txt"), '{"sites": [{"pattern": "x", "reason": "r"}]}'),
    /blocked_sites_bad_entry/);
  const withTld = Sync.makePolicy(read("psl.txt"), '{"sites": [{"tld": "bank", "reason": "r"}]}');
  assert.equal(withTld.checkSite("my.bank"), "blocked_site");
  assert.equal(withTld.blockedCookieDomain(".x.my.bank"), true);
});

test("which cookies a site receives", () => {
  const cases = [
    ["site.test", true, "site.test", true],
    [".sub.site.test", false, "site.test", true],
    ["other.test", false, "site.test", false],
    ["example.com", true, "www.example.com", false], // host-only parent
    [".example.com", false, "www.example.com", true], // domain cookie of the parent
    [".co.uk", false, "example.co.uk", false], // never a public suffix's
    [".google.com", false, "docs.google.com", true],
    ["ple.com", false, "example.com", false],
  ];
  for (const [domain, hostOnly, site, want] of cases) {
    assert.equal(policy.cookieInSite(domain, !hostOnly ? false : true, site), want, `${domain} ${site}`);
  }
  assert.equal(policy.blockedCookieDomain(".accounts.google.com"), true);
  assert.equal(policy.blockedCookieDomain(".google.com"), false); // the bare-domain rule is for sites
  assert.equal(policy.blockedCookieDomain("www.paypal.com"), true);
  assert.equal(policy.blockedCookieDomain("outlook.de"), true);
});

// The sealing runs in the real WebCrypto, whose work the fake clock does not hurry: wait for it in
// real time, within a bound.
async function until(ok, ms = 5000) {
  const end = Date.now() + ms;
  while (!ok() && Date.now() < end) await new Promise((done) => setTimeout(done, 5));
  return ok();
}

async function daemonKey() {
  const pair = await crypto.subtle.generateKey({ name: "ECDH", namedCurve: "P-256" }, true, ["deriveBits"]);
  return Buffer.from(await crypto.subtle.exportKey("raw", pair.publicKey)).toString("base64");
}

async function signer() {
  const pair = await crypto.subtle.generateKey({ name: "ECDSA", namedCurve: "P-256" }, false, ["sign", "verify"]);
  const raw = new Uint8Array(await crypto.subtle.exportKey("raw", pair.publicKey));
  return { privateKey: pair.privateKey, sid: await Seal.sidOf(raw), pubB64: Buffer.from(raw).toString("base64") };
}

const KID = "0123456789abcdef";
const KID2 = "fedcba9876543210";

async function rig(options = {}) {
  const clock = require("./harness.js").fakeClock();
  const log = recordingLog();
  const emitted = [];
  const stored = [];
  const jar = options.cookies || [
    { name: "sid", value: "TOPSECRET-1", domain: "site.test", path: "/", secure: false, httpOnly: true,
      sameSite: "lax", hostOnly: true, session: false, expirationDate: 1893456000, storeId: "0" },
    { name: "p", value: "TOPSECRET-2", domain: ".site.test", path: "/x", secure: true, httpOnly: false,
      sameSite: "no_restriction", hostOnly: false, session: true, expirationDate: 5 },
  ];
  const sg = await signer();
  let failStore = false;
  const sync = Sync.createCookieSync({
    policy,
    getCookies: async ({ domain }) => jar.filter((c) => c.domain.replace(/^\./, "").endsWith(domain)),
    seal: (kid, site, issued, cookies, pub) => Seal.sealSnapshot(kid, site, issued, cookies, pub, sg),
    emit: (event, payload) => emitted.push({ event, payload: plain(payload) }),
    store: async (form) => {
      if (failStore) throw new Error("quota");
      stored.push(plain(form));
    },
    now: clock.now,
    setTimer: clock.setTimeout,
    clearTimer: clock.clearTimeout,
    log,
  });
  return { sync, clock, log, emitted, stored, sg, failStore: (v) => (failStore = v), pub: await daemonKey() };
}

const conf = (...machines) => ({ machines });

test("configuration versions never go back; a reset forgets them", async () => {
  const r = await rig();
  const m = (version, sites = ["site.test"]) => ({ kid: KID, pub: r.pub, sites, version });
  assert.deepEqual(plain(await r.sync.config(conf(m(100)))), { ok: true, sites: 1 });
  assert.equal(r.emitted.length, 1);
  // The same configuration again is accepted and copies nothing.
  assert.deepEqual(plain(await r.sync.config(conf(m(100)))), { ok: true, sites: 1 });
  assert.equal(r.emitted.length, 1);
  assert.deepEqual(plain(await r.sync.config(conf(m(99)))),
    { ok: false, sites: 1, reason: "stale_version", kid: KID, seen_version: 100 });
  assert.deepEqual(plain(await r.sync.config(conf(m(100, ["site.test", "b.test"])))),
    { ok: false, sites: 1, reason: "stale_version", kid: KID, seen_version: 100 });
  // An empty list stops every copy but keeps what was seen.
  assert.deepEqual(plain(await r.sync.config(conf())), { ok: true, sites: 0 });
  assert.equal((await r.sync.config(conf(m(50)))).reason, "stale_version");
  assert.deepEqual(plain(await r.sync.reset()), { ok: true, sites: 0 });
  assert.deepEqual(plain(await r.sync.config(conf(m(1)))), { ok: true, sites: 1 });
  assert.deepEqual(plain(r.sync.state()),
    { ok: true, sites: 1, machines: [{ kid: KID, version: 1, sites: ["site.test"] }], seen_count: 1 });
  assert.deepEqual(r.stored.at(-1), { machines: [{ kid: KID, pub: r.pub, sites: ["site.test"], version: 1 }], seen: { [KID]: 1 } });
});

test("refused configurations say why and change nothing", async () => {
  const r = await rig();
  const now = r.clock.now();
  const ok = { kid: KID, pub: r.pub, sites: ["site.test"], version: 7 };
  const cases = [
    [{ machines: "x" }, { reason: "machines" }],
    [conf(...Array.from({ length: 9 }, (_, i) => ({ ...ok, kid: KID.slice(0, 15) + i }))), { reason: "machines" }],
    [conf({ ...ok, kid: "0123456789ABCDEF" }), { reason: "machine" }],
    [conf({ ...ok, pub: ok.pub.slice(1) }), { reason: "machine" }],
    [conf(ok, ok), { reason: "duplicate_kid" }],
    [conf({ ...ok, version: 1.5 }), { reason: "version" }],
    [conf({ ...ok, version: 2 ** 53 }), { reason: "version" }],
    [conf({ ...ok, version: -1 }), { reason: "version" }],
    [conf({ ...ok, version: now + 86_400_001 }), { reason: "version_future", kid: KID }],
    [conf({ ...ok, sites: Array.from({ length: 51 }, (_, i) => `s${i}.test`) }), { reason: "sites" }],
    [conf({ ...ok, sites: ["site.test", "co.uk"] }), { reason: "public_suffix" }],
    [conf({ ...ok, sites: ["0x7f.1"] }), { reason: "numeric_tld" }],
    [conf({ ...ok, sites: ["Site.test"] }), { reason: "syntax" }],
    [conf({ ...ok, sites: ["stripe.com"] }), { reason: "blocked_site" }],
    [{ machines: [], pad: "x".repeat(65536) }, { reason: "too_large" }],
  ];
  for (const [payload, want] of cases) {
    const got = plain(await r.sync.config(payload));
    assert.deepEqual(got, { ok: false, sites: 0, ...want }, JSON.stringify(want));
  }
  assert.equal((await r.sync.config(conf({ ...ok, version: now + 86_400_000 }))).ok, true);
  assert.equal(r.emitted.length, 1);
  assert.equal(r.stored.length, 1);
});

test("a failed store only narrows what is copied", async () => {
  const r = await rig();
  const m = (version, sites) => ({ kid: KID, pub: r.pub, sites, version });
  await r.sync.config(conf(m(10, ["site.test", "b.test"])));
  r.failStore(true);
  assert.deepEqual(plain(await r.sync.config(conf(m(11, ["site.test", "c.test"])))), { ok: false, sites: 1, reason: "storage_failed" });
  assert.deepEqual(plain(r.sync.state().machines), [{ kid: KID, version: 10, sites: ["site.test"] }]);
  assert.equal(r.emitted.filter((e) => e.payload.site === "c.test").length, 0);
  assert.deepEqual(plain(await r.sync.reset()), { ok: false, sites: 0, reason: "storage_failed" });
  assert.equal(r.sync.state().seen_count, 1);
  r.failStore(false);
  assert.equal((await r.sync.config(conf(m(10, ["site.test"])))).reason, "stale_version");
});

test("copies: debounced cookie changes, alarms, and no cookie in any log", async () => {
  const r = await rig();
  await r.sync.config(conf({ kid: KID, pub: r.pub, sites: ["site.test"], version: 5 },
    { kid: KID2, pub: await daemonKey(), sites: ["empty.test"], version: 5 }));
  assert.equal(r.emitted.length, 2);
  const first = r.emitted[0].payload;
  assert.equal(first.kid, KID);
  assert.deepEqual(Object.keys(first.sealed), ["v", "kid", "site", "issued_ms", "sid", "epk", "iv", "ct", "sig"]);
  assert.equal(first.sealed.issued_ms, r.clock.now());
  assert.equal(first.sealed.sid, r.sg.sid);
  for (let i = 0; i < 10; i++) {
    r.sync.onCookieChanged({ cookie: { domain: ".site.test", hostOnly: false } });
    await r.clock.advance(400);
  }
  r.sync.onCookieChanged({ cookie: { domain: "unrelated.test", hostOnly: true } });
  assert.equal(r.emitted.length, 2);
  await r.clock.advance(1000);
  await until(() => r.emitted.length >= 3);
  assert.equal(r.emitted.length, 3);
  assert.equal(r.emitted[2].payload.site, "site.test");
  const all = plain(await r.sync.copyAll());
  assert.deepEqual(all, { ok: true, sites: 2, results: [{ kid: KID, site: "site.test", ok: true }, { kid: KID2, site: "empty.test", ok: true }] });
  assert.ok(!r.log.text().includes("TOPSECRET"));
  assert.ok(!r.log.text().includes('"/x"'));
  const sealedLine = r.log.lines.find((l) => l.text.endsWith("copie scellée"));
  assert.deepEqual(Object.keys(sealedLine.fields), ["site", "kid", "cookies", "parents", "octets"]);
});

test("a bad daemon key is logged by its code alone", async () => {
  const r = await rig();
  const badPub = Buffer.concat([Buffer.from([2]), Buffer.alloc(64, 1)]).toString("base64");
  await r.sync.config(conf({ kid: KID, pub: badPub, sites: ["site.test"], version: 1 }));
  assert.equal(r.emitted.length, 0);
  const line = r.log.lines.find((l) => l.text.endsWith("copie impossible"));
  assert.deepEqual(line.fields, { site: "site.test", kid: KID, erreur: "bad_dudove_pub" });
});

test("restore is tolerant and copies nothing", async () => {
  const r = await rig();
  await r.sync.restore({
    machines: [
      { kid: KID, pub: r.pub, sites: ["site.test", "site.test", "paypal.com"], version: 9 },
      { kid: "bad", pub: r.pub, sites: [], version: 1 },
    ],
    seen: { [KID2]: 40, nope: 3 },
  });
  assert.deepEqual(plain(r.sync.state()),
    { ok: true, sites: 1, machines: [{ kid: KID, version: 9, sites: ["site.test"] }], seen_count: 2 });
  assert.equal(r.emitted.length, 0);
  assert.equal((await r.sync.config(conf({ kid: KID2, pub: r.pub, sites: [], version: 39 }))).seen_version, 40);
});

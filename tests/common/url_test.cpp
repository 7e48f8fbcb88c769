/*
 * Compares common::url::parse with the URL class of Node on a list of difficult spellings, so the
 * expected values come from a live run and not from a table kept by hand. from_node sends the
 * whole of CASES to one node process and reads back one result per input, in the same order; the
 * test then pairs them by index. Smaller tests check the kind of host found and form encoding. The
 * comparison needs a node program that can be run.
 */
#include "common/url.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "common/process.hpp"

namespace {

using common::url::HostKind;
using common::url::parse;

// Spellings whose host a check could read otherwise than a browser: number forms of IPv4,
// bracketed IPv6, international names, percent-encoded hosts, user parts, default ports.
const std::vector<std::string> CASES = {
    "https://example.com",
    " HTTPS://WWW.Example.CO.UK:8443/x?y",
    "http://example.com:80/a/../b/./c",
    "https://example.com:443",
    "wss://example.com:443/",
    "ws://example.com:8080/",
    "ftp://example.com:21/",
    "http://user:pa:ss@host.example/",
    "http://a@b@c.example/",
    "http://0x7f.1/",
    "http://0x7f.1",
    "http://127.1/",
    "http://2130706433/",
    "http://017700000001/",
    "http://0x7f000001/",
    "http://0x/",
    "http://1.2.3.4./",
    "http://1.2.3.256/",
    "http://1.2.3.4.5/",
    "http://999999999999/",
    "http://foo.0x10/",
    "http://foo.09/",
    "http://1..2/",
    "https://[::1]/",
    "https://[::1]:8443/",
    "http://[0:0:0:0:0:0:0:1]/",
    "http://[2001:db8:0:0:1:0:0:1]/",
    "http://[::ffff:127.0.0.1]/",
    "http://[1:0::]/",
    "http://[::]/",
    "http://[1::2::3]/",
    "http://[::1/",
    "http://[::127.0.0.01]/",
    "http://[1:2:3:4:5:6:7:8:9]/",
    "https://Bücher.example/",
    "https://ｅｘａｍｐｌｅ.com/",
    "https://xn--bcher-kva.example/",
    "https://XN--BCHER-KVA.example/",
    "https://xn--a.example/",
    "https://faß.de/",
    "https://%65xample.com/",
    "https://%31%32%37.0.0.1/",
    "https://ex%25ample.com/",
    "https://exa mple.com/",
    "https://exa<mple.com/",
    "https://a_b.example/",
    "https://-a-.example/",
    "https://example.com./",
    "https://a..b/",
    "http:\\\\example.com\\path",
    "https:example.com",
    "https:///example.com",
    "http://",
    "http://:80/",
    "http://@example.com/",
    "http://example.com:65536/",
    "http://example.com:0080/",
    "http://example.com:x/",
    "https://e\txample.co\nm/",
    "file:///etc/passwd",
    "file://localhost/etc",
    "file://host.example/share",
    "file:///C|/x/../..",
    "mailto:someone@example.com",
    "foo://Host.Example:99/p?q#f",
    "foo://[::1]/",
    "foo://a b/",
    "javascript:alert(1)",
    "blob:https://example.com:8443/uuid",
    "blob:ftp://example.com/uuid",
    "data:text/plain,hi",
    "//example.com/",
    "example.com",
    "1http://example.com",
    "http://example.com/a b?c d#e f",
    "https://example.com/?a'b",
    "foo://x/?a'b",
    "http://example.com/%2e%2E/x",
    "http://example.com/é?é#é",
};

// One answer from node. When ok is false node refused the input, and the strings stay empty.
struct Parsed {
    bool ok = false;
    std::string href, host, hostname, origin;
};

std::vector<Parsed> from_node() {
    // Standard input arrives in pieces, so the script gathers all of it before parsing. new URL
    // throws on an input it refuses; the catch turns that into a plain result, so one refusal does
    // not end the run for the others.
    const char* script = R"js(
let input = '';
process.stdin.on('data', d => input += d);
process.stdin.on('end', () => {
  const out = JSON.parse(input).map(s => {
    try {
      const u = new URL(s);
      return {ok: true, href: u.href, host: u.host, hostname: u.hostname, origin: u.origin};
    } catch (e) { return {ok: false}; }
  });
  process.stdout.write(JSON.stringify(out));
});
)js";
    common::process::Spec spec;
    spec.program = "node";
    spec.args = {"-e", script};
    // The inputs travel as a JSON array, so tabs, newlines and quotes inside them are escaped and
    // arrive as they were.
    auto run = common::process::run(spec, std::chrono::seconds(30), nlohmann::json(CASES).dump());
    EXPECT_TRUE(run && run->status == 0) << (run ? run->err : run.error());
    std::vector<Parsed> out;
    if (!run || run->status != 0) return out;
    for (const auto& item : nlohmann::json::parse(run->out)) {
        Parsed p;
        p.ok = item.at("ok").get<bool>();
        // A refused input carries ok alone, and at throws on a missing key.
        if (p.ok) {
            p.href = item.at("href").get<std::string>();
            p.host = item.at("host").get<std::string>();
            p.hostname = item.at("hostname").get<std::string>();
            p.origin = item.at("origin").get<std::string>();
        }
        out.push_back(std::move(p));
    }
    return out;
}

TEST(Url, ReadsHostsAndOriginsAsNodeDoes) {
    const auto expected = from_node();
    // The loop below reads expected at each index of CASES, so it must not run on the empty list
    // that a failed run returns.
    ASSERT_EQ(expected.size(), CASES.size());
    for (std::size_t i = 0; i < CASES.size(); ++i) {
        SCOPED_TRACE(CASES[i]);
        const auto u = parse(CASES[i]);
        // Accepting what node refuses counts as a failure just as much as refusing what it
        // accepts.
        ASSERT_EQ(u.has_value(), expected[i].ok);
        if (!u) continue;
        std::string host = u->host.value_or("");
        if (u->port) host += ":" + std::to_string(*u->port);
        EXPECT_EQ(u->href(), expected[i].href);
        EXPECT_EQ(host, expected[i].host);
        EXPECT_EQ(u->host.value_or(""), expected[i].hostname);
        EXPECT_EQ(u->origin(), expected[i].origin);
    }
}

TEST(Url, TellsAddressesFromNames) {
    // "0x7f.1" and "1.2.3.4." end in a number, so they are read as IPv4 addresses, while
    // "foo.09.example" ends in a name and stays a domain. "foo" is not one of the special schemes
    // of the URL standard, so its host is kept opaque.
    const struct {
        const char* input;
        HostKind kind;
    } cases[] = {
        {"http://0x7f.1/", HostKind::Ipv4},
        {"http://1.2.3.4./", HostKind::Ipv4},
        {"https://[::1]/", HostKind::Ipv6},
        {"https://foo.09.example/", HostKind::Domain},
        {"https://xn--bcher-kva.example/", HostKind::Domain},
        {"foo://Host/", HostKind::Opaque},
        {"file:///x", HostKind::Empty},
    };
    for (const auto& c : cases) {
        const auto u = parse(c.input);
        ASSERT_TRUE(u) << c.input;
        EXPECT_EQ(u->host_kind, c.kind) << c.input;
    }
    EXPECT_FALSE(parse("mailto:x@example.com")->host);
    EXPECT_EQ(parse("nope").error().kind, common::ErrorKind::invalid);
}

TEST(Url, FormValuesEncodeAsAFormDoes) {
    // A space becomes "+", "é" becomes its two UTF-8 bytes C3 A9, and * - . _ stay. The tilde is
    // encoded, which encodeURIComponent in JavaScript would not do.
    EXPECT_EQ(common::url::form_value("Nova Ré/x*-._~"), "Nova+R%C3%A9%2Fx*-._%7E");
    // Left as they are, "&" and "=" would end the value and begin another field named msg.
    EXPECT_EQ(common::url::form_value("a&msg=1"), "a%26msg%3D1");
}

} // namespace

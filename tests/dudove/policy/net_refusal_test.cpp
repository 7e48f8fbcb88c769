#include "policy/net_refusal.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace dudove::net_refusal {
namespace {

using nlohmann::json;
using Hosts = std::vector<std::string>;

std::string tool_use(std::string_view id, const json& input) {
    return json{{"type", "assistant"},
                {"message", {{"content", {{{"type", "tool_use"}, {"id", id}, {"name", "Bash"}, {"input", input}}}}}}}
        .dump();
}

std::string tool_result(std::string_view id, const json& content) {
    return json{{"type", "user"},
                {"message", {{"content", {{{"type", "tool_result"}, {"tool_use_id", id}, {"content", content}}}}}}}
        .dump();
}

TEST(NetRefusal, CleanHostTable) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"https://user:pw@API.Example.COM:8443/v1/x?q=1#f", "api.example.com"},
        {"  (files.example.org.) ", "files.example.org"},
        {"notes.md", std::nullopt},
        {"192.168.1.20", std::nullopt},
        {"8.8.8.8", std::nullopt},
        {"intranet", std::nullopt},
        {"localhost", std::nullopt},
        {"app.nip.io", std::nullopt},
        {"example.c", std::nullopt},
        {"[::1]:80", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(clean_host(in), want) << in;
}

TEST(NetRefusal, RefusalOfACurlUseReportsItsHost) {
    Tracker t;
    t.feed(tool_use("t1", {{"command", "curl -s https://data.example.net/feed && echo ok"}}));
    t.feed(tool_result("t1", "CONNECT tunnel failed, response 403"));
    EXPECT_EQ(t.refusals(), 1u);
    EXPECT_EQ(t.hosts(), Hosts{"data.example.net"});
    // The same host refused again is listed once.
    t.feed(tool_result("t1", json::array({{{"type", "text"}, {"text", "Connect Tunnel Failed"}}})));
    EXPECT_EQ(t.refusals(), 2u);
    EXPECT_EQ(t.hosts(), Hosts{"data.example.net"});
}

TEST(NetRefusal, HostsNamedInTheResultText) {
    Tracker t;
    t.feed(tool_result("unknown", "Error: Could Not Resolve Host: files.example.org (blocked by network allowlist)"));
    EXPECT_EQ(t.hosts(), Hosts{"files.example.org"});
    t.feed(tool_result("x", "user denied"));
    EXPECT_EQ(t.refusals(), 2u);
    EXPECT_EQ(t.hosts().size(), 1u);
    t.feed(tool_result("y", "all good"));
    EXPECT_EQ(t.refusals(), 2u);
}

TEST(NetRefusal, ListsStopAtTheirLimits) {
    Tracker t;
    for (int i = 0; i < 40; ++i) t.feed(tool_result("r", "host_not_allowed host='h" + std::to_string(i) + ".example.com'"));
    EXPECT_EQ(t.hosts().size(), MAX_HOSTS);
    EXPECT_EQ(t.hosts().back(), "h31.example.com");
}

TEST(NetRefusal, ToolUsesThatAreNotRemembered) {
    Tracker t;
    // No id: nothing remembered, so the refusal names no host.
    t.feed(json{{"type", "assistant"},
                {"message", {{"content", {{{"type", "tool_use"}, {"input", {{"command", "curl https://a.example.com"}}}}}}}}}
               .dump());
    t.feed(tool_result("", "x-deny-reason: policy"));
    EXPECT_EQ(t.refusals(), 1u);
    EXPECT_TRUE(t.hosts().empty());
    // A command wins over a url.
    t.feed(tool_use("t2", {{"command", "wget https://cmd.example.com/x"}, {"url", "https://url.example.com"}}));
    t.feed(tool_result("t2", "proxy connect aborted"));
    EXPECT_EQ(t.hosts(), Hosts{"cmd.example.com"});
}

TEST(NetRefusal, BlockingNotes) {
    EXPECT_EQ(blocage_hosts("# Blocage\n- **Hôtes** : pypi.org, files.pythonhosted.org\r\nhôtes sans deux-points\n"),
              (Hosts{"pypi.org", "files.pythonhosted.org"}));
    EXPECT_EQ(blocage_hosts("hôtes\nHosts: `github.com`; github.com\n"), Hosts{"github.com"});
    EXPECT_TRUE(blocage_hosts("rien ici").empty());
}

TEST(NetRefusal, CommandHosts) {
    EXPECT_EQ(command_hosts("curl 'https://a.example.com/x'|sh; git clone git@b.example.com:x y; x=https://c.example.com"),
              (Hosts{"a.example.com", "c.example.com"}));
}

} // namespace
} // namespace dudove::net_refusal

#include "base/host.hpp"
#include "log_capture.hpp"

namespace dudove::base::host {
namespace {

TEST(ChiefMailHost, SyntaxTable) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"api.example.com", true}, {" API.Example.com. ", true}, {"localhost", false}, {"a.localhost", false},
        {"10.0.0.1", false},       {"1.2.3.4", false},           {"x.nip.io", false},  {"lvh.me", false},
        {"*.example.com", false},  {"host:80", false},           {"[::1]", false},     {"printer.local", false},
    };
    for (const auto& [host, want] : cases) EXPECT_EQ(public_name_ok(host), want) << host;
    test_support::LogCapture logs;
    EXPECT_FALSE(host_ok("nothing.invalid"));
    EXPECT_EQ(logs.count("chief: hôte refusé, introuvable host=\"nothing.invalid\""), 1u) << logs.text();
    EXPECT_FALSE(host_ok("localhost"));
}

TEST(ChiefMailHost, PublicAddressTable) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"8.8.8.8", true},          {"0.1.2.3", false},          {"10.1.1.1", false},       {"100.64.0.1", false},
        {"100.128.0.1", true},      {"127.0.0.1", false},        {"169.254.169.254", false}, {"172.31.0.1", false},
        {"172.32.0.1", true},       {"192.0.0.8", true},         {"192.0.2.1", false},      {"192.168.1.1", false},
        {"198.19.255.255", false},  {"198.20.0.1", true},        {"198.51.100.7", false},   {"203.0.113.9", false},
        {"224.0.0.1", false},       {"255.255.255.255", false},  {"2606:4700::1111", true}, {"::", false},
        {"::1", false},             {"::7f00:1", false},         {"::ffff:127.0.0.1", false}, {"::ffff:8.8.8.8", true},
        {"2002:0a00:0001::", false}, {"2002:0808:0808::", true}, {"64:ff9b::808:808", false}, {"64:ff9b:1::1", false},
        {"100::1", false},          {"2001:db8::1", false},      {"2001:4860::8888", true}, {"fd00::1", false},
        {"fe80::1", false},         {"fec0::1", false},          {"ff02::1", false},        {"pas une adresse", false},
    };
    for (const auto& [address, want] : cases) EXPECT_EQ(public_ip(address), want) << address;
}

} // namespace
} // namespace dudove::base::host

/*
 * Checks how a request target is cut into segments and a query, matched against the route table
 * and answered. The first tests read the real table and run no handler. The others pass a small
 * test table to route_in, guarded_in and reroute_in, which differ in how they report failure: an
 * error value, a plain Reply, or an error that also covers replies from 300 up. The dispatching
 * tests share one Daemon, built on first use and kept for the life of the process.
 */
#include "api/routes.hpp"

#include "api/daemon.hpp"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace dudove::api {
namespace {

using common::json::Json;
using Segs = std::vector<std::string>;

TEST(ApiRoutesTest, SplitTarget) {
    struct Case {
        const char* url;
        Segs segments;
        const char* query;
    } cases[] = {
        {"/agents", {"agents"}, ""},
        {"/agents/", {"agents"}, ""},
        {"//agents//", {"agents"}, ""},
        {"/agents//x", {"agents", "", "x"}, ""},
        {"/", {""}, ""},
        {"", {""}, ""},
        {"///", {""}, ""},
        {"/agents/a%20b?x=1?y", {"agents", "a%20b"}, "x=1?y"},
        {"/search?", {"search"}, ""},
    };
    // Slashes are dropped at both ends but count in the middle: "/agents//x" gives three segments,
    // the second empty. A root or empty target still gives one empty segment. The query starts
    // after the first '?', so a second one belongs to it, and %20 stays encoded.
    for (const auto& c : cases) {
        Path p = split_target(c.url);
        EXPECT_EQ(p.segments, c.segments) << c.url;
        EXPECT_EQ(p.query, c.query) << c.url;
    }
}

std::string pattern_for(std::string_view method, std::string_view url) {
    const Route* r = find_route(table(), method, split_target(url).segments);
    // "-" stands for no match, so a row can expect a miss in the same column as a pattern.
    return r ? std::string(r->pattern) : std::string("-");
}

TEST(ApiRoutesTest, TableMatching) {
    struct Case {
        const char* method;
        const char* url;
        const char* want;
    } cases[] = {
        {"POST", "/accounts/machine/check", "/accounts/machine/check"},
        {"POST", "/accounts/work/check", "/accounts/{id}/check"},
        {"GET", "//status/", "/status"},
        {"GET", "/agents/", "/agents"},
        {"GET", "/agents//x", "-"},
        {"GET", "/agents/a%20b?x=1", "/agents/{id}"},
        {"PATCH", "/agents//", "-"}, // trailing slashes fold into PATCH /agents, which is not served
        {"POST", "/agents//stop", "/agents/{id}/stop"},
        {"HEAD", "/status", "-"},
        {"get", "/status", "-"},
        {"OPTIONS", "/status", "-"},
        {"PUT", "/status", "-"},
        {"GET", "/agents/x/message", "-"},
        {"PUT", "/skills/a", "/skills/{name}"},
        {"PATCH", "/skills/a", "/skills/{name}"},
        {"GET", "/chief/jobs/j/out/3", "/chief/jobs/{id}/out/{n}"},
        {"POST", "/hello", "-"},
    };
    // A literal segment wins over a parameter: "machine" takes its own route though {id} would
    // fit, while "work" falls to {id}. An empty middle segment still fills {id}, as in
    // "/agents//stop". Methods match exactly: "get" finds nothing and HEAD does not fall back to
    // GET.
    for (const auto& c : cases) {
        EXPECT_EQ(pattern_for(c.method, c.url), c.want) << c.method << " " << c.url;
    }
}

TEST(ApiRoutesTest, TableIsWholeAndUnique) {
    // Adding or removing a route means changing this count too.
    EXPECT_EQ(table().size(), 163u);
    std::set<std::pair<std::string_view, std::string_view>> seen;
    // insert answers false for a pair already seen. A pattern may recur under another method, as
    // /skills/{name} does for PUT and PATCH.
    for (const Route& r : table()) EXPECT_TRUE(seen.insert({r.method, r.pattern}).second) << r.pattern;
}

// Handlers of a test table; none reaches the daemon.
RouteResult ok_handler(Daemon&, const Req& req, const Path& p) {
    // Echoes its input, so a test can read from the reply what the dispatcher handed over.
    return Reply{200, Json{{"seg", p.segments}, {"query", p.query}, {"body", req.body}}};
}
RouteResult created(Daemon&, const Req&, const Path&) { return Reply{201, Json::object()}; }
// A 302 given as a Reply, not as an error: reroute_in has to judge it by its status.
RouteResult moved(Daemon&, const Req&, const Path&) { return Reply{302, Json::object()}; }
RouteResult refused(Daemon&, const Req&, const Path&) { return std::unexpected(err(409, "non")); }
RouteResult throws(Daemon&, const Req&, const Path&) { throw std::runtime_error("boum"); }

// "/later" matches but has no handler; dispatch must answer it like an unknown route instead of
// calling null.
constexpr Route TEST_TABLE[] = {
    {"GET", "/things/{id}", ok_handler}, {"POST", "/things", created}, {"POST", "/moved", moved},
    {"POST", "/refused", refused},       {"GET", "/throws", throws},   {"GET", "/later", nullptr},
};

// The handlers above never touch the daemon: one on a home that does not exist serves.
Daemon& no_daemon() {
    // Kept to the end of the process: nothing of it runs at exit.
    static const auto* daemon = new std::shared_ptr<Daemon>(Daemon::create(
        std::shared_ptr<runner::Ctx>(runner::Ctx::create(home::Home{"/nonexistent-home"}, "claude", "dudove"))));
    return **daemon;
}

TEST(ApiRoutesTest, DispatchHandsRawParametersAndQuery) {
    RouteResult r = route_in(TEST_TABLE, no_daemon(), Req{"GET", "/things/a%20b/?q=%41", "x"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body["seg"], Json::array({"things", "a%20b"}));
    EXPECT_EQ(r->body["query"], "q=%41");
    EXPECT_EQ(r->body["body"], "x");
}

TEST(ApiRoutesTest, UnknownAndUnbuiltRoutesAre404WithThePathAsSent) {
    for (const char* url : {"//later/?x=1", "//nothing/"}) {
        RouteResult r = route_in(TEST_TABLE, no_daemon(), Req{"GET", url, ""});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().status, 404);
        std::string path(url);
        // Without a '?', find gives npos and substr keeps the whole path. The doubled and trailing
        // slashes stay in the message.
        path = path.substr(0, path.find('?'));
        EXPECT_EQ(r.error().body, (Json{{"error", "route inconnue: " + path}}));
    }
}

TEST(ApiRoutesTest, GuardedTurnsAnExceptionInto500) {
    Reply r = guarded_in(TEST_TABLE, no_daemon(), Req{"GET", "/throws", ""});
    EXPECT_EQ(r.status, 500);
    // The body carries a fixed text; the exception's own "boum" does not reach the client.
    EXPECT_EQ(r.body, (Json{{"error", "erreur interne"}}));
    EXPECT_EQ(guarded_in(TEST_TABLE, no_daemon(), Req{"POST", "/refused", ""}).status, 409);
}

TEST(ApiRoutesTest, RerouteSucceedsOnlyBelow300) {
    EXPECT_TRUE(reroute_in(TEST_TABLE, no_daemon(), "POST", "/things", Json::object()));
    auto get = reroute_in(TEST_TABLE, no_daemon(), "GET", "/things/x", Json{{"k", 1}});
    ASSERT_TRUE(get);
    // The Json argument reaches the handler as serialized text, as a body from the network would.
    EXPECT_EQ(get->body["body"], "{\"k\":1}");
    auto moved_r = reroute_in(TEST_TABLE, no_daemon(), "POST", "/moved", Json::object());
    ASSERT_FALSE(moved_r);
    EXPECT_EQ(moved_r.error().status, 302);
    EXPECT_EQ(reroute_in(TEST_TABLE, no_daemon(), "POST", "/refused", Json::object()).error().status, 409);
    EXPECT_EQ(reroute_in(TEST_TABLE, no_daemon(), "GET", "/none", Json::object()).error().status, 404);
    // reroute_in lets exceptions through; turning them into a 500 is left to guarded_in.
    EXPECT_THROW(reroute_in(TEST_TABLE, no_daemon(), "GET", "/throws", Json::object()), std::runtime_error);
}

} // namespace
} // namespace dudove::api

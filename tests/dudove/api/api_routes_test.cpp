/*
 * Checks how a request finds its handler and what becomes of the handler's result. The real table
 * is matched but not dispatched: a URL is split into raw segments, the segments are looked up with
 * the method, and the pattern found is compared. The served list and the table are compared in
 * both directions, so a route added to one side alone fails. Dispatch, exception handling and
 * internal rerouting run on a small table whose handlers ignore the one daemon they share.
 */
#include "api/routes.hpp"

#include "api/daemon.hpp"
#include "runner/ctx.hpp"
#include "runner/runner.hpp"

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
    // Leading and trailing slashes are dropped, but an empty segment in the middle is kept:
    // "/agents//x" gives agents, "" and x. There is always at least one segment, so "/" and ""
    // both give a single empty one. The query starts after the first question mark, which leaves
    // "x=1?y" whole, and percent escapes stay encoded.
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
    for (const auto& c : cases) {
        Path p = split_target(c.url);
        EXPECT_EQ(p.segments, c.segments) << c.url;
        EXPECT_EQ(p.query, c.query) << c.url;
    }
}

// Names the pattern that would serve a request, or "-" when none does, so a missing route can sit
// in the same tables as a found one.
std::string pattern_for(std::string_view method, std::string_view url) {
    const Route* r = find_route(table(), method, split_target(url).segments);
    return r ? std::string(r->pattern) : std::string("-");
}

TEST(ApiRoutesTest, TableMatching) {
    // A literal segment wins over a parameter: /accounts/machine/check has its own route although
    // /accounts/{id}/check fits it too. Methods match exactly, so "get" finds nothing and HEAD
    // does not fall back to GET. An empty middle segment does fill a parameter: POST /agents//stop
    // reaches /agents/{id}/stop with an empty id, which is then for the handler to deal with.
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
    for (const auto& c : cases) {
        EXPECT_EQ(pattern_for(c.method, c.url), c.want) << c.method << " " << c.url;
    }
}

using MethodPattern = std::pair<std::string_view, std::string_view>;

// Every route the API serves, as its clients know them; GET /hello and GET /events belong to the
// transport.
constexpr MethodPattern SERVED[] = {
    {"GET", "/status"}, {"GET", "/quota"}, {"GET", "/waiting"}, {"GET", "/accounts"}, {"POST", "/accounts"},
    {"POST", "/accounts/machine/check"}, {"DELETE", "/accounts/{id}"}, {"POST", "/accounts/{id}/check"},
    {"POST", "/accounts/{id}/code"}, {"POST", "/accounts/{id}/login"}, {"DELETE", "/accounts/{id}/login"},
    {"GET", "/agents"}, {"POST", "/agents"}, {"GET", "/agents/{id}"}, {"PATCH", "/agents/{id}"},
    {"DELETE", "/agents/{id}"}, {"PUT", "/agents/{id}/lead"}, {"PUT", "/agents/{id}/team"},
    {"GET", "/agents/{id}/memory"}, {"PUT", "/agents/{id}/memory"}, {"PUT", "/agents/{id}/soul"},
    {"GET", "/agents/{id}/files"}, {"PUT", "/agents/{id}/inbox/upload"}, {"GET", "/agents/{id}/avatar"},
    {"PUT", "/agents/{id}/avatar"}, {"DELETE", "/agents/{id}/avatar"},
    {"POST", "/agents/{id}/avatar/from-workspace"}, {"GET", "/agents/{id}/messages"},
    {"POST", "/agents/{id}/message"}, {"POST", "/agents/{id}/new"}, {"POST", "/agents/{id}/stop"},
    {"POST", "/agents/{id}/renew"}, {"GET", "/settings"}, {"PUT", "/settings"}, {"GET", "/logs"},
    {"GET", "/search"}, {"GET", "/search/scroll"}, {"GET", "/telegram"}, {"PUT", "/telegram"},
    {"GET", "/telegram/check"}, {"POST", "/telegram/pending/{user}/{action}"},
    {"PUT", "/agents/{id}/telegram"}, {"DELETE", "/agents/{id}/telegram"},
    {"POST", "/agents/{id}/telegram/handoff"}, {"POST", "/agents/{id}/telegram/handoff/confirm"},
    {"POST", "/agents/{id}/telegram/handoff/cancel"}, {"POST", "/agents/{id}/telegram/send-file"},
    {"GET", "/approvals"}, {"GET", "/approvals/journal"}, {"POST", "/approvals/{id}"},
    {"GET", "/approvals/{id}/shot"}, {"GET", "/autonomy"}, {"PUT", "/autonomy"},
    {"GET", "/agents/{id}/autonomy"}, {"PUT", "/agents/{id}/autonomy"}, {"POST", "/agents/{id}/deploy"},
    {"GET", "/agents/{id}/deploy/{request}"}, {"POST", "/agents/{id}/repos/{site}/{action}"},
    {"GET", "/browser"}, {"PUT", "/browser/cookies"}, {"POST", "/browser/cut-all"}, {"POST", "/browser/pair"},
    {"DELETE", "/browser/sites/{site}"}, {"GET", "/browser/sync-config"}, {"PATCH", "/agents/{id}/browser"},
    {"POST", "/agents/{id}/browser/act"}, {"GET", "/agents/{id}/browser/actions"},
    {"GET", "/agents/{id}/browser/actions/{action}/shot"}, {"POST", "/agents/{id}/browser/request-site"},
    {"DELETE", "/agents/{id}/browser/sites/{site}"}, {"PUT", "/agents/{id}/browser/sites/{site}/autonomy"},
    {"GET", "/agents/{id}/tasks"}, {"POST", "/agents/{id}/tasks"}, {"PATCH", "/agents/{id}/tasks/{task}"},
    {"DELETE", "/agents/{id}/tasks/{task}"}, {"POST", "/tasks/{task}/run"}, {"GET", "/skills"},
    {"GET", "/skills/{name}"}, {"PUT", "/skills/{name}"}, {"PATCH", "/skills/{name}"},
    {"GET", "/skills/{name}/history"}, {"GET", "/skills/{name}/history/{ms}"}, {"GET", "/skills-sync/request"},
    {"POST", "/skills-sync/request"}, {"POST", "/skills-sync/done"}, {"GET", "/teams"}, {"POST", "/teams"},
    {"GET", "/teams/{id}"}, {"DELETE", "/teams/{id}"}, {"POST", "/teams/{id}/actions"},
    {"POST", "/teams/{id}/cards/{card}/decide"}, {"POST", "/teams/{id}/escalate"},
    {"POST", "/teams/{id}/inbox/take"}, {"POST", "/teams/{id}/journal/{entry}/undo"},
    {"GET", "/teams/{id}/members"}, {"GET", "/teams/{id}/pending"}, {"POST", "/teams/{id}/pending/{pid}"},
    {"GET", "/teams/{id}/read"}, {"POST", "/teams/{id}/send"}, {"GET", "/team-escalations"},
    {"DELETE", "/team-escalations/{id}"}, {"POST", "/optimizer/apply"}, {"GET", "/optimizer/applied"}, {"GET", "/optimizer/audit"},
    {"GET", "/optimizer/runs"}, {"POST", "/optimizer/runs"}, {"GET", "/optimizer/runs/{id}"},
    {"POST", "/optimizer/runs/{id}/seen"}, {"GET", "/optimizer/settings"}, {"PUT", "/optimizer/settings"},
    {"GET", "/chief"}, {"DELETE", "/chief"}, {"POST", "/chief/setup"}, {"POST", "/chief/owner-key"},
    {"POST", "/chief/approve"}, {"POST", "/chief/wake"}, {"GET", "/chief/review"}, {"POST", "/chief/review"},
    {"PUT", "/chief/dirs"}, {"GET", "/chief/tasks"}, {"POST", "/chief/tasks"}, {"GET", "/chief/tasks/{id}"},
    {"POST", "/chief/tasks/{id}/claim"}, {"POST", "/chief/tasks/{id}/release"},
    {"POST", "/chief/tasks/{id}/refresh"}, {"POST", "/chief/tasks/{id}/finish"},
    {"POST", "/chief/tasks/{id}/retry"}, {"POST", "/chief/tasks/{id}/result"},
    {"POST", "/chief/tasks/{id}/decide"}, {"GET", "/chief/tasks/{id}/files/{n}"}, {"POST", "/chief/jobs"},
    {"GET", "/chief/jobs/{id}"}, {"DELETE", "/chief/jobs/{id}"}, {"POST", "/chief/jobs/{id}/run"},
    {"PUT", "/chief/jobs/{id}/in/{n}"}, {"GET", "/chief/jobs/{id}/out/{n}"}, {"GET", "/chief/outbox"},
    {"POST", "/chief/outbox"}, {"DELETE", "/chief/outbox/{id}"}, {"POST", "/chief/outbox/{id}/delivered"},
    {"POST", "/chief/outbox/{id}/take"}, {"POST", "/chief/outbox/{id}/untake"},
    {"POST", "/chief/outbox/{id}/gate"}, {"GET", "/chief/inbox"}, {"POST", "/chief/inbox"},
    {"GET", "/chief/notices"}, {"POST", "/chief/notices"}, {"GET", "/chief/cards"}, {"POST", "/chief/cards"},
    {"POST", "/chief/cards/{card}/done"}, {"GET", "/chief/hostcards"}, {"POST", "/chief/hostcards"},
    {"PUT", "/chief/hosts"}, {"GET", "/chief/hosts-added"}, {"POST", "/chief/atelier-host-requests"},
    {"GET", "/chief/actions"}, {"POST", "/chief/actions/{id}/decide"}, {"GET", "/chief/retry-requests"},
    {"POST", "/chief/retry-requests"}, {"DELETE", "/chief/retry-requests/{id}"}, {"GET", "/chief/look/{look}"},
    {"POST", "/agents/{id}/peer-send"}, {"GET", "/agents/{id}/peer-read"},
    {"POST", "/agents/{id}/owner-update"}
};

TEST(ApiRoutesTest, TableServesExactlyTheKnownRoutes) {
    // The set drops repeated pairs, so a size smaller than the array's means that the list itself
    // names a route twice.
    std::set<MethodPattern> want(std::begin(SERVED), std::end(SERVED));
    ASSERT_EQ(want.size(), std::size(SERVED)) << "a route is listed twice";
    std::set<MethodPattern> got;
    // The insertion reports false when the table holds the same method and pattern twice; the
    // second entry would be a duplicate that says nothing new about what is served.
    for (const Route& r : table()) EXPECT_TRUE(got.insert({r.method, r.pattern}).second) << r.method << " " << r.pattern;
    // Both directions are walked, rather than comparing the two sets at once, so that a failure
    // names the route that is missing or unknown.
    for (const auto& [method, pattern] : want)
        EXPECT_TRUE(got.contains({method, pattern})) << "missing: " << method << " " << pattern;
    for (const auto& [method, pattern] : got)
        EXPECT_TRUE(want.contains({method, pattern})) << "unknown: " << method << " " << pattern;
}

// Each route is the one a request of its own shape reaches: none is shadowed by another.
TEST(ApiRoutesTest, EveryRouteIsReachedByItsOwnShape) {
    // A route is shadowed when a request built from its own pattern is matched by another one. The
    // risk is between a literal and a parameter at the same position, where the matching rule has
    // to prefer the literal.
    for (const Route& r : table()) {
        std::string url;
        // Turns a pattern into a plausible URL: /accounts/{id}/check becomes /accounts/v-id/check.
        // Literal segments are kept as they are, while the "v-" prefix keeps the made-up value
        // from being equal to a literal such as "machine".
        for (const std::string& seg : split_target(r.pattern).segments)
            url += "/" + (seg.starts_with('{') && seg.ends_with('}') ? "v-" + seg.substr(1, seg.size() - 2) : seg);
        EXPECT_EQ(pattern_for(r.method, url), r.pattern) << r.method << " " << url;
    }
    // These two are answered by the transport, so a match here would mean that the table had taken
    // them over.
    EXPECT_EQ(pattern_for("GET", "/hello"), "-");
    EXPECT_EQ(pattern_for("GET", "/events"), "-");
}

// Handlers of a test table; none reaches the daemon.
RouteResult ok_handler(Daemon&, const Req& req, const Path& p) {
    // Echoes what dispatch handed over, so a test can see that segments, query and body arrived
    // unchanged.
    return Reply{200, Json{{"seg", p.segments}, {"query", p.query}, {"body", req.body}}};
}
RouteResult created(Daemon&, const Req&, const Path&) { return Reply{201, Json::object()}; }
// A redirect returned as an ordinary Reply, not as an error: the case that tells a successful
// handler apart from a successful status.
RouteResult moved(Daemon&, const Req&, const Path&) { return Reply{302, Json::object()}; }
// Fails by value, the way a handler refuses a request, and so keeps its own status; the next
// handler fails by exception instead.
RouteResult refused(Daemon&, const Req&, const Path&) { return std::unexpected(err(409, "non")); }
RouteResult throws(Daemon&, const Req&, const Path&) { throw std::runtime_error("boum"); }

// The entry for /later has a null handler: its pattern matches, yet dispatch has nothing to call
// and must answer as for an unknown route.
constexpr Route TEST_TABLE[] = {
    {"GET", "/things/{id}", ok_handler}, {"POST", "/things", created}, {"POST", "/moved", moved},
    {"POST", "/refused", refused},       {"GET", "/throws", throws},   {"GET", "/later", nullptr},
};

// The handlers above never touch the daemon: one on a home that does not exist serves.
Daemon& no_daemon() {
    // Ended at exit before the logger it was started after: its threads still log until joined.
    static const std::shared_ptr<Daemon> daemon = Daemon::create(
        std::shared_ptr<runner::Ctx>(runner::Ctx::create(home::Home{"/nonexistent-home"}, "claude", "dudove")));
    // Built on the first call and shared by the tests that follow, which is harmless as long as
    // the handlers of the test table leave it alone.
    return *daemon;
}

TEST(ApiRoutesTest, DispatchHandsRawParametersAndQuery) {
    // The trailing slash disappears before matching, while "%20" and "%41" come through undecoded.
    // Decoding is thus left to whoever uses the parameter; a handler that forgot it would see the
    // text "a%20b".
    RouteResult r = route_in(TEST_TABLE, no_daemon(), Req{"GET", "/things/a%20b/?q=%41", "x"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body["seg"], Json::array({"things", "a%20b"}));
    EXPECT_EQ(r->body["query"], "q=%41");
    EXPECT_EQ(r->body["body"], "x");
}

TEST(ApiRoutesTest, UnknownAndUnbuiltRoutesAre404WithThePathAsSent) {
    // The first URL folds to /later and meets the null handler, the second matches no entry at
    // all. The client cannot tell them apart: both get 404.
    for (const char* url : {"//later/?x=1", "//nothing/"}) {
        RouteResult r = route_in(TEST_TABLE, no_daemon(), Req{"GET", url, ""});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().status, 404);
        std::string path(url);
        // The message quotes the path as it was sent, minus the query: "//later/?x=1" is reported
        // as "//later/", with its extra slashes. Without a question mark, find returns npos and
        // substr keeps the whole string.
        path = path.substr(0, path.find('?'));
        EXPECT_EQ(r.error().body, (Json{{"error", "route inconnue: " + path}}));
    }
}

TEST(ApiRoutesTest, GuardedTurnsAnExceptionInto500) {
    // The exception's own text, "boum", does not reach the client: the body holds a fixed message
    // instead.
    Reply r = guarded_in(TEST_TABLE, no_daemon(), Req{"GET", "/throws", ""});
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, (Json{{"error", "erreur interne"}}));
    // An error returned by value is not an exception, so it keeps the 409 its handler chose rather
    // than becoming a 500.
    EXPECT_EQ(guarded_in(TEST_TABLE, no_daemon(), Req{"POST", "/refused", ""}).status, 409);
}

TEST(ApiRoutesTest, RerouteSucceedsOnlyBelow300) {
    // A 201 counts as success, so any caller that needs to tell 200 from 201 has to look at the
    // reply's status.
    EXPECT_TRUE(reroute_in(TEST_TABLE, no_daemon(), "POST", "/things", Json::object()));
    auto get = reroute_in(TEST_TABLE, no_daemon(), "GET", "/things/x", Json{{"k", 1}});
    ASSERT_TRUE(get);
    // The Json given to reroute reaches the handler as compact text, just as a client's body
    // would, so handlers need no second way in.
    EXPECT_EQ(get->body["body"], "{\"k\":1}");
    // The handler returned a Reply, but with 302. Reroute turns it into an error and keeps the
    // status, so a caller testing the result for success does not mistake a redirect for a
    // completed action.
    auto moved_r = reroute_in(TEST_TABLE, no_daemon(), "POST", "/moved", Json::object());
    ASSERT_FALSE(moved_r);
    EXPECT_EQ(moved_r.error().status, 302);
    EXPECT_EQ(reroute_in(TEST_TABLE, no_daemon(), "POST", "/refused", Json::object()).error().status, 409);
    EXPECT_EQ(reroute_in(TEST_TABLE, no_daemon(), "GET", "/none", Json::object()).error().status, 404);
    // Reroute lets exceptions through, unlike guarded_in. A handler that reroutes therefore relies
    // on the guard around its own request to turn one into a 500.
    EXPECT_THROW(reroute_in(TEST_TABLE, no_daemon(), "GET", "/throws", Json::object()), std::runtime_error);
}

} // namespace
} // namespace dudove::api

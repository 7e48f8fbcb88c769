// Requests to the Chief through the real route table: filing with its event, reading with the
// agent filter, the watcher's and the owner's steps, the status counts, and a queue file that
// cannot be read.
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "api/daemon.hpp"
#include "api/routes.hpp"
#include "common/clock.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "events/bus.hpp"
#include "fixed_clock.hpp"
#include "gateway/gateway.hpp"
#include "runner/ctx.hpp"
#include "store/store.hpp"
#include "store_fixture.hpp"

// Named: the test sources of a layer are compiled together.
namespace chief_tasks_routes_test {

using namespace dudove;
using common::json::Json;
using std::chrono::milliseconds;

// Takes requests to the Chief through their whole life by calling the route table in process.
// `file` posts a valid request from Bob, `call` sends any other step, and `emitted` drains the bus
// subscription opened in SetUp, so each count covers what happened since the previous drain. The
// routes share one queue file under the home root; the last test damages it to see what each route
// then answers.
class ChiefTaskRoutes : public store_test::HomeFixture {
protected:
    void SetUp() override {
        HomeFixture::SetUp();
        bob = store::create(home_, {"Bob", "", std::nullopt, std::nullopt})->id;
        std::shared_ptr<runner::Ctx> ctx = runner::Ctx::create(home_, "/bin/false", "/bin/true");
        // The context keeps a plain pointer to a member of the fixture, so the daemon has to be
        // gone before the fixture is; TearDown sees to that.
        ctx->clock = &clock;
        const milliseconds hour(3'600'000);
        daemon = api::Daemon::with_telegram(ctx, telegram::TgEnv{}, {hour, hour, hour, hour, hour});
        // Subscribed before any test body runs, so that the first filing's event is not missed.
        events.emplace(daemon->ctx()->bus->subscribe());
    }
    void TearDown() override {
        // The subscription came from the daemon's bus and is dropped before the daemon.
        events.reset();
        daemon.reset();
        HomeFixture::TearDown();
    }
    // The body as JSON even when the reply came already serialised.
    api::Reply call(std::string method, std::string url, const Json& body = Json::object()) {
        api::Reply r = api::guarded(*daemon, api::Req{std::move(method), std::move(url), body.dump()});
        r.body = api::body_of(r);
        return r;
    }
    api::Reply file(Json extra = Json::object()) {
        Json body = {{"agent", bob}, {"type", "calcul"}, {"besoin", "somme"}, {"raison", "trop lourd"}};
        // `update` replaces or adds keys, so a test names only what differs: {"besoin": "un"}
        // keeps Bob, the type and the reason.
        body.update(extra);
        return call("POST", "/chief/tasks", body);
    }
    // The "chief_task" events emitted so far.
    std::vector<std::string> emitted() {
        std::vector<std::string> out;
        // Does not wait: the loop ends as soon as nothing is ready, so an event counts only if it
        // was emitted before the route returned.
        for (auto next = events->try_recv(); next.status == events::Subscription::Status::text; next = events->try_recv())
            if (next.text.find("chief_task") != std::string::npos) out.push_back(next.text);
        return out;
    }
    // A reply without an error gives an empty string, so an unexpected success fails the
    // comparison instead of throwing.
    static std::string error_of(const api::Reply& r) { return r.body.value("error", std::string()); }

    common::ManualClock clock{test_support::NOW};
    std::string bob;
    std::shared_ptr<api::Daemon> daemon;
    std::optional<events::Subscription> events;
};

TEST_F(ChiefTaskRoutes, AFilingIsAnsweredWithTheRequestAndAnnouncedOnceWhileOpen) {
    auto first = file();
    ASSERT_EQ(first.status, 200) << first.body.dump();
    const std::string id = first.body["id"];
    EXPECT_EQ(first.body["deja"], false);
    EXPECT_EQ(first.body.size(), 16u); // fifteen keys without hotes, and deja
    EXPECT_EQ(emitted().size(), 1u);
    // The repeat returns the open request and stays silent on the bus, so listeners are told of a
    // request once.
    auto again = file();
    EXPECT_EQ(again.body["deja"], true);
    EXPECT_EQ(again.body["id"], id);
    EXPECT_TRUE(emitted().empty());
    // Searching backwards from position 0 can only match at the start, which makes this a prefix
    // test; the rest of the message is left free.
    EXPECT_EQ(error_of(file({{"agent", "x"}, {"extra", 1}})).rfind("clé refusée : extra", 0), 0u);

    auto status = call("GET", "/status");
    EXPECT_EQ(status.body["chief"], (Json{{"open", 1}, {"protocol", 1}, {"validation", 0}}));
    auto one = call("GET", "/chief/tasks/" + id);
    EXPECT_EQ(one.body["etat"], "attente");
    EXPECT_EQ(call("GET", "/chief/tasks/ffffffffffffffff").status, 404);
}

TEST_F(ChiefTaskRoutes, TheListIsNewestFirstAndItsFilterIsComparedAsWritten) {
    auto older = file({{"besoin", "un"}});
    auto newer = file({{"besoin", "deux"}});
    auto all = call("GET", "/chief/tasks");
    ASSERT_EQ(all.body.size(), 2u);
    // The clock is not moved between the two filings, so the order cannot rest on their times
    // alone.
    EXPECT_EQ(all.body[0]["id"], newer.body["id"]);
    // Another parameter in front of `agent` does not hide the filter. An id nobody has gives an
    // empty list, not an error.
    EXPECT_EQ(call("GET", "/chief/tasks?x=1&agent=" + bob).body.size(), 2u);
    EXPECT_EQ(call("GET", "/chief/tasks?agent=nobody").body.size(), 0u);
    std::string escaped = bob;
    // Escapes the first character of the id, so a leading "b" becomes "%62". A filter that decoded
    // its value would find both requests; this one finds none.
    escaped.replace(0, 1, fmt::format("%{:02X}", static_cast<unsigned char>(bob[0])));
    EXPECT_EQ(call("GET", "/chief/tasks?agent=" + escaped).body.size(), 0u);
}

TEST_F(ChiefTaskRoutes, TheWatchersStepsCheckTheirBodiesAndAnnounceEachChange) {
    const std::string id = file().body["id"];
    // Throws away the filing's own event, so that the count further down covers the steps alone.
    emitted();
    const std::string base = "/chief/tasks/" + id;
    EXPECT_EQ(call("POST", base + "/claim").body["etat"], "en_cours");
    EXPECT_EQ(error_of(call("POST", base + "/claim")), "cette tâche n'est pas en attente");
    EXPECT_EQ(error_of(call("POST", base + "/finish", {{"ok", "oui"}})), "ok : vrai ou faux");
    // `ok` must be a real boolean, but the optional fields are lenient: a `bloquee` that is not a
    // boolean counts as unset and a `note` that is not text is stored as null.
    auto ended = call("POST", base + "/finish", {{"ok", false}, {"bloquee", "oui"}, {"note", 3}});
    EXPECT_EQ(ended.body["etat"], "echouee");
    EXPECT_EQ(ended.body["note"], nullptr);
    EXPECT_EQ(error_of(call("POST", base + "/retry", {{"by", "moi"}})), "by : owner, chef ou hote");
    EXPECT_EQ(call("POST", base + "/retry", {{"by", "hote"}}).body["relances"], 1);
    EXPECT_EQ(call("POST", base + "/claim").status, 200);
    EXPECT_EQ(call("POST", base + "/release").body["etat"], "attente");
    EXPECT_EQ(call("POST", base + "/claim").status, 200);
    // With `ok` true the request ends as done, even though `bloquee` is also true.
    EXPECT_EQ(call("POST", base + "/finish", {{"ok", true}, {"bloquee", true}}).body["etat"], "faite");
    // Seven accepted steps: claim, finish, retry, claim, release, claim, finish. The three refused
    // ones announced nothing.
    EXPECT_EQ(emitted().size(), 7u);
    EXPECT_EQ(error_of(call("POST", base + "/decide", {{"accept", "oui"}})), "accept : vrai ou faux");
    // A decision is the owner's: the token alone carries none.
    EXPECT_EQ(call("POST", base + "/decide", {{"accept", true}}).status, 403);
    const std::string key(64, 'k');
    // The owner key is registered first, so the next decision gets past the 403 and fails on the
    // request's state instead.
    ASSERT_EQ(call("POST", "/chief/owner-key", {{"key", key}}).status, 200);
    auto refused = call("POST", base + "/decide", {{"accept", true}, {"owner_key", key}});
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(error_of(refused), "cette demande n'attend pas de décision");
    EXPECT_TRUE(emitted().empty());
}

TEST_F(ChiefTaskRoutes, AnUnreadableQueueIsA500OnEveryQueueRouteAndStaysAsItIs) {
    const std::string id = file().body["id"];
    const auto path = home_.root / "chief-queue.json";
    auto record = common::json::parse(common::file::read(path).value()).value();
    // The file stays valid JSON but a record lacks a field, which shows that records are checked
    // and not just parsed.
    record[0].erase("raison");
    const std::string broken = record.dump(2);
    std::ofstream(path) << broken;
    // No request has the id "x". A 500 where a 404 could be expected shows that the queue is read
    // before the id is looked up.
    for (auto [method, url] : {std::pair{"GET", "/chief/tasks"}, std::pair{"POST", "/chief/tasks"},
                               std::pair{"GET", "/chief/tasks/x"}, std::pair{"POST", "/chief/tasks/x/claim"},
                               std::pair{"POST", "/chief/tasks/x/release"}}) {
        SCOPED_TRACE(url);
        // Filing needs a complete body here, otherwise it could be refused for its fields before
        // the queue matters.
        auto r = std::string(method) == "POST" && std::string(url) == "/chief/tasks" ? file() : call(method, url);
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(error_of(r).rfind("chief-queue.json illisible : ", 0), 0u) << error_of(r);
    }
    // The status page still answers. Its counts become null, since zero would claim that nothing
    // is waiting.
    EXPECT_EQ(call("GET", "/status").body["chief"], (Json{{"open", nullptr}, {"protocol", 1}, {"validation", nullptr}}));
    EXPECT_EQ(common::file::read(path).value(), broken);
}

} // namespace chief_tasks_routes_test

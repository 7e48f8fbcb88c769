// The owner's hand on a lead's changes through the route table: undoing a journaled change.
#include <filesystem>

#include <gtest/gtest.h>

#include "api/daemon.hpp"
#include "api/handlers.hpp"
#include "api/routes.hpp"
#include "common/clock.hpp"
#include "common/json.hpp"
#include "fixed_clock.hpp"
#include "gateway/gateway.hpp"
#include "runner/ctx.hpp"
#include "store/store.hpp"
#include "store/team.hpp"
#include "store_fixture.hpp"
#include "team/journal.hpp"

namespace {

using namespace dudove;
using common::json::Json;
using std::chrono::milliseconds;
namespace fs = std::filesystem;

const std::string KEY(32, 'K');

class ApiTeamActions : public store_test::HomeFixture {
protected:
    void SetUp() override {
        HomeFixture::SetUp();
        if (HasFatalFailure()) return;
        make("Lumo", true, std::nullopt);
        make("Mira", false, "lumo");
        make("Zed", false, std::nullopt);
        ctx = runner::Ctx::create(home_, "/nonexistent/claude", "/bin/true");
        ctx->clock = &clock;
        ctx->checker = [](const fs::path&, milliseconds) { return runner::ClaudeCheck{"2.1.300", true}; };
        const milliseconds hour(3'600'000);
        daemon = api::Daemon::with_telegram(ctx, telegram::TgEnv{}, api::Timing{hour, hour, hour, hour, hour});
        ASSERT_EQ(call("POST", "/chief/owner-key", Json{{"key", KEY}}).status, 200);
    }
    void TearDown() override {
        daemon.reset();
        HomeFixture::TearDown();
    }
    void make(const std::string& name, bool lead, std::optional<std::string> team) {
        auto made = store::create(home_, {name, "", std::nullopt, std::nullopt});
        ASSERT_TRUE(made);
        ASSERT_TRUE(store::update(home_, made->id, [&](store::AgentConfig& c) {
            c.lead = lead;
            c.team = team;
        }));
    }
    api::Reply call(std::string method, std::string url, const Json& body = Json::object()) {
        return api::guarded(*daemon, api::Req{std::move(method), std::move(url), common::json::compact(body)});
    }
    static std::string error_of(const api::Reply& r) { return r.body.value("error", std::string()); }
    store::AgentConfig record(const std::string& id) const { return *store::get(home_, id); }

    common::ManualClock clock{test_support::NOW};
    std::shared_ptr<runner::Ctx> ctx;
    std::shared_ptr<api::Daemon> daemon;
};

TEST_F(ApiTeamActions, TheOwnerUndoesAJournaledChangeOnce) {
    ASSERT_TRUE(store::update(home_, "mira", [](store::AgentConfig& c) { c.role = "rédige"; }));
    team::journal::Entry e;
    e.ms = test_support::NOW;
    e.agent = "mira";
    e.agent_name = "Mira";
    e.champ = "consignes";
    e.before = "";
    e.after = "rédige";
    e.via = "libre";
    const std::string id = *team::journal::record(home_, "lumo", e);
    const std::string url = "/teams/lumo/journal/" + id + "/undo";

    for (const Json& body : {Json::object(), Json{{"owner_key", "faux"}}}) {
        auto r = call("POST", url, body);
        EXPECT_EQ(r.status, 403);
        EXPECT_EQ(error_of(r), "réservé au propriétaire (app)");
    }
    EXPECT_EQ(call("POST", "/teams/ghost/journal/" + id + "/undo", Json{{"owner_key", KEY}}).status, 404);

    auto r = call("POST", url, Json{{"owner_key", KEY}, {"via", "session"}});
    ASSERT_EQ(r.status, 200) << r.body.dump();
    EXPECT_EQ(r.body["undone"], true);
    EXPECT_EQ(r.body["entry"]["id"], id);
    EXPECT_EQ(r.body["entry"]["undone_ms"], test_support::NOW);
    EXPECT_EQ(record("mira").role, "");
    EXPECT_EQ(team::journal::list(home_, "lumo")->front().by, "session");

    auto again = call("POST", url, Json{{"owner_key", KEY}});
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(error_of(again), "déjà annulée");
    const std::string back = team::journal::list(home_, "lumo")->front().id;
    auto undo_of_undo = call("POST", "/teams/lumo/journal/" + back + "/undo", Json{{"owner_key", KEY}});
    EXPECT_EQ(undo_of_undo.status, 409);
    EXPECT_EQ(error_of(undo_of_undo), "une annulation ne s'annule pas");
}

} // namespace

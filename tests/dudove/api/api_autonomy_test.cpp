// Autonomy and deployment routes on a real home and spool, through the route table.
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "api/daemon.hpp"
#include "owner_key.hpp"
#include "runner/runner.hpp"
#include "gateway/gateway.hpp"
#include "api/routes.hpp"
#include "common/json.hpp"
#include "events/message_log.hpp"
#include "log_capture.hpp"
#include "policy/autonomy.hpp"
#include "runner/ctx.hpp"
#include "store/store.hpp"
#include "store/team.hpp"
#include "store_fixture.hpp"

namespace {

using namespace dudove;
using common::json::Json;
using std::chrono::milliseconds;
namespace fs = std::filesystem;

// Sends requests to api::guarded in process and plays the deployment service by hand: the tests
// write the status files that the daemon's follow-up polls for. SetUp points two environment
// variables at a spool and a recipe directory under the fixture's home, creates an ordinary agent
// and a chief, and starts a daemon. A follow-up runs on its own after the POST has answered, so
// tests wait for its log line before they look at notices or inboxes. start() may be called again
// for another time limit; agents, grants and spool live on disk and outlast the daemon.
class ApiAutonomy : public store_test::HomeFixture {
protected:
    void SetUp() override {
        HomeFixture::SetUp();
        // A fatal assertion in the base SetUp only leaves that function, so without this check the
        // setup would go on with no usable home.
        if (HasFatalFailure()) return;
        spool = dir_ / "spool";
        recipes = dir_ / "recipes";
        fs::create_directories(spool / "requests");
        fs::create_directories(recipes);
        // The file name without its extension is the site name: this one makes "blog" appear in
        // the recipes list.
        std::ofstream(recipes / "blog.conf") << "build=true\n";
        ::setenv("KESTRUNE_DEPLOY_SPOOL", spool.c_str(), 1);
        ::setenv("KESTRUNE_DEPLOY_RECIPES", recipes.c_str(), 1);
        agent = *store::create(home_, {"Alice", "aide", std::nullopt, std::nullopt});
        chief = *store::create(home_, {"Chef", "chef", std::nullopt, std::nullopt});
        // Changes the stored configuration only; the chief member keeps the copy made at creation,
        // and the tests use nothing but its id.
        ASSERT_TRUE(store::update(home_, chief.id, [](store::AgentConfig& c) { c.chief = true; }));
        // Twenty seconds against a 10 ms poll: a test that writes a status gets that result long
        // before the limit.
        start(milliseconds(20'000));
    }
    void start(milliseconds deploy_limit) {
        // The old daemon is let go before its successor is built, so that two of them do not
        // follow the same home and spool.
        daemon.reset();
        std::shared_ptr<runner::Ctx> ctx = runner::Ctx::create(home_, "/nonexistent/claude", "/bin/true");
        // The configured claude path does not exist, so the check is replaced by a fixed
        // successful answer.
        ctx->checker = [](const fs::path&, milliseconds) { return runner::ClaudeCheck{"2.1.300", true}; };
        // An hour outlasts any of these tests, so the five intervals set with it do not come due
        // in the middle of one.
        const milliseconds hour(3'600'000);
        api::Timing timing{hour, hour, hour, hour, hour};
        timing.deploy_poll = milliseconds(10);
        timing.deploy_limit = deploy_limit;
        daemon = api::Daemon::with_telegram(ctx, telegram::TgEnv{}, timing);
    }
    void TearDown() override {
        // The daemon goes first, while the environment variables and the home directory it works
        // with still exist.
        daemon.reset();
        ::unsetenv("KESTRUNE_DEPLOY_SPOOL");
        ::unsetenv("KESTRUNE_DEPLOY_RECIPES");
        HomeFixture::TearDown();
    }
    // Without a body argument the request carries an empty JSON object, for GET as well as for
    // PUT.
    api::Reply call(std::string method, std::string url, const Json& body = Json::object()) {
        return api::guarded(*daemon, test_support::as_app(*daemon, api::Req{std::move(method), std::move(url), common::json::compact(body)}));
    }
    static std::string error_of(const api::Reply& r) { return r.body.value("error", std::string()); }
    // Joins the texts of the agent's whole conversation, one per line, for searching. It covers
    // everything since the agent was created, so a notice from an earlier step is still found
    // later.
    std::string notices() {
        std::string all;
        for (const auto& m : events::read_all(home_.agent_dir(agent.id))) all += m.value("text", "") + "\n";
        return all;
    }

    fs::path spool, recipes;
    store::AgentConfig agent, chief;
    std::shared_ptr<api::Daemon> daemon;
};

TEST_F(ApiAutonomy, MachineDefaultsAreCheckedWholeBeforeAnyWrite) {
    // Absent keys are no error: an empty object is accepted and answers with the current view.
    auto empty = call("PUT", "/autonomy");
    ASSERT_EQ(empty.status, 200) << empty.body.dump();
    EXPECT_EQ(empty.body["recipes"], Json::array({"blog"}));
    EXPECT_EQ(empty.body["deploy_installed"], true);

    const Json repo{{"site", "web"}, {"github", "acme/site"}, {"base", "main"}};
    // A braced list holding one string becomes a JSON array, so deploy_sites is sent as ["blog"].
    auto set = call("PUT", "/autonomy", Json{{"deploy_sites", {"blog"}}, {"repos", Json::array({repo})}});
    ASSERT_EQ(set.status, 200) << set.body.dump();
    EXPECT_EQ(set.body["deploy_sites"], Json::array({"blog"}));
    EXPECT_EQ(set.body["repos"], Json::array({repo}));

    // Null counts as a wrong type, not as an absent key. The last row pairs a valid empty
    // deploy_sites with a bad repo: if the lists were written one after the other, "blog" would
    // already be gone when the repo is refused.
    const struct {
        Json body;
        std::string error; // empty: the checker's own text
    } refused[] = {
        {Json{{"work_dirs", nullptr}}, "work_dirs : liste attendue"},
        {Json{{"deploy_sites", "blog"}}, "deploy_sites : liste attendue"},
        {Json{{"repos", Json::object()}}, "repos : liste attendue"},
        {Json{{"deploy_sites", Json::array()}, {"repos", Json::array({Json{{"site", "-x"}}})}}, ""},
    };
    for (const auto& c : refused) {
        auto r = call("PUT", "/autonomy", c.body);
        EXPECT_EQ(r.status, 422) << c.body.dump();
        if (!c.error.empty()) {
            EXPECT_EQ(error_of(r), c.error);
        }
    }
    // Read back through a fresh request: both lists must still hold what the accepted PUT stored,
    // after four refusals.
    auto now = call("GET", "/autonomy");
    EXPECT_EQ(now.body["deploy_sites"], Json::array({"blog"}));
    EXPECT_EQ(now.body["repos"], Json::array({repo}));
}

TEST_F(ApiAutonomy, AgentListsChangeButNotTheChiefs) {
    // The repos value is no list, which the machine route refuses with 422; the agent route still
    // answers 200, so that key is not checked here.
    auto set = call("PUT", "/agents/" + agent.id + "/autonomy",
                    Json{{"deploy_sites", {"blog"}}, {"deploy_sites_exclude", {"shop"}}, {"repos", 5}});
    ASSERT_EQ(set.status, 200) << set.body.dump();
    EXPECT_EQ(set.body["own"]["deploy_sites"], Json::array({"blog"}));
    EXPECT_EQ(set.body["effective"]["deploy_sites"], Json::array({"blog"}));
    EXPECT_EQ(set.body["special"], false);

    // Only keys present in the body change: the exclusion list is emptied while deploy_sites keeps
    // "blog".
    auto cleared = call("PUT", "/agents/" + agent.id + "/autonomy", Json{{"deploy_sites_exclude", Json::array()}});
    ASSERT_EQ(cleared.status, 200);
    EXPECT_EQ(cleared.body["own"]["deploy_sites_exclude"], Json::array());
    EXPECT_EQ(cleared.body["own"]["deploy_sites"], Json::array({"blog"}));

    auto not_list = call("PUT", "/agents/" + agent.id + "/autonomy", Json{{"work_dirs_exclude", "x"}});
    EXPECT_EQ(not_list.status, 422);
    EXPECT_EQ(error_of(not_list), "work_dirs_exclude : liste attendue");

    // Comparing the raw file before and after shows that the refusal does not even rewrite it with
    // equal values.
    const std::string before = test_support::slurp(home_.agent_dir(chief.id) / "agent.json");
    auto special = call("PUT", "/agents/" + chief.id + "/autonomy", Json{{"deploy_sites", {"blog"}}});
    EXPECT_EQ(special.status, 409);
    EXPECT_EQ(error_of(special), "le chef et l'Roduzad ont leur propre régime (page Chef)");
    EXPECT_EQ(test_support::slurp(home_.agent_dir(chief.id) / "agent.json"), before);
    // The machine defaults must grant "blog" before the chief is read. Otherwise its effective
    // list would be empty for lack of any grant, and would not show that defaults do not reach the
    // chief.
    ASSERT_TRUE(call("PUT", "/autonomy", Json{{"deploy_sites", {"blog"}}}).status == 200);
    auto view = call("GET", "/agents/" + chief.id + "/autonomy");
    EXPECT_EQ(view.body["special"], true);
    EXPECT_EQ(view.body["effective"]["deploy_sites"], Json::array());
    EXPECT_EQ(call("GET", "/agents/nobody00/autonomy").status, 404);
}

TEST_F(ApiAutonomy, DeploymentIsFiledFollowedAndAnnounced) {
    auto no_site = call("POST", "/agents/" + agent.id + "/deploy", Json{{"site", 5}});
    EXPECT_EQ(no_site.status, 422);
    EXPECT_EQ(error_of(no_site), "site requis");
    // The recipe for "blog" exists, but neither the agent nor the machine grants the site yet,
    // hence 403. The empty requests directory then covers both refusals.
    auto not_granted = call("POST", "/agents/" + agent.id + "/deploy", Json{{"site", "blog"}});
    EXPECT_EQ(not_granted.status, 403);
    EXPECT_TRUE(fs::is_empty(spool / "requests"));

    ASSERT_EQ(call("PUT", "/agents/" + agent.id + "/autonomy", Json{{"deploy_sites", {"blog"}}}).status, 200);
    // Capture begins before the POST, because the follow-up may log from the moment the request is
    // filed.
    test_support::LogCapture logs;
    auto filed = call("POST", "/agents/" + agent.id + "/deploy", Json{{"site", "blog"}});
    ASSERT_EQ(filed.status, 200) << filed.body.dump();
    EXPECT_EQ(filed.body["status"], "queued");
    const std::string request = filed.body["request"];
    EXPECT_TRUE(fs::is_regular_file(spool / "requests" / (request + ".conf")));

    auto state = call("GET", "/agents/" + agent.id + "/deploy/" + request);
    ASSERT_EQ(state.status, 200);
    EXPECT_EQ(state.body["request"], request);
    // Decoded, the id reads "../x", a path and not a request id, so it is refused with 422 instead
    // of being looked up.
    EXPECT_EQ(call("GET", "/agents/" + agent.id + "/deploy/..%2Fx").status, 422);

    // The directory appears only now, so earlier polls may have found no status directory at all
    // and must take that as no result yet.
    fs::create_directories(spool / "status");
    // Met while the service still writes it: read again, not given up.
    std::ofstream(spool / "status" / (request + ".json")) << R"({"agent": ")";
    // Waiting here makes sure the half-written file was really read; writing the full one at once
    // could replace it between two polls.
    ASSERT_TRUE(logs.wait_for("état illisible, relu au prochain tour", milliseconds(20'000)));
    std::ofstream(spool / "status" / (request + ".json"))
        << Json{{"agent", agent.id}, {"site", "blog"}, {"state", "refused"}, {"message", "recette absente"}}.dump();
    // The second write truncated the file and closed it at the end of its statement, so a later
    // poll finds the complete object. "refused" ends the follow-up just as a success would.
    ASSERT_TRUE(logs.wait_for("mise en ligne terminée — avis au propriétaire", milliseconds(20'000)));
    EXPECT_NE(logs.text().find("state=\"refused\""), std::string::npos);
    // The agent has no team, so the notice goes to its own conversation, with the status message
    // given as the reason for the failure.
    EXPECT_NE(notices().find("🚀 Alice a mis en ligne blog (échec : recette absente)"), std::string::npos) << notices();
}

TEST_F(ApiAutonomy, DeploymentWithoutResultIsAnnouncedAtTheLimit) {
    // With a poll every 10 ms, a limit of 60 ms leaves room for about six looks at the spool
    // before the follow-up gives up.
    start(milliseconds(60));
    ASSERT_EQ(call("PUT", "/agents/" + agent.id + "/autonomy", Json{{"deploy_sites", {"blog"}}}).status, 200);
    test_support::LogCapture logs;
    auto filed = call("POST", "/agents/" + agent.id + "/deploy", Json{{"site", "blog"}});
    ASSERT_EQ(filed.status, 200);
    ASSERT_TRUE(logs.wait_for("mise en ligne : pas de résultat dans le délai", milliseconds(5'000)));
    // With no status to read, the notice names the request id where a finished deployment names
    // the site.
    EXPECT_NE(notices().find("🚀 Alice : mise en ligne " + filed.body["request"].get<std::string>() + " sans résultat"),
              std::string::npos)
        << notices();
}

TEST_F(ApiAutonomy, FollowUpsStopWithTheDaemon) {
    ASSERT_EQ(call("PUT", "/agents/" + agent.id + "/autonomy", Json{{"deploy_sites", {"blog"}}}).status, 200);
    test_support::LogCapture logs;
    ASSERT_EQ(call("POST", "/agents/" + agent.id + "/deploy", Json{{"site", "blog"}}).status, 200);
    const auto before = std::chrono::steady_clock::now();
    // No status was written and the limit is 20 s, so the follow-up is still pending here. Ending
    // within 2 s shows that shutdown interrupts it and does not sit out the limit.
    daemon.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, milliseconds(2'000));
    // An interrupted follow-up announces neither outcome: the deployment may still finish, so both
    // messages would be wrong.
    EXPECT_EQ(logs.count("mise en ligne terminée"), 0u);
    EXPECT_EQ(logs.count("pas de résultat"), 0u);
}


// A member's outcome is a point in its lead's inbox; the owner hears it too when the build changed.
TEST_F(ApiAutonomy, AMembersDeploymentGoesToItsLead) {
    auto lead = *store::create(home_, {"Lumo", "", std::nullopt, std::nullopt});
    ASSERT_TRUE(store::update(home_, lead.id, [](store::AgentConfig& c) { c.lead = true; }));
    // Storing the lead's id as the team is what turns the agent into a member and redirects its
    // outcomes.
    ASSERT_TRUE(store::update(home_, agent.id, [&](store::AgentConfig& c) { c.team = lead.id; }));
    ASSERT_EQ(call("PUT", "/agents/" + agent.id + "/autonomy", Json{{"deploy_sites", {"blog"}}}).status, 200);
    fs::create_directories(spool / "status");
    struct Case {
        Json extra;
        bool guard;
    };
    // The order matters: notices() reads the whole conversation, so the round that expects no
    // owner's copy has to run before the one that leaves one.
    for (const Case& c : {Case{Json::object(), false}, Case{Json{{"build_changed", {"Dockerfile"}}}, true}}) {
        SCOPED_TRACE(c.guard);
        // A new capture for each round keeps the first round's lines out of the counts and out of
        // matching()[0].
        test_support::LogCapture logs;
        auto filed = call("POST", "/agents/" + agent.id + "/deploy", Json{{"site", "blog"}});
        ASSERT_EQ(filed.status, 200);
        Json status{{"agent", agent.id}, {"site", "blog"}, {"state", "ok"}};
        status.update(c.extra);
        std::ofstream(spool / "status" / (filed.body["request"].get<std::string>() + ".json")) << status.dump();
        ASSERT_TRUE(logs.wait_for("mise en ligne terminée — avis au sous-chef", milliseconds(20'000)));
        const auto line = logs.matching("mise en ligne terminée — avis au sous-chef")[0];
        EXPECT_NE(line.find("lead=\"lumo\""), std::string::npos) << line;
        EXPECT_NE(line.find(c.guard ? "guard=true" : "guard=false"), std::string::npos) << line;
        // False in both rounds, even when the build changed: the warning copy for the owner is
        // reported by guard, not by this field.
        EXPECT_NE(line.find("owner_too=false"), std::string::npos) << line;
        EXPECT_EQ(logs.count("avis au propriétaire"), 0u);
        // Taking also empties the inbox, which is why the second round again finds exactly one
        // item.
        auto inbox = team::inbox::take(home_, lead.id);
        ASSERT_TRUE(inbox);
        ASSERT_EQ(inbox->items.size(), 1u);
        EXPECT_EQ(inbox->items[0].from, agent.id);
        EXPECT_TRUE(inbox->items[0].text.starts_with("🚀 Alice a mis en ligne blog (ok")) << inbox->items[0].text;
        // The owner's copy lands in the agent's conversation.
        EXPECT_EQ(notices().find("⚠️ définition de build modifiée") != std::string::npos, c.guard) << notices();
        // Compares presence with the expected flag, so it fails both when the copy is missing and
        // when it is there without a changed build.
        EXPECT_EQ(notices().find("🚀 Alice a mis en ligne") != std::string::npos, c.guard) << notices();
    }
}


// No result in time is a failure: the lead, whose runner is woken for it, is told; the owner is not.
TEST_F(ApiAutonomy, AMembersDeploymentWithoutResultGoesToItsLead) {
    auto lead = *store::create(home_, {"Lumo", "", std::nullopt, std::nullopt});
    ASSERT_TRUE(store::update(home_, lead.id, [](store::AgentConfig& c) { c.lead = true; }));
    ASSERT_TRUE(store::update(home_, agent.id, [&](store::AgentConfig& c) {
        c.team = lead.id;
        c.deploy_sites = {"blog"};
    }));
    // Restarted after the store changes, with the short limit, so the request below times out
    // quickly.
    start(milliseconds(60));
    test_support::LogCapture logs;
    ASSERT_EQ(call("POST", "/agents/" + agent.id + "/deploy", Json{{"site", "blog"}}).status, 200);
    ASSERT_TRUE(logs.wait_for("mise en ligne : pas de résultat dans le délai — avis au sous-chef", milliseconds(5'000)));
    const auto line = logs.matching("pas de résultat dans le délai — avis au sous-chef")[0];
    EXPECT_NE(line.find("owner_too=false"), std::string::npos) << line;
    EXPECT_NE(line.find("sent=false"), std::string::npos) << line;
    // One timeout gives one point, however many polls came before it.
    EXPECT_EQ(team::inbox::count(home_, lead.id), 1u);
    // The same timeout for an agent without a team does put this text in its conversation.
    EXPECT_EQ(notices().find("sans résultat"), std::string::npos) << notices();
}

} // namespace

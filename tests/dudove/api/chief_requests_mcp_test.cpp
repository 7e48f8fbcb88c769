// An agent's ask_chief and ask_chief_status against the daemon's own request routes, served over
// loopback HTTP in this process: each answer the agent reads, and the record the daemon keeps.
#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "api/daemon.hpp"
#include "api/server.hpp"
#include "chief/queue.hpp"
#include "common/json.hpp"
#include "gateway/gateway.hpp"
#include "mcp/mcp.hpp"
#include "mcp/tools.hpp"
#include "runner/ctx.hpp"
#include "runner/runner.hpp"
#include "service/service.hpp"
#include "store/store.hpp"
#include "store_fixture.hpp"

// Named: the test sources of a layer are compiled together.
namespace chief_requests_mcp_test {

using namespace dudove;
using common::json::Json;
using std::chrono::milliseconds;

// Calls the ask_chief tools as Bob or as the Chief and checks both the sentence returned and the
// queue kept on disk. SetUp creates the two agents, serves a daemon on a local port and records
// that port and its token in the home; mcp::call_tool is given only the home, so it depends on
// that record to reach the daemon. `run` makes the tool call, and `queue` reads the stored
// requests without passing through the server.
class ChiefRequestsMcp : public store_test::HomeFixture {
protected:
    void SetUp() override {
        HomeFixture::SetUp();
        if (HasFatalFailure()) return;
        bob_ = store::create(home_, {"Bob", "", std::nullopt, std::nullopt})->id;
        chef_ = store::create(home_, {"Chef", "", std::nullopt, std::nullopt})->id;
        ASSERT_TRUE(store::update(home_, chef_, [](store::AgentConfig& c) { c.chief = true; }));
        std::shared_ptr<runner::Ctx> ctx = runner::Ctx::create(home_, "/nonexistent/claude", "/bin/true");
        // The claude path leads nowhere, so the version check is replaced by one that answers at
        // once without starting a program.
        ctx->checker = [](const std::filesystem::path&, milliseconds) { return runner::ClaudeCheck{"2.1.300", true}; };
        // 3,600,000 ms is one hour, which keeps the daemon's timed work from running during a
        // test.
        const milliseconds hour(3'600'000);
        daemon_ = api::Daemon::with_telegram(ctx, telegram::TgEnv{}, api::Timing{hour, hour, hour, hour, hour});
        const std::string token(64, 'k');
        // Port 0 lets the system pick a free port; the one obtained is read back from
        // `serving_->port` for the service record.
        auto serving = api::serve(daemon_, 0, token);
        ASSERT_TRUE(serving) << serving.error();
        serving_ = std::move(*serving);
        ASSERT_TRUE(service::write_info(home_, {serving_->port, token, "2.8.117", 1}));
    }
    void TearDown() override {
        // Empty when SetUp stopped early. Otherwise the server is stopped, then its thread joined,
        // and only then is the daemon released, because that thread serves its requests.
        if (serving_) {
            serving_->stop();
            serving_->thread.join();
        }
        daemon_.reset();
        HomeFixture::TearDown();
    }

    // Returns the first content text with the error flag. `at` throws on a missing part, so an
    // answer of the wrong shape fails the test instead of reading as empty.
    std::pair<std::string, bool> run(std::string_view agent, std::string_view tool, Json args) {
        Json result = mcp::call_tool(home_, agent, mcp::Profile::Full, Json{{"arguments", std::move(args)}, {"name", tool}});
        return {result.at("content").at(0).at("text").get<std::string>(), result.at("isError").get<bool>()};
    }
    std::vector<chief::queue::Task> queue() const { return chief::queue::load(home_).value(); }

    std::string bob_, chef_;
    std::shared_ptr<api::Daemon> daemon_;
    std::optional<api::Serving> serving_;
};

TEST_F(ChiefRequestsMcp, AnAgentFilesOnceFollowsItsRequestAndCannotFileForAnother) {
    const Json ask = {{"type", "calcul"}, {"besoin", "somme"}, {"raison", "trop lourd"}};
    auto [filed, filed_error] = run(bob_, "ask_chief", ask);
    ASSERT_FALSE(filed_error) << filed;
    ASSERT_EQ(queue().size(), 1u);
    const std::string id = queue().front().id;
    // The whole sentence is compared because the agent acts on it: it says that waiting is normal
    // and that filing again is pointless.
    EXPECT_EQ(filed, "Demande enregistrée (" + id +
                         "), en attente du chef. Le Mac du propriétaire peut être éteint : ce n'est pas une erreur, ne "
                         "réessaie pas et continue ton travail. Suivi : ask_chief_status.");
    // An identical request filed while the first is open returns the first id, and the queue stays
    // at one entry.
    auto [again, again_error] = run(bob_, "ask_chief", ask);
    EXPECT_TRUE(again.starts_with("Cette demande était déjà ouverte (" + id + ")")) << again;
    // The filer is the agent the tool runs for. An `agent` key among the arguments is refused
    // outright, not ignored.
    Json as_other = ask;
    as_other["agent"] = "x";
    EXPECT_EQ(run(bob_, "ask_chief", as_other), std::pair(std::string("clé refusée : agent"), true));
    EXPECT_EQ(queue().size(), 1u);
    EXPECT_EQ(run(bob_, "ask_chief_status", Json::object()), std::pair(id + " · calcul · attente", false));
    // The status lists the caller's own requests, so Bob's open one does not appear to the Chief.
    EXPECT_EQ(run(chef_, "ask_chief_status", Json::object()), std::pair(std::string("aucune demande au chef"), false));
}

TEST_F(ChiefRequestsMcp, TheDaemonsVerdictsReachTheAgentInItsOwnWords) {
    // A refusal by rule is still a normal tool result, and the request is kept under an id. The
    // capitals and the double space do not get the text past the rule.
    auto [refused, refused_error] = run(bob_, "ask_chief", {{"type", "calcul"}, {"besoin", "lance SUDO  apt"}, {"raison", "r"}});
    EXPECT_FALSE(refused_error);
    EXPECT_EQ(refused, "Demande refusée (" + queue().back().id +
                           ") :\n│ secret, droit ou configuration d'agent : jamais par une demande");
    auto [held, held_error] = run(bob_, "ask_chief", {{"type", "autre"}, {"besoin", "relis /home/x"}, {"raison", "r"}});
    EXPECT_NE(held.find("en attente de l'accord du propriétaire"), std::string::npos) << held;
    auto [link, link_error] =
        run(bob_, "ask_chief", {{"type", "lien_connexion"}, {"plateforme", "instagram"}, {"compte", "bob.k"}});
    EXPECT_NE(link.find("le chef générera le lien sur le Mac"), std::string::npos) << link;
    // A link request carries no free text; its `besoin` is composed from the platform and the
    // account, here "bob.k" written with an @.
    EXPECT_EQ(queue().back().besoin, "lien de connexion instagram @bob.k");
    auto [no_reason, no_reason_error] = run(bob_, "ask_chief", {{"type", "calcul"}, {"besoin", "somme"}});
    EXPECT_TRUE(no_reason_error);
    EXPECT_NE(no_reason.find("raison requise (200 caractères au plus)"), std::string::npos) << no_reason;
    auto [self, self_error] = run(chef_, "ask_chief", {{"type", "calcul"}, {"besoin", "somme"}, {"raison", "r"}});
    EXPECT_TRUE(self_error);
    EXPECT_NE(self.find("le chef ne dépose pas de demande à lui-même"), std::string::npos) << self;
    // The refused, held and link requests are stored; the two calls that ended as tool errors left
    // no entry.
    EXPECT_EQ(queue().size(), 3u);
}

} // namespace chief_requests_mcp_test

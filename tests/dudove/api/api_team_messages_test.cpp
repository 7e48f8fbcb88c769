// Messages inside a team through the real route table: a member to a colleague (peer-send,
// peer-read) and a lead to a member (send, read), each refusal with its status and text.
#include <stdlib.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/daemon.hpp"
#include "api/routes.hpp"
#include "gateway/gateway.hpp"
#include "common/clock.hpp"
#include "common/json.hpp"
#include "eventually.hpp"
#include "events/message_log.hpp"
#include "fixed_clock.hpp"
#include "log_capture.hpp"
#include "runner/ctx.hpp"
#include "runner/runner.hpp"
#include "store/owner_tz.hpp"
#include "store/store.hpp"
#include "store/team.hpp"
#include "store_fixture.hpp"
#include "tasks/ledger.hpp"

namespace {

using namespace dudove;
using common::json::Json;
using ::testing::EndsWith;
using std::chrono::milliseconds;
namespace fs = std::filesystem;

class TeamMessages : public store_test::HomeFixture {
protected:
    void SetUp() override {
        HomeFixture::SetUp();
        if (HasFatalFailure()) return;
        for (auto name : {"FAKE_CLAUDE_SCENARIO", "FAKE_CLAUDE_HANG", "FAKE_CLAUDE_SILENT", "FAKE_CLAUDE_VERSION"})
            ::unsetenv(name);
        config_ = dir_ / "claude-config";
        fs::create_directories(config_);
        ::setenv("CLAUDE_CONFIG_DIR", config_.c_str(), 1);
        make("Lumo", [](store::AgentConfig& c) { c.lead = true; });
        make("Kai", [](store::AgentConfig& c) { c.lead = true; });
        make("Mira", [](store::AgentConfig& c) { c.team = "lumo"; });
        make("Nova", [](store::AgentConfig& c) { c.team = "lumo"; });
        make("Pia", [](store::AgentConfig& c) {
            c.team = "lumo";
            c.paused = true;
        });
        make("Zed", [](store::AgentConfig& c) { c.team = "kai"; });
        make("Solo", [](store::AgentConfig&) {});
    }
    void start() {
        std::shared_ptr<runner::Ctx> ctx = runner::Ctx::create(home_, FAKE_CLAUDE_BIN, "/bin/true");
        ctx->clock = &clock_;
        ctx->runner_timing.kill_after = milliseconds(300);
        ctx->runner_timing.kill_wait = milliseconds(200);
        const milliseconds hour(3'600'000); // no timer fires during a test
        daemon_ = api::Daemon::with_telegram(ctx, telegram::TgEnv{}, {hour, hour, hour, hour, hour});
    }
    void TearDown() override {
        if (daemon_) daemon_->shutdown_all(std::chrono::seconds(5));
        daemon_.reset();
        ::unsetenv("CLAUDE_CONFIG_DIR");
        HomeFixture::TearDown();
    }
    void make(const std::string& name, const std::function<void(store::AgentConfig&)>& edit) {
        auto made = store::create(home_, {name, "", std::nullopt, std::nullopt});
        ASSERT_TRUE(made);
        ASSERT_TRUE(store::update(home_, made->id, [&](store::AgentConfig& c) { edit(c); }));
    }
    // The agent's claude reads its turn and then never ends it.
    void stuck_in_turns(const std::string& agent) {
        std::ofstream(store::workspace(home_, agent) / "fake-claude-scenario") << "read\nhang\n";
    }

    api::Reply call(const std::string& method, const std::string& url, const Json& body = Json::object()) {
        return api::guarded(*daemon_, api::Req{method, url, body.dump()});
    }
    static std::string error_of(const api::Reply& r) { return r.body.value("error", std::string("<none>")); }
    std::vector<team::inbox::Point> inbox(const std::string& lead) { return team::inbox::load(home_, lead)->items; }
    std::uint32_t pair_count(const std::string& from, const std::string& to) {
        auto ledger = proactive::ledger::load(home_, from);
        EXPECT_TRUE(ledger);
        auto it = ledger->peer.find(to);
        return it == ledger->peer.end() ? 0 : it->second;
    }
    void set_pair_count(const std::string& from, const std::string& to, std::uint32_t n) {
        auto zone = proactive::owner_tz::of_home(home_);
        ASSERT_TRUE(proactive::ledger::with(home_, from, clock_.now_ms(), *zone,
                                            [&](proactive::ledger::Ledger& l) { return l.peer[to] = n; }));
    }
    std::shared_ptr<runner::Runner> runner_of(const std::string& agent) { return *daemon_->runner(agent); }
    // A turn of `agent` started by that origin, still going.
    void answering(const std::string& agent, const std::string& from_id, std::uint8_t hops) {
        stuck_in_turns(agent);
        runner_of(agent)->send_from_peer("question", from_id, from_id, 99, hops);
        ASSERT_TRUE(test_support::eventually([&] { return runner_of(agent)->turn_origin().has_value(); }));
    }

    common::ManualClock clock_{test_support::NOW};
    fs::path config_;
    std::shared_ptr<api::Daemon> daemon_;
};

struct Refused {
    const char* name;
    const char* url;
    const char* body;
    std::uint16_t status;
    const char* error;
};

TEST_F(TeamMessages, EachRouteRefusesInTheOrderItChecks) {
    start();
    const Refused table[] = {
        {"unknown sender", "/agents/ghost/peer-send", R"({"agent":"nova","text":"x"})", 404, ""},
        {"no colleague", "/agents/mira/peer-send", R"({"text":"x"})", 422, "agent requis"},
        {"blank colleague", "/agents/mira/peer-send", R"({"agent":"  ","text":"x"})", 422, "agent requis"},
        {"no text", "/agents/mira/peer-send", R"({"agent":"nova","text":" \n"})", 422, "text requis"},
        {"outside any team", "/agents/solo/peer-send", R"({"agent":"nova","text":"x"})", 403,
         "réservé aux membres d'une équipe"},
        {"to itself", "/agents/mira/peer-send", R"({"agent":"Mira","text":"x"})", 422, "c'est toi : écris à un collègue"},
        {"to its lead", "/agents/mira/peer-send", R"({"agent":"Lumo","text":"x"})", 422,
         "c'est ton sous-chef : utilise lead_send"},
        {"to another team", "/agents/mira/peer-send", R"({"agent":"zed","text":"x"})", 403,
         "« zed » n'est pas dans ton équipe (même sous-chef)"},
        {"from another team", "/agents/zed/peer-send", R"({"agent":"nova","text":"x"})", 403,
         "« nova » n'est pas dans ton équipe (même sous-chef)"},
        {"to a paused colleague", "/agents/mira/peer-send", R"({"agent":"pia","text":"x"})", 409,
         "« Pia » est en pause : le propriétaire doit le reprendre"},
        {"lead guard, member", "/teams/mira/send", R"({"agent":"nova","text":"x"})", 403, "réservé aux sous-chefs"},
        {"lead guard, unknown", "/teams/ghost/send", R"({"agent":"nova","text":"x"})", 403, "réservé aux sous-chefs"},
        {"lead, no member", "/teams/lumo/send", R"({"text":"x"})", 422, "agent requis"},
        {"lead, no text", "/teams/lumo/send", R"({"agent":"nova"})", 422, "text requis"},
        {"lead, outsider", "/teams/lumo/send", R"({"agent":"zed","text":"x"})", 403, "« zed » n'est pas dans ton équipe"},
        {"lead, other lead's member", "/teams/kai/send", R"({"agent":"nova","text":"x"})", 403,
         "« nova » n'est pas dans ton équipe"},
        {"lead, paused member", "/teams/lumo/send", R"({"agent":"Pia","text":"x"})", 409,
         "« Pia » est en pause : le propriétaire doit le reprendre"},
    };
    for (const Refused& c : table) {
        auto r = api::guarded(*daemon_, api::Req{"POST", c.url, c.body});
        EXPECT_EQ(r.status, c.status) << c.name;
        if (*c.error) {
            EXPECT_EQ(error_of(r), c.error) << c.name;
        }
    }
    const Refused reads[] = {
        {"reader unknown", "/agents/ghost/peer-read?agent=nova&msg=1", "", 404, ""},
        {"no colleague", "/agents/mira/peer-read?msg=1", "", 422, "agent requis"},
        {"no msg", "/agents/mira/peer-read?agent=nova", "", 422, "msg : identifiant de message (entier) attendu"},
        {"signed msg", "/agents/mira/peer-read?agent=nova&msg=-1", "", 422, "msg : identifiant de message (entier) attendu"},
        {"outsider", "/agents/mira/peer-read?agent=zed&msg=1", "", 403, "« zed » n'est pas dans ton équipe (même sous-chef)"},
        {"lead guard", "/teams/nova/read?agent=mira", "", 403, "réservé aux sous-chefs"},
        {"no member", "/teams/lumo/read", "", 422, "agent requis"},
        {"outsider member", "/teams/lumo/read?agent=zed", "", 403, "« zed » n'est pas dans ton équipe"},
        {"n of 0", "/teams/lumo/read?agent=nova&n=0", "", 422, "n : entier de 1 à 20"},
        {"n of 21", "/teams/lumo/read?agent=nova&n=21", "", 422, "n : entier de 1 à 20"},
        {"msg not a number, n given", "/teams/lumo/read?agent=nova&msg=x&n=3", "", 422,
         "msg : identifiant de message (entier) attendu"},
    };
    for (const Refused& c : reads) {
        auto r = api::guarded(*daemon_, api::Req{"GET", c.url, ""});
        EXPECT_EQ(r.status, c.status) << c.name;
        if (*c.error) {
            EXPECT_EQ(error_of(r), c.error) << c.name;
        }
    }
    EXPECT_TRUE(inbox("lumo").empty());
    EXPECT_EQ(pair_count("mira", "pia"), 0u); // refusals before the cap count nothing
}

TEST_F(TeamMessages, APeerMessageIsDeliveredCountedAndCopiedToTheLead) {
    start();
    auto r = call("POST", "/agents/mira/peer-send", {{"agent", "Nova"}, {"text", "tu as fini ? jean.dupont@exemple.fr"}});
    ASSERT_EQ(r.status, 202) << r.body.dump();
    EXPECT_EQ(r.body.dump(), Json({{"agent", "nova"}, {"msg", r.body["msg"]}, {"name", "Nova"}, {"queued", true}}).dump());
    const std::uint64_t msg = r.body["msg"].get<std::uint64_t>();
    EXPECT_GE(msg, static_cast<std::uint64_t>(test_support::NOW));
    EXPECT_EQ(pair_count("mira", "nova"), 1u);
    auto points = inbox("lumo");
    ASSERT_EQ(points.size(), 1u);
    EXPECT_EQ(points[0], (team::inbox::Point{test_support::NOW, "mira", "Mira",
                                             "[échange entre collègues] message à « Nova » :\ntu as fini ? «e-mail masqué»",
                                             false, true}));

    // One counter for peer and lead messages: the lead's next number is larger.
    auto lead = call("POST", "/teams/lumo/send", {{"agent", "nova"}, {"text", "point ?"}});
    ASSERT_EQ(lead.status, 202) << lead.body.dump();
    EXPECT_GT(lead.body["msg"].get<std::uint64_t>(), msg);
    EXPECT_EQ(inbox("lumo").size(), 1u); // a lead's message is not copied
}

TEST_F(TeamMessages, ThePairCapRefusesThe21stAndBelongsToTheSender) {
    start();
    set_pair_count("mira", "nova", 20);
    auto r = call("POST", "/agents/mira/peer-send", {{"agent", "nova"}, {"text", "encore"}});
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(error_of(r), "20 messages à « Nova » aujourd'hui : plafond atteint, passe par lead_send");
    EXPECT_EQ(pair_count("mira", "nova"), 20u);
    EXPECT_EQ(call("POST", "/agents/nova/peer-send", {{"agent", "mira"}, {"text", "moi si"}}).status, 202);
    EXPECT_TRUE(std::ranges::none_of(inbox("lumo"), [](const auto& p) { return p.from == "mira"; }));
}

TEST_F(TeamMessages, ADeliveryRefusedAfterAdmissionKeepsItsCount) {
    start();
    auto r = call("POST", "/agents/mira/peer-send", {{"agent", "nova"}, {"text", std::string(9'000, 'a')}});
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(error_of(r), "message d'agent hors bornes");
    EXPECT_EQ(pair_count("mira", "nova"), 1u);
    EXPECT_TRUE(inbox("lumo").empty());
}

TEST_F(TeamMessages, TheRelayCountComesFromTheTurnBeingAnswered) {
    make("Ciel", [](store::AgentConfig& c) { c.team = "lumo"; });
    start();
    test_support::LogCapture logs;
    answering("mira", "ciel", 2); // mira answers a message of count 2: hers has count 3
    auto admitted = call("POST", "/agents/mira/peer-send", {{"agent", "nova"}, {"text", "relais"}});
    EXPECT_EQ(admitted.status, 202) << admitted.body.dump();
    auto received = logs.matching(R"([equipe] message d'un collègue reçu agent="nova" from="Mira")");
    ASSERT_EQ(received.size(), 1u);
    EXPECT_THAT(received[0], ::testing::HasSubstr(" hops=3 "));

    auto pingpong = call("POST", "/agents/mira/peer-send", {{"agent", "Ciel"}, {"text", "réponse"}});
    EXPECT_EQ(pingpong.status, 409);
    EXPECT_EQ(error_of(pingpong), "tu réponds à « Ciel » : ta réponse lui revient déjà, sans peer_send");

    answering("nova", "ciel", 3); // a fourth relay is refused
    auto chain = call("POST", "/agents/nova/peer-send", {{"agent", "mira"}, {"text", "relais"}});
    EXPECT_EQ(chain.status, 409);
    EXPECT_EQ(error_of(chain), "chaîne de collègues trop longue (3 relais au plus) : réponds à celui qui t'a écrit, ou "
                               "passe par lead_send");
    EXPECT_EQ(pair_count("nova", "mira"), 0u);
    EXPECT_EQ(pair_count("mira", "ciel"), 0u);
}

TEST_F(TeamMessages, PeerReadGivesTheColleaguesAnswersToThatMessageOnly) {
    start();
    make("Oli", [](store::AgentConfig& c) { c.team = "lumo"; }); // no runner: created after the start
    auto asked = events::MsgOrigin::peer_msg("Mira", "mira", 77, 1);
    const fs::path oli = home_.agent_dir("oli");
    events::append(oli, events::Msg{"user", "question", {}, asked, false, false}, 1);
    events::append(oli, events::Msg{"agent", "oui, sk-ant-api03-abcdefghijklmnopqrstuvwxyz0123456789 ana@x.fr", {}, asked, false, false}, 2);
    events::append(oli, events::Msg{"agent", "à Nova", {}, events::MsgOrigin::peer_msg("Nova", "nova", 77, 1), false, false}, 3);
    events::append(oli, events::Msg{"agent", "autre", {}, events::MsgOrigin::peer_msg("Mira", "mira", 78, 1), false, false}, 4);
    auto r = call("GET", "/agents/mira/peer-read?agent=Oli&msg=77");
    ASSERT_EQ(r.status, 200) << r.body.dump();
    EXPECT_EQ(r.body["state"], "absent");
    ASSERT_EQ(r.body["msgs"].size(), 2u);
    EXPECT_EQ(r.body["msgs"][0].dump(), R"({"ms":1,"role":"user","text":"question"})");
    const std::string answer = r.body["msgs"][1]["text"];
    EXPECT_EQ(answer.find("sk-ant-api03"), std::string::npos);
    EXPECT_THAT(answer, EndsWith("«e-mail masqué»"));
    auto live = call("GET", "/agents/mira/peer-read?agent=nova&msg=77");
    EXPECT_EQ(live.body["state"], "idle");
    EXPECT_TRUE(live.body["msgs"].empty());
}

TEST_F(TeamMessages, TeamReadGivesThisLeadsExchangeByMessageOrLastN) {
    start();
    const fs::path nova = home_.agent_dir("nova");
    for (std::uint64_t i = 1; i <= 12; ++i)
        events::append(nova, events::Msg{"agent", "r" + std::to_string(i), {}, events::MsgOrigin::team_msg("Lumo", "lumo", i), false, false},
                       static_cast<std::int64_t>(i));
    events::append(nova, events::Msg{"agent", "à Kai", {}, events::MsgOrigin::team_msg("Kai", "kai", 5), false, false}, 13);
    auto last = call("GET", "/teams/lumo/read?agent=Nova");
    ASSERT_EQ(last.status, 200) << last.body.dump();
    ASSERT_EQ(last.body.size(), 10u);
    EXPECT_EQ(last.body[0]["text"], "r3");
    EXPECT_EQ(last.body[9].dump(),
              R"({"ms":12,"origin":{"kind":"team","lead":"lumo","msg":12,"name":"Lumo"},"role":"agent","text":"r12"})");
    auto two = call("GET", "/teams/lumo/read?agent=nova&n=2");
    EXPECT_EQ(two.body.size(), 2u);
    auto one = call("GET", "/teams/lumo/read?agent=nova&msg=5");
    ASSERT_EQ(one.body.size(), 1u);
    EXPECT_EQ(one.body[0]["text"], "r5");
}

TEST_F(TeamMessages, TeamReadMasksSecretsAndEmailsOnBothRoads) {
    start();
    const fs::path nova = home_.agent_dir("nova");
    events::append(nova, events::Msg{"agent", "clé sk-ant-api03-abcdefghijklmnopqrstuvwxyz0123456789 pour ana@x.fr", {},
                                     events::MsgOrigin::team_msg("Lumo", "lumo", 9), false, false}, 1);
    for (const char* query : {"/teams/lumo/read?agent=nova", "/teams/lumo/read?agent=nova&msg=9"}) {
        SCOPED_TRACE(query);
        auto r = call("GET", query);
        ASSERT_EQ(r.status, 200) << r.body.dump();
        ASSERT_EQ(r.body.size(), 1u);
        const std::string text = r.body[0]["text"];
        EXPECT_EQ(text.find("sk-ant-api03"), std::string::npos) << text;
        EXPECT_EQ(text.find("ana@x.fr"), std::string::npos) << text;
        EXPECT_THAT(text, ::testing::StartsWith("clé "));
        EXPECT_THAT(text, EndsWith("pour «e-mail masqué»"));
    }
}

} // namespace

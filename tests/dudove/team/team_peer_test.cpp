// Who a member may write to, and what reaches the lead's inbox of the messages and answers.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "events/message_log.hpp"
#include "log_capture.hpp"
#include "store/store.hpp"
#include "store/team.hpp"
#include "store_fixture.hpp"
#include "team/peer.hpp"

namespace {

using namespace dudove;
namespace fs = std::filesystem;

// A fixed time for log entries and copies, so a deposited point can be compared whole.
constexpr std::int64_t COPY_MS = 1'790'000'000'000;

// Two teams and a loner: Lumo leads Mira and Nova, Kai leads Zed, Solo has no team. The members
// are copies of the records taken at setup, so a later store::update does not show in them.
class TeamPeer : public store_test::HomeFixture {
protected:
    void SetUp() override {
        HomeFixture::SetUp();
        if (HasFatalFailure()) return;
        lumo = make("Lumo", [](store::AgentConfig& c) { c.lead = true; });
        kai = make("Kai", [](store::AgentConfig& c) { c.lead = true; });
        mira = make("Mira", [](store::AgentConfig& c) { c.team = "lumo"; });
        nova = make("Nova", [](store::AgentConfig& c) { c.team = "lumo"; });
        zed = make("Zed", [](store::AgentConfig& c) { c.team = "kai"; });
        solo = make("Solo", [](store::AgentConfig&) {});
    }
    // Reads the record back after the edit, because the one create returned predates it.
    store::AgentConfig make(const std::string& name, const std::function<void(store::AgentConfig&)>& edit) {
        auto made = store::create(home_, {name, "", std::nullopt, std::nullopt});
        EXPECT_TRUE(made);
        EXPECT_TRUE(store::update(home_, made->id, [&](store::AgentConfig& c) { edit(c); }));
        return *store::get(home_, made->id);
    }
    std::vector<team::inbox::Point> inbox(const std::string& lead) { return team::inbox::load(home_, lead)->items; }
    // Writes straight into an agent's message log, as a turn would leave it. Entries share one
    // timestamp, so a test can tell them apart only by role, text, origin and order.
    void logged(const store::AgentConfig& who, std::string role, std::string text, events::MsgOrigin origin) {
        events::append(home_.agent_dir(who.id), events::Msg{std::move(role), std::move(text), {}, std::move(origin), false, false},
                       COPY_MS);
    }

    store::AgentConfig lumo, kai, mira, nova, zed, solo;
};

TEST_F(TeamPeer, TeammatesAreTheOtherMembersOfTheLeadInStoreOrder) {
    // Ciel is created last but comes first by name, so the expected order can only be that of
    // creation.
    auto third = make("Ciel", [](store::AgentConfig& c) { c.team = "lumo"; });
    std::vector<std::string> ids;
    for (const auto& m : team::peer::teammates(home_, "mira")) ids.push_back(m.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"nova", "ciel"})); // store order, not by name
    EXPECT_TRUE(team::peer::teammates(home_, "solo").empty());
    EXPECT_TRUE(team::peer::teammates(home_, "lumo").empty()); // a lead has no teammates
    // Mira's own record still says team "lumo" after this, so the lead's flag has to be looked up
    // as well as the link.
    ASSERT_TRUE(store::update(home_, "lumo", [](store::AgentConfig& c) { c.lead = false; }));
    EXPECT_TRUE(team::peer::teammates(home_, "mira").empty()); // a link to a former lead is ignored
}

TEST_F(TeamPeer, ResolveRefusesEachWrongTargetInOrder) {
    struct Case {
        const store::AgentConfig* sender;
        const char* target;
        common::ErrorKind kind;
        const char* text;
    };
    // The order of the checks shows in the messages. A sender without a team is refused even for
    // an existing target. The lead is caught before the membership check: Lumo is not a member of
    // its own team and would otherwise get the outsider's message. Self and lead are recognised by
    // id and by name alike.
    const Case table[] = {
        {&solo, "nova", common::ErrorKind::forbidden, "réservé aux membres d'une équipe"},
        {&mira, "mira", common::ErrorKind::invalid, "c'est toi : écris à un collègue"},
        {&mira, "Mira", common::ErrorKind::invalid, "c'est toi : écris à un collègue"},
        {&mira, "Lumo", common::ErrorKind::invalid, "c'est ton sous-chef : utilise lead_send"},
        {&mira, "lumo", common::ErrorKind::invalid, "c'est ton sous-chef : utilise lead_send"},
        {&mira, "zed", common::ErrorKind::forbidden, "« zed » n'est pas dans ton équipe (même sous-chef)"},
    };
    for (const Case& c : table) {
        auto got = team::peer::resolve(home_, *c.sender, c.target);
        ASSERT_FALSE(got) << c.target;
        EXPECT_EQ(got.error().kind, c.kind) << c.target;
        EXPECT_EQ(got.error().text, c.text) << c.target;
    }
    auto by_name = team::peer::resolve(home_, mira, "Nova");
    ASSERT_TRUE(by_name);
    EXPECT_EQ(by_name->colleague.id, "nova");
    EXPECT_EQ(by_name->lead.id, "lumo");
}

TEST(TeamPeerHops, AnAnswerCountsOneMoreRelay) {
    // A message without a count is treated like a first relay, so its answer is 2. At 255 the
    // count stays put instead of growing or wrapping round.
    EXPECT_EQ(team::peer::next_hops(std::nullopt), 2);
    EXPECT_EQ(team::peer::next_hops(1), 2);
    EXPECT_EQ(team::peer::next_hops(3), 4);
    EXPECT_EQ(team::peer::next_hops(255), 255);
}

TEST_F(TeamPeer, ACopyIsMaskedAndCutAt4000Characters) {
    // The last argument picks the wording: false for a message, true for an answer.
    EXPECT_EQ(team::peer::copy_text("Nova", "écris à jean.dupont@exemple.fr", false),
              "[échange entre collègues] message à « Nova » :\nécris à «e-mail masqué»");
    // Square brackets are dropped from the quoted name, and a name with nothing left becomes "?".
    EXPECT_EQ(team::peer::copy_text("[Nova]", "ok", true), "[échange entre collègues] réponse à « Nova » :\nok");
    EXPECT_EQ(team::peer::copy_text("@[]", "ok", true), "[échange entre collègues] réponse à « ? » :\nok");
    std::string longer;
    // "é" takes two bytes in UTF-8, so 4001 of them are 8002 bytes. The cut keeps 4000 characters,
    // which is 8000 bytes, then adds the ellipsis; a cut counted in bytes would stop halfway. The
    // heading does not use up the limit.
    for (int i = 0; i < 4001; ++i) longer += "é";
    const std::string cut = team::peer::copy_text("Nova", longer, true);
    const std::string head = "[échange entre collègues] réponse à « Nova » :\n";
    ASSERT_TRUE(cut.starts_with(head));
    EXPECT_EQ(cut.substr(head.size()), longer.substr(0, 8000) + "…");
    // Exactly at the limit nothing is cut and no ellipsis is added.
    const std::string exact(4000, 'a');
    EXPECT_EQ(team::peer::copy_text("Nova", exact, true), head + exact);
}

TEST_F(TeamPeer, CopyToLeadDepositsAPointMarkedAsACopy) {
    team::peer::copy_to_lead(home_, "lumo", mira, "Nova", "tu as fini ?", false, COPY_MS);
    auto points = inbox("lumo");
    ASSERT_EQ(points.size(), 1u);
    // Comparing the whole point pins the sender's id and name, the caller's time and both flags.
    EXPECT_EQ(points[0], (team::inbox::Point{COPY_MS, "mira", "Mira", "[échange entre collègues] message à « Nova » :\ntu as fini ?",
                                             false, true}));
    test_support::LogCapture logs;
    // There is no agent "ghost". The call returns nothing, so the log line is the one trace of the
    // failed deposit.
    team::peer::copy_to_lead(home_, "ghost", mira, "Nova", "x", false, COPY_MS); // never fails its caller
    EXPECT_EQ(logs.count("[equipe] échange non copié chez le sous-chef"), 1u);
}

TEST_F(TeamPeer, TurnEndCopiesOnlyTheAnswersToThatMessage) {
    // An entry is copied if its role is "agent" and its origin has the same sender and the same
    // number, here mira and 41. That drops the question itself, the entry numbered 40, and Zed's
    // entry even though it also carries 41.
    auto asked = events::MsgOrigin::peer_msg("Mira", "mira", 41, 1);
    logged(nova, "user", "tu as fini ?", asked);
    logged(nova, "agent", "oui, voir jean.dupont@exemple.fr", asked);
    logged(nova, "agent", "et la suite", asked);
    logged(nova, "agent", "autre échange", events::MsgOrigin::peer_msg("Mira", "mira", 40, 1));
    logged(nova, "agent", "pas de Mira", events::MsgOrigin::peer_msg("Zed", "zed", 41, 1));
    // The lead is not passed in: it is found from Nova's own team link.
    team::peer::on_turn_end(home_, home_.agent_dir("nova"), "nova", asked, COPY_MS);
    auto points = inbox("lumo");
    ASSERT_EQ(points.size(), 1u);
    EXPECT_EQ(points[0].from, "nova");
    EXPECT_EQ(points[0].from_name, "Nova");
    EXPECT_TRUE(points[0].copy);
    // The two matching answers become one point, joined by a blank line in log order, with the
    // address masked.
    EXPECT_EQ(points[0].text, "[échange entre collègues] réponse à « Mira » :\noui, voir «e-mail masqué»\n\net la suite");
}

TEST_F(TeamPeer, TurnEndWithoutAnswerOrOutsideATeamCopiesNothing) {
    test_support::LogCapture logs;
    auto asked = events::MsgOrigin::peer_msg("Mira", "mira", 7, 1);
    logged(nova, "user", "question", asked);
    // So far the log holds just the question, so the turn ended without an answer.
    team::peer::on_turn_end(home_, home_.agent_dir("nova"), "nova", asked, COPY_MS);
    EXPECT_EQ(logs.count("[equipe] tour de collègue fini sans réponse : rien à copier"), 1u);

    // From here an answer exists, so its absence can no longer explain an empty inbox. The next
    // call is for a message from the lead, not from a colleague.
    logged(nova, "agent", "réponse", asked);
    team::peer::on_turn_end(home_, home_.agent_dir("nova"), "nova", events::MsgOrigin::team_msg("Lumo", "lumo", 7), COPY_MS);
    // Nova leaves the team between the question and the end of the turn; membership is judged when
    // the turn ends.
    ASSERT_TRUE(store::update(home_, "nova", [](store::AgentConfig& c) { c.team.reset(); }));
    team::peer::on_turn_end(home_, home_.agent_dir("nova"), "nova", asked, COPY_MS);
    EXPECT_EQ(logs.count("[equipe] réponse de collègue non copiée : plus dans une équipe"), 1u);
    // One check at the end covers the three calls above.
    EXPECT_TRUE(inbox("lumo").empty());
}

} // namespace

// A lead's tools name a member by id or by exact name, never outside the team.
#include <string>

#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "store/store.hpp"
#include "team/member.hpp"
#include "store_fixture.hpp"

namespace {

using namespace dudove;

// Starts a test with one lead and no members; the test adds members through make, whose result is
// the id the store picked.
class TeamMember : public store_test::HomeFixture {
protected:
    void SetUp() override {
        HomeFixture::SetUp();
        // A fatal assertion in the base SetUp only returns from that function, so it is tested
        // here before home_ is used.
        if (HasFatalFailure()) return;
        lead = make("Lumo", true, std::nullopt);
    }
    // The lead flag and the team link are set by a second call, an update on the id that create
    // returned.
    std::string make(const std::string& name, bool is_lead, std::optional<std::string> team) {
        auto made = store::create(home_, {name, "", std::nullopt, std::nullopt});
        EXPECT_TRUE(made);
        EXPECT_TRUE(store::update(home_, made->id, [&](store::AgentConfig& c) {
            c.lead = is_lead;
            c.team = team;
        }));
        return made->id;
    }
    std::string lead;
};

TEST_F(TeamMember, ResolvesByIdFirstThenExactName) {
    const auto mira = make("Mira", false, lead);
    // Named like mira's id: the id still wins.
    const auto other = make("mira", false, lead);
    // "Mira" already holds the id "mira", so the second agent must get another one; otherwise the
    // lookup below would prove nothing.
    ASSERT_NE(other, mira);
    auto by_id = team::member(home_, lead, "mira");
    ASSERT_TRUE(by_id);
    EXPECT_EQ(by_id->id, mira);
    // No id is spelled "Mira", so the name decides, and the agent named "mira" is no second match
    // because case counts.
    auto by_name = team::member(home_, lead, "Mira");
    ASSERT_TRUE(by_name);
    EXPECT_EQ(by_name->id, mira);
}

TEST_F(TeamMember, RefusesAmbiguousNamesAndOutsiders) {
    const auto a = make("Nova", false, lead);
    const auto b = make("Nova", false, lead);
    // Zed exists but has no team, and is refused with the same wording as a name nobody has.
    make("Zed", false, std::nullopt);
    make("Ève", false, lead);
    test_support::LogCapture logs;
    struct Case {
        std::string query;
        common::ErrorKind kind;
        std::string text;
    };
    // The trailing space keeps "nova " from matching, though the message shows it trimmed. Nothing
    // of "@[" can be shown, so it becomes "?".
    for (const Case& c : {
             Case{"Nova", common::ErrorKind::conflict, "plusieurs membres s'appellent « Nova » : donne l'id"},
             Case{"zed", common::ErrorKind::forbidden, "« zed » n'est pas dans ton équipe"},
             Case{"nova ", common::ErrorKind::forbidden, "« nova » n'est pas dans ton équipe"},
             Case{"ève", common::ErrorKind::forbidden, "« ève » n'est pas dans ton équipe"}, // case counts
             Case{"@[", common::ErrorKind::forbidden, "« ? » n'est pas dans ton équipe"},
         }) {
        SCOPED_TRACE(c.query);
        auto got = team::member(home_, lead, c.query);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind, c.kind);
        EXPECT_EQ(got.error().text, c.text);
    }
    EXPECT_EQ(logs.count("[team] nom de membre ambigu lead=\"lumo\" n=2"), 1u);
    // The length is in characters: "ève" is four bytes in UTF-8 but logs 3.
    EXPECT_EQ(logs.count("[team] agent hors de l'équipe demandé lead=\"lumo\" chars=3"), 2u); // "zed", "ève"
    // Each of the two resolves by its id.
    EXPECT_EQ(team::member(home_, lead, a)->id, a);
    EXPECT_EQ(team::member(home_, lead, b)->id, b);
}

} // namespace

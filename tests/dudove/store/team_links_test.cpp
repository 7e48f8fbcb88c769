// A team's lookups: the position text the runner compares, the teammates, and the unlinking of a
// lead's members.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "store/store.hpp"
#include "store/team.hpp"
#include "store_fixture.hpp"

namespace {

using namespace dudove;

class TeamLinks : public store_test::HomeFixture {
protected:
    // The flag and the link are set by an update after the creation. The checks are EXPECT because
    // ASSERT needs a function that returns void. The returned id is the name in lower case in
    // these tests, which is why they can also write "libre" or "mira" directly.
    std::string make(const std::string& name, bool lead = false, std::optional<std::string> team = std::nullopt) {
        auto made = store::create(home_, {name, "", std::nullopt, std::nullopt});
        EXPECT_TRUE(made);
        EXPECT_TRUE(store::update(home_, made->id, [&](store::AgentConfig& c) {
            c.lead = lead;
            c.team = team;
        }));
        return made->id;
    }
    // Reads the agent from the store on each call, so changes made since are seen.
    std::string fp(const std::string& id) { return team::fingerprint(home_, *store::get(home_, id)); }
};

TEST_F(TeamLinks, FingerprintTellsThePlaceInTheTeam) {
    const auto lumo = make("Lumo", true);
    const auto mira = make("Mira", false, lumo);
    EXPECT_EQ(fp(lumo), "lead");
    // The parts are the role, the lead's id and name, then the other members as id=name. The agent
    // itself is left out of the list.
    EXPECT_EQ(fp(mira), "member:lumo:Lumo:"); // alone in the team
    const auto nova = make("Nova", false, lumo);
    const auto zed = make("Zed", false, lumo);
    make("Libre");
    // The text for mira changed although her own configuration did not, so a comparison notices
    // when teammates come.
    EXPECT_EQ(fp(mira), "member:lumo:Lumo:nova=Nova,zed=Zed");
    EXPECT_EQ(fp(nova), "member:lumo:Lumo:mira=Mira,zed=Zed");
    EXPECT_EQ(fp("libre"), "");
    std::vector<std::string> mates;
    for (const auto& m : team::peer::teammates(home_, nova)) mates.push_back(m.id);
    EXPECT_EQ(mates, (std::vector<std::string>{"mira", "zed"}));
    // A lead has members but no teammates, and an agent outside any team has none either.
    EXPECT_TRUE(team::peer::teammates(home_, lumo).empty());
    EXPECT_TRUE(team::peer::teammates(home_, "libre").empty());
}

TEST_F(TeamLinks, ADanglingLinkIsNoTeam) {
    const auto kai = make("Kai", true);
    const auto zed = make("Zed", false, kai);
    // The link names an agent that was never created.
    const auto gone = make("Gone", false, std::string("parti"));
    test_support::LogCapture logs;
    // A broken link is treated as no team and logged. The count is read straight after this one
    // call.
    EXPECT_EQ(fp(gone), "");
    EXPECT_EQ(logs.count("[team] lien vers un sous-chef introuvable : ignoré"), 1u);
    EXPECT_TRUE(team::peer::teammates(home_, gone).empty());
    // A lead demoted by hand: its members count as in no team.
    ASSERT_TRUE(store::update(home_, kai, [](store::AgentConfig& c) { c.lead = false; }));
    // The link is still stored in zed, but the target's lead flag is checked on each lookup.
    EXPECT_EQ(fp(zed), "");
    EXPECT_EQ(logs.count("[team] lien vers un agent qui n'est plus sous-chef : ignoré"), 1u);
}

TEST_F(TeamLinks, UnlinkAllClearsEveryLinkAndLogsTheCount) {
    const auto lumo = make("Lumo", true);
    make("Mira", false, lumo);
    make("Nova", false, lumo);
    // This link goes to another lead, so it must survive.
    make("Zed", false, std::string("autre"));
    test_support::LogCapture logs;
    auto cleared = team::unlink_all(home_, lumo);
    ASSERT_TRUE(cleared);
    // Two links pointed to lumo, and the result counts those alone.
    EXPECT_EQ(*cleared, 2u);
    EXPECT_FALSE(store::get(home_, "mira")->team);
    EXPECT_EQ(store::get(home_, "zed")->team, "autre");
    auto line = logs.matching("[team] membres déliés");
    // One line sums up the whole operation, with the links cleared and the updates that failed.
    ASSERT_EQ(line.size(), 1u);
    EXPECT_NE(line[0].find("unlinked=2"), std::string::npos) << line[0];
    EXPECT_NE(line[0].find("failed=0"), std::string::npos) << line[0];
}

} // namespace

// Who uses a shared skill, with the agents' scheduled tasks seen through the reader the caller
// passes in.
#include <gtest/gtest.h>

#include "skills/library.hpp"
#include "skills/skill_usage.hpp"
#include "store/store.hpp"
#include "store_fixture.hpp"

namespace skill_users_test {

using namespace dudove;
using common::Error;

struct SkillUsers : test_support::BareHomeFixture {
    std::string lead, outsider;
    void SetUp() override {
        BareHomeFixture::SetUp();
        ASSERT_TRUE(home_.ensure_layout());
        lead = store::create(home_, {"Chef", "", std::nullopt, std::nullopt})->id;
        outsider = store::create(home_, {"Dehors", "", std::nullopt, std::nullopt})->id;
        ASSERT_TRUE(skill_usage::tracked_since(home_));
        ASSERT_TRUE(skills::apply(
            home_, "pdf", skills::WriteOp::full("---\nname: pdf\ndescription: d\n---\n"), lead,
            [](std::string_view, std::string_view) -> std::expected<void, Error> { return {}; }, home::now_ms() + 1000));
    }
    // Tasks naming `skill` for `who` only; the reader fails for `broken`.
    skill_usage::TaskSkills reader(std::string who, std::string skill, std::string broken = "") {
        return [=](std::string_view agent) -> std::expected<std::vector<std::string>, Error> {
            if (agent == broken) return std::unexpected(Error::unreadable("tâches illisibles"));
            if (agent == who) return std::vector<std::string>{"autre", skill};
            return std::vector<std::string>{};
        };
    }
};

TEST_F(SkillUsers, AnAgentWhoseTasksNameTheSkillUsesIt) {
    EXPECT_EQ(skill_usage::users(home_, "pdf", reader("", "")), (std::set<std::string>{lead}));
    EXPECT_EQ(*skill_usage::team_only(home_, "pdf", lead, reader(lead, "pdf")), (std::set<std::string>{lead}));
    EXPECT_EQ(skill_usage::users(home_, "pdf", reader(outsider, "pdf")), (std::set<std::string>{lead, outsider}));
    EXPECT_EQ(skill_usage::team_only(home_, "pdf", lead, reader(outsider, "pdf")).error(),
              Error::forbidden("utilisé hors de l'équipe (« " + outsider + " »)"));
    // A task naming another skill is no use of this one.
    EXPECT_TRUE(skill_usage::team_only(home_, "pdf", lead, reader(outsider, "pd")));
}

TEST_F(SkillUsers, TasksThatCannotBeReadLeaveTheUsersUnknown) {
    EXPECT_EQ(skill_usage::users(home_, "pdf", reader("", "", outsider)), std::nullopt);
    EXPECT_EQ(skill_usage::team_only(home_, "pdf", lead, reader("", "", outsider)).error(),
              Error::not_found("usage inconnu"));
}

} // namespace skill_users_test

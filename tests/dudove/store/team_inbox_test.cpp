// E-mail masking and the lead's points inbox with its limits.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/redact.hpp"
#include "common/json.hpp"
#include "store/store.hpp"
#include "store/team.hpp"
#include "store_fixture.hpp"

namespace {

using namespace dudove;
using test_support::slurp;

TEST(MaskEmails, MasksWhatLooksLikeAnAddressOnly) {
    struct Case {
        std::string in, out;
    };
    const std::string M = "«e-mail masqué»";
    for (const Case& c : {
             Case{"écris à jean.dupont@exemple.fr.", "écris à " + M + "."},
             Case{"a@b.c et d_e+f@g-h.io", M + " et " + M},
             Case{"moi @exemple.fr", "moi @exemple.fr"},        // no local part
             Case{"x@localhost", "x@localhost"},                // no dot in the domain
             Case{"x@exemple..fr", "x@exemple..fr"},            // an empty label
             Case{"x@.exemple.fr", "x@.exemple.fr"},            // a leading dot
             Case{"nom prénom@exemple.fr", "nom pr" + std::string("é") + M}, // é ends the local part
             Case{"a@b.c...", M + "..."},
             Case{"", ""},
         }) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(common::redact::mask_emails(c.in), c.out);
    }
}

class TeamInbox : public store_test::HomeFixture {
protected:
    void SetUp() override {
        HomeFixture::SetUp();
        if (HasFatalFailure()) return;
        lead = *store::create(home_, {"Lead", "chef", std::nullopt, std::nullopt});
    }
    team::inbox::Point point(int n, bool copy = false) {
        return {n, "membre", "Membre", "point " + std::to_string(n), false, copy};
    }
    store::AgentConfig lead;
};

TEST_F(TeamInbox, DepositWritesThePrettyFileInItsFieldOrder) {
    ASSERT_TRUE(team::inbox::deposit(home_, lead.id, {5, "m", "M", "t", true, false}));
    const auto file = team::dir(home_, lead.id) / "inbox.json";
    EXPECT_EQ(slurp(file), "{\n  \"items\": [\n    {\n      \"ms\": 5,\n      \"from\": \"m\",\n      \"from_name\": \"M\",\n"
                           "      \"text\": \"t\",\n      \"urgent\": true\n    }\n  ],\n  \"dropped\": 0\n}");
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// The 51st point pushes out the oldest copy first, then the oldest point; 21 copies keep 20.
TEST_F(TeamInbox, LimitsPushOutCopiesFirst) {
    ASSERT_TRUE(team::inbox::deposit(home_, lead.id, point(0)));
    ASSERT_TRUE(team::inbox::deposit(home_, lead.id, point(1, true)));
    for (int i = 2; i < 51; ++i) ASSERT_TRUE(team::inbox::deposit(home_, lead.id, point(i)));
    auto inbox = team::inbox::load(home_, lead.id);
    ASSERT_TRUE(inbox);
    ASSERT_EQ(inbox->items.size(), 50u);
    EXPECT_EQ(inbox->dropped, 1u);
    EXPECT_EQ(inbox->items[0].ms, 0);
    EXPECT_EQ(inbox->items[1].ms, 2);
    ASSERT_TRUE(team::inbox::deposit(home_, lead.id, point(51)));
    inbox = team::inbox::load(home_, lead.id);
    EXPECT_EQ(inbox->items.front().ms, 2);
    EXPECT_EQ(inbox->dropped, 2u);

    auto other = *store::create(home_, {"Autre", "chef", std::nullopt, std::nullopt});
    for (int i = 0; i < 21; ++i) ASSERT_TRUE(team::inbox::deposit(home_, other.id, point(i, true)));
    inbox = team::inbox::load(home_, other.id);
    ASSERT_EQ(inbox->items.size(), 20u);
    EXPECT_EQ(inbox->items.front().ms, 1);
    EXPECT_EQ(inbox->dropped, 1u);
}

TEST_F(TeamInbox, AnUnreadableInboxIsNeverRewritten) {
    const auto file = team::dir(home_, lead.id) / "inbox.json";
    std::filesystem::create_directories(file.parent_path());
    test_support::spit(file, "{pas du json");
    auto put = team::inbox::deposit(home_, lead.id, point(1));
    ASSERT_FALSE(put);
    EXPECT_TRUE(put.error().text.starts_with("boîte des points de " + lead.id + " illisible : ")) << put.error();
    EXPECT_EQ(slurp(file), "{pas du json");
    auto absent = team::inbox::deposit(home_, "inconnu", point(1));
    ASSERT_FALSE(absent);
    EXPECT_FALSE(std::filesystem::exists(team::dir(home_, "inconnu")));
}

} // namespace

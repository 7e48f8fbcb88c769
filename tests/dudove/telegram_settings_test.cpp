#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "store_fixture.hpp"
#include "base/settings_files.hpp"

namespace {

namespace fs = std::filesystem;
namespace cfg = dudove::telegram::config;

class TgSettingsRead : public test_support::BareHomeFixture {
protected:
    void put(std::string_view bytes) { spit(home_.root / "settings.json", bytes); }
};

TEST_F(TgSettingsRead, MissingBlankOrNullSectionIsDefault) {
    for (const char* text : {"", "  \n", R"({"models":{}})", R"({"telegram":null})"}) {
        put(text);
        auto s = cfg::load_settings(home_);
        ASSERT_TRUE(s) << text << ": " << s.error();
        EXPECT_EQ(*s, cfg::TgSettings{}) << text;
    }
    fs::remove(home_.root / "settings.json");
    EXPECT_EQ(cfg::load_settings(home_), cfg::TgSettings{});
}

TEST_F(TgSettingsRead, ReadsEveryField) {
    put(R"({"telegram":{"group_chat_id":-1001,"owner_user_id":42,"memory_in_group":true,"extra":1,
            "allowed_users":[{"id":42,"username":"ann"},{"id":7}],
            "pending_users":[{"id":9,"first_name":"Bo","unknown":true}],
            "blocked_users":[3,4]}})");
    auto s = cfg::load_settings(home_);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->group_chat_id, -1001);
    EXPECT_EQ(s->owner_user_id, 42);
    EXPECT_TRUE(s->memory_in_group);
    EXPECT_EQ(s->allowed_users, (std::vector<cfg::TgUser>{{42, "ann"}, {7, std::nullopt}}));
    EXPECT_EQ(s->pending_users, (std::vector<cfg::PendingUser>{{9, std::nullopt, "Bo", 0}}));
    EXPECT_EQ(s->blocked_users, (std::vector<std::int64_t>{3, 4}));
}

TEST_F(TgSettingsRead, WrongTypesMakeTheSectionUnreadable) {
    for (const char* section : {R"({"allowed_users":null})", R"({"memory_in_group":null})",
                                R"({"allowed_users":[{"id":"42"}]})", R"({"allowed_users":[{"username":"a"}]})",
                                R"({"owner_user_id":1.5})", R"({"blocked_users":[9223372036854775808]})",
                                R"({"pending_users":[{"id":1,"username":3}]})", R"(7)"}) {
        put(std::string(R"({"telegram":)") + section + "}");
        auto s = cfg::load_settings(home_);
        ASSERT_FALSE(s) << section;
        EXPECT_TRUE(s.error().starts_with("settings.json, section telegram : ")) << s.error();
    }
}

} // namespace

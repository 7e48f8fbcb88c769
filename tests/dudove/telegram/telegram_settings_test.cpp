/*
 * Checks how the telegram section of settings.json is loaded, saved and edited in memory. The
 * first group writes raw text and loads it, which separates content that falls back to defaults
 * from content that makes the section an error. The second group saves a settings value over
 * existing content and expects the other sections to survive, or the whole file to stay as it was
 * when its telegram section cannot be read. The last test touches no file: it moves accounts
 * between the pending, allowed and blocked lists of a settings value.
 */
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "store_fixture.hpp"
#include "base/settings_files.hpp"
#include "common/json.hpp"
#include "telegram/config.hpp"

namespace {

namespace fs = std::filesystem;
namespace cfg = dudove::telegram::config;

class TgSettingsRead : public test_support::BareHomeFixture {
protected:
    // Writes raw text instead of going through save_settings, so a test can feed in null, unknown
    // or wrongly typed members exactly as spelled.
    void put(std::string_view bytes) { spit(home_.root / "settings.json", bytes); }
};

TEST_F(TgSettingsRead, MissingBlankOrNullSectionIsDefault) {
    // A section that is absent and one that is null both load as plain defaults, and so does
    // whitespace alone, although it is not valid JSON. None of them may become an error, or a
    // fresh home could not be loaded.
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
    // The members extra and unknown are there to show that unrecognised keys are ignored at
    // section level and inside an entry.
    put(R"({"telegram":{"group_chat_id":-1001,"owner_user_id":42,"memory_in_group":true,"extra":1,
            "allowed_users":[{"id":42,"username":"ann"},{"id":7}],
            "pending_users":[{"id":9,"first_name":"Bo","unknown":true}],
            "blocked_users":[3,4]}})");
    auto s = cfg::load_settings(home_);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->group_chat_id, -1001);
    EXPECT_EQ(s->owner_user_id, 42);
    EXPECT_TRUE(s->memory_in_group);
    // Id 7 has no username in the text, so it loads with an empty optional rather than an empty
    // string.
    EXPECT_EQ(s->allowed_users, (std::vector<cfg::TgUser>{{42, "ann"}, {7, std::nullopt}}));
    // The initialiser order is id, username, first name, first-seen time, held message. The entry
    // gave only id and first name, so the time falls back to 0 and the two others stay unset.
    EXPECT_EQ(s->pending_users, (std::vector<cfg::PendingUser>{{9, std::nullopt, "Bo", 0, std::nullopt}}));
    EXPECT_EQ(s->blocked_users, (std::vector<std::int64_t>{3, 4}));
}

TEST_F(TgSettingsRead, AHeldFirstMessageIsKeptAndOneThatDoesNotReadIsLostAlone) {
    const cfg::Json update = cfg::Json::parse(R"({"update_id":5,"message":{"message_id":3,"text":"salut"}})");
    struct Case {
        std::string held; // the entry's "held" member, as written
        // When false, the held message alone is dropped: the pending entry must still load.
        bool kept;
    } cases[] = {
        {R"({"agent":"alpha","update":)" + update.dump() + "}", true},
        {R"({"agent":7,"update":)" + update.dump() + "}", false},
        {R"({"agent":"alpha","update":"salut"})", false},
        {R"({"agent":"alpha"})", false},
        {"null", false},
        {"[]", false},
    };
    for (const Case& c : cases) {
        // The held text is spliced in unquoted, so each case becomes raw JSON. A held value needs
        // a string agent and an update object: agent 7, an update that is a string, or no update
        // at all each lose it.
        put(R"({"telegram":{"pending_users":[{"id":9,"held":)" + c.held + "}]}}");
        auto s = cfg::load_settings(home_);
        ASSERT_TRUE(s) << c.held << ": " << s.error();
        ASSERT_EQ(s->pending_users.size(), 1u);
        // This leniency is particular to the held member. A wrong type elsewhere in a pending
        // entry, such as a numeric username, fails the whole section.
        EXPECT_EQ(s->pending_users[0].held, c.kept ? std::optional(cfg::HeldMessage{"alpha", update}) : std::nullopt)
            << c.held;
        // Written back as read: kept whole, or gone.
        ASSERT_TRUE(cfg::save_settings(home_, *s));
        // Looks at the raw JSON because a reload could not tell an omitted member from an
        // unreadable one: both come back as no held message.
        const cfg::Json written = cfg::Json::parse(slurp(home_.root / "settings.json"))["telegram"]["pending_users"][0];
        EXPECT_EQ(written.contains("held"), c.kept) << c.held;
        EXPECT_EQ(cfg::load_settings(home_), s) << c.held;
    }
}

TEST_F(TgSettingsRead, WrongTypesMakeTheSectionUnreadable) {
    // Null is accepted for the whole section but not for allowed_users or memory_in_group inside
    // it. An id must be a JSON integer that fits in 64 signed bits: "42" and 1.5 are refused, and
    // so is 9223372036854775808, one above the largest value.
    for (const char* section : {R"({"allowed_users":null})", R"({"memory_in_group":null})",
                                R"({"allowed_users":[{"id":"42"}]})", R"({"allowed_users":[{"username":"a"}]})",
                                R"({"owner_user_id":1.5})", R"({"blocked_users":[9223372036854775808]})",
                                R"({"pending_users":[{"id":1,"username":3}]})", R"(7)"}) {
        put(std::string(R"({"telegram":)") + section + "}");
        auto s = cfg::load_settings(home_);
        ASSERT_FALSE(s) << section;
        // Only the prefix is fixed; what follows depends on which member failed.
        EXPECT_TRUE(s.error().starts_with("settings.json, section telegram : ")) << s.error();
    }
}

} // namespace

namespace {

namespace fs = std::filesystem;
namespace cfg = dudove::telegram::config;

class TgSettingsWrite : public test_support::BareHomeFixture {
protected:
    fs::path file() const { return home_.root / "settings.json"; }
};

TEST_F(TgSettingsWrite, WritesTheSectionInKeyOrderAndKeepsTheOthers) {
    struct Case {
        const char* name;
        // An absent file and a file with blank content are separate starting points, and both must
        // accept a save.
        std::optional<std::string> before; // none: no file
        cfg::TgSettings settings;
        const char* after;
    };
    cfg::TgSettings full;
    full.group_chat_id = -1001;
    full.owner_user_id = 42;
    full.memory_in_group = true;
    full.allowed_users = {{42, "ann"}, {7, std::nullopt}};
    full.pending_users = {{9, std::nullopt, "Bo", 0, std::nullopt}, {10, "cy", std::nullopt, 1700, std::nullopt}};
    full.blocked_users = {3};
    // The expected texts show which defaults are written. A missing group is an explicit null and
    // the lists appear even when empty, while an unset owner and a false memory flag are left out
    // altogether.
    const Case cases[] = {
        {"missing file, defaults: group null, no owner, no memory flag", std::nullopt, {},
         R"({"telegram":{"allowed_users":[],"blocked_users":[],"group_chat_id":null,"pending_users":[]}})"},
        {"every field, usernames null when none", "  \n", full,
         R"({"telegram":{"allowed_users":[{"id":42,"username":"ann"},{"id":7,"username":null}],"blocked_users":[3],)"
         R"("group_chat_id":-1001,"memory_in_group":true,"owner_user_id":42,"pending_users":[{"first_name":"Bo",)"
         R"("first_seen_ms":0,"id":9,"username":null},{"first_name":null,"first_seen_ms":1700,"id":10,"username":"cy"}]}})"},
        {"null section replaced, other sections kept", R"({"models":{"a":"b"},"telegram":null,"z":[1]})", {},
         R"({"models":{"a":"b"},"telegram":{"allowed_users":[],"blocked_users":[],"group_chat_id":null,)"
         R"("pending_users":[]},"z":[1]})"},
    };
    for (const Case& k : cases) {
        // Without this, the case that starts with no file would depend on what came before it.
        fs::remove(file());
        if (k.before) spit(file(), *k.before);
        auto saved = cfg::save_settings(home_, k.settings);
        ASSERT_TRUE(saved) << k.name << ": " << saved.error().text;
        auto expected = cfg::Json::parse(k.after);
        // Compares bytes, so key order and layout are covered as well as values. The one-line
        // expected text is parsed and printed again to get the same layout.
        EXPECT_EQ(slurp(file()), common::json::pretty(expected)) << k.name;
        // Owner read and write only, whether the save created the file or replaced one.
        EXPECT_EQ(mode_of(file()), 0600u) << k.name;
        EXPECT_EQ(cfg::load_settings(home_), k.settings) << k.name;
    }
}

TEST_F(TgSettingsWrite, AnUnreadableSectionOrFileIsNeverRewritten) {
    struct Case {
        const char* bytes;
        const char* error_start;
    };
    const std::string path = file().native();
    const Case cases[] = {
        {R"({"telegram":{"allowed_users":null},"models":{}})", "settings.json, section telegram illisible (non réécrite) : "},
        {R"({"telegram":{"memory_in_group":null}})", "settings.json, section telegram illisible (non réécrite) : "},
        {R"({"telegram":{"allowed_users":[{"id":"42"}]}})", "settings.json, section telegram illisible (non réécrite) : "},
        {R"({"telegram":[]})", "settings.json, section telegram illisible (non réécrite) : "},
        // The one strict reader refuses a duplicate anywhere, so the whole file is unreadable.
        {R"({"telegram":{"group_chat_id":1,"group_chat_id":2}})", "illisible : duplicate field `group_chat_id`"},
        {"{\"telegram\":", "illisible : "},
        {"[1]", "objet JSON attendu"},
    };
    for (const Case& k : cases) {
        spit(file(), k.bytes);
        EXPECT_FALSE(cfg::load_settings(home_)) << k.bytes;
        // These settings are valid in themselves, so the refusal can only come from what is
        // already on disk.
        cfg::TgSettings valid;
        valid.allowed_users = {{1, "a"}};
        auto saved = cfg::save_settings(home_, valid);
        ASSERT_FALSE(saved) << k.bytes;
        // The fragment may sit anywhere in the message, so a case can leave out whatever precedes
        // it.
        EXPECT_NE(saved.error().text.find(k.error_start), std::string::npos) << saved.error().text;
        EXPECT_EQ(saved.error().kind, common::ErrorKind::unreadable);
        // A refused save must leave the bytes alone; overwriting would destroy lists that someone
        // could still repair by hand.
        EXPECT_EQ(slurp(file()), k.bytes);
    }
}

TEST(TgSettingsPending, NoteAllowDeny) {
    cfg::TgSettings base;
    base.allowed_users = {{1, "ann"}};
    base.blocked_users = {2};
    base.pending_users = {{3, "bo", "Bo", 100, std::nullopt}};

    struct Note {
        std::int64_t id;
        bool added;
    };
    // Ids 1, 2 and 3 are already allowed, blocked and pending, so noting them changes nothing. Id
    // 3 is not even refreshed with the new names or time. Only the unknown id 4 is appended.
    for (const Note& n : {Note{1, false}, Note{2, false}, Note{3, false}, Note{4, true}}) {
        cfg::TgSettings s = base;
        EXPECT_EQ(s.note_pending({n.id, "x", "X", 5, std::nullopt}), n.added) << n.id;
        if (n.added)
            EXPECT_EQ(s.pending_users.back(), (cfg::PendingUser{n.id, "x", "X", 5, std::nullopt}));
        else
            EXPECT_EQ(s, base) << n.id;
    }

    {
        cfg::TgSettings s = base;
        auto user = s.allow_pending(3);
        ASSERT_TRUE(user);
        // The allowed entry takes over the id and username of the pending one; its first name and
        // time have no place there.
        EXPECT_EQ(*user, (cfg::TgUser{3, "bo"}));
        EXPECT_TRUE(s.pending_users.empty());
        EXPECT_EQ(s.allowed_users, (std::vector<cfg::TgUser>{{1, "ann"}, {3, "bo"}}));
    }
    {
        // A hand-edited file: pending, allowed and blocked at once.
        cfg::TgSettings s = base;
        s.pending_users.push_back({1, "other", std::nullopt, 0, std::nullopt});
        s.blocked_users = {1, 2, 1};
        // Id 1 is already allowed as "ann", so that entry stays and "other" neither replaces nor
        // duplicates it. Both blocked copies go, turning {1, 2, 1} into {2}, and the other pending
        // account is untouched.
        ASSERT_TRUE(s.allow_pending(1));
        EXPECT_EQ(s.allowed_users, (std::vector<cfg::TgUser>{{1, "ann"}}));
        EXPECT_EQ(s.blocked_users, (std::vector<std::int64_t>{2}));
        EXPECT_EQ(s.pending_users, base.pending_users);
    }
    {
        cfg::TgSettings s = base;
        ASSERT_TRUE(s.deny_pending(3));
        EXPECT_TRUE(s.pending_users.empty());
        EXPECT_EQ(s.blocked_users, (std::vector<std::int64_t>{2, 3}));
        EXPECT_EQ(s.allowed_users, base.allowed_users);
        // Id 2 is pending and already blocked. Denying it must succeed without adding a second 2
        // to the blocked list.
        s.pending_users = {{2, std::nullopt, std::nullopt, 0, std::nullopt}};
        ASSERT_TRUE(s.deny_pending(2));
        EXPECT_EQ(s.blocked_users, (std::vector<std::int64_t>{2, 3}));
    }
    // The unary plus turns each lambda into a plain function pointer; two lambdas have different
    // types and could not share this list otherwise. Id 2 is blocked but not pending, and being
    // known elsewhere is not enough: both calls must fail and change nothing.
    for (auto op : {+[](cfg::TgSettings& s) { return s.allow_pending(2).error(); },
                    +[](cfg::TgSettings& s) { return s.deny_pending(2).error(); }}) {
        cfg::TgSettings s = base;
        common::Error e = op(s);
        EXPECT_EQ(e.text, "aucun compte en attente avec l'id 2");
        EXPECT_EQ(e.kind, common::ErrorKind::not_found);
        EXPECT_EQ(s, base);
    }
}

} // namespace

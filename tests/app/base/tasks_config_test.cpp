/*
 * Covers two ways of putting files on disk: the atomic write that respects modes and links, and
 * the global config in config.json under the data root. Config writes are merged into what the
 * file already holds, and a cache passed along with the write serves the new values at once. A
 * file that cannot be read blocks both reading and writing until it is set aside.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/config.hpp"
#include "base/tasks.hpp"
#include "home_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace app;

class AtomicWrite : public test_support::TempDirFixture {};

TEST_F(AtomicWrite, KeepsTheModeAndWritesThroughALink) {
    const fs::path file = dir_ / "a" / "b.json";
    ASSERT_TRUE(tasks::atomic_write_mode(file, "one"));
    EXPECT_EQ(slurp(file), "one");
    ::chmod(file.c_str(), 04640);
    ASSERT_TRUE(tasks::atomic_write_mode(file, "two"));
    // With no mode given, the rewrite carries over the permissions the file already had; an
    // explicit mode, as below, replaces them.
    EXPECT_EQ(mode_of(file), 0640u);
    ASSERT_TRUE(tasks::atomic_write_mode(file, "three", 0600));
    EXPECT_EQ(mode_of(file), 0600u);
    fs::create_symlink(file, dir_ / "link");
    // The write goes to the link's target. Replacing the link itself would leave the real file
    // with its old text.
    ASSERT_TRUE(tasks::atomic_write_mode(dir_ / "link", "four"));
    EXPECT_TRUE(fs::is_symlink(dir_ / "link"));
    EXPECT_EQ(slurp(file), "four");
    fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
    // A link to nowhere is refused instead of creating its target.
    auto refused = tasks::atomic_write_mode(dir_ / "dangling", "x");
    ASSERT_FALSE(refused);
    // A find result of 0 means the message starts with this text; what follows the colon is left
    // open.
    EXPECT_EQ(refused.error().find((dir_ / "dangling").native() + " is a broken symlink: "), 0u);
    EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
    EXPECT_EQ(tasks::atomic_write_mode("/", "x").error(), "tasks path has no parent");
}

class GlobalConfig : public app_test::HomeTest {
protected:
    fs::path file() const { return root() / "config.json"; }
};

TEST_F(GlobalConfig, WithoutAFileEveryKeyIsUnset) {
    auto read = config::read_global_config();
    ASSERT_TRUE(read) << read.error();
    const auto json = config::to_json(*read);
    // Unset keys are still listed, as null, so the record always shows its full set in a fixed
    // order.
    EXPECT_EQ(json.size(), 19u);
    EXPECT_EQ(json.begin().key(), "terminal_font_size");
    for (const auto& [k, v] : json.items()) EXPECT_TRUE(v.is_null()) << k;
    EXPECT_EQ(config::ConfigCache::load()->queue_settings(), (std::pair<std::uint32_t, bool>{2, false}));
    EXPECT_EQ(read->claude_engine_settings(), config::ClaudeEngineSettings{});
}

TEST_F(GlobalConfig, WritesMergeAndKeepTheKeysTheRecordDoesNotKnow) {
    auto cache = config::ConfigCache::load();
    using Json = nlohmann::ordered_json;
    // The limit is clamped when it is read, not when it is stored: 0 is served as 1 and 50 as 20,
    // while the file keeps 50.
    ASSERT_TRUE(config::write_global_config(Json{{"queue_mode_max_concurrent", 0}, {"extra", "kept"}, {"queue_mode_enabled", true}}, cache.get()));
    EXPECT_EQ(cache->queue_settings(), (std::pair<std::uint32_t, bool>{1, true}));
    ASSERT_TRUE(config::write_global_config(Json{{"queue_mode_max_concurrent", 50}, {"theme_id", nullptr}}, cache.get()));
    EXPECT_EQ(cache->queue_settings().first, 20u);
    const std::string text = slurp(file());
    // The first patch's "extra" survives the second write, a null is stored as null instead of
    // removing its key, and keys come out sorted.
    EXPECT_EQ(text, "{\n  \"extra\": \"kept\",\n  \"queue_mode_enabled\": true,\n  \"queue_mode_max_concurrent\": 50,\n  \"theme_id\": null\n}");
    // A negative limit is refused before anything is written, and so is a patch that is not an
    // object; the file comparison below confirms it.
    auto refused = config::write_global_config(Json{{"queue_mode_max_concurrent", -1}}, cache.get());
    EXPECT_EQ(refused.error(), "config : valeur refusée (Data)");
    EXPECT_EQ(config::write_global_config(Json::array(), cache.get()).error(), "config : objet attendu");
    EXPECT_EQ(slurp(file()), text);
    ASSERT_TRUE(config::write_global_config(Json{{"claude_default_model", "   "}, {"terminal_line_height", 1.2}}, cache.get()));
    auto read = config::read_global_config();
    // A model name made only of spaces counts as unset and falls back to the default.
    EXPECT_EQ(read->claude_engine_settings().default_model, "opus");
    // The comma in the searched text matters: 1.2 widened from single to double precision would
    // print more digits and not match.
    EXPECT_EQ(config::to_json(*read).dump().find("\"terminal_line_height\":1.2,") != std::string::npos, true);
}

TEST_F(GlobalConfig, AValueThatIsNotUtf8IsWrittenWithReplacements) {
    using Json = nlohmann::ordered_json;
    // The literal is split because "\xffb" would take the b as another hex digit. Each bad byte
    // becomes U+FFFD, in nested values too, and a write works without a cache.
    auto written = config::write_global_config(Json{{"extra", "a\xff" "b"}, {"list", Json::array({"\xc3"})}}, nullptr);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(slurp(file()), "{\n  \"extra\": \"a\xEF\xBF\xBD" "b\",\n  \"list\": [\n    \"\xEF\xBF\xBD\"\n  ]\n}");
}

TEST_F(GlobalConfig, AnUnreadableFileIsSetAsideOnce) {
    fs::create_directories(root());
    spit(file(), "");
    EXPECT_EQ(config::read_global_config().error(), "config_unreadable: Eof line 1 column 0");
    // Even an empty patch fails, because merging needs the current content and writing without it
    // would lose those bytes.
    EXPECT_EQ(config::write_global_config(nlohmann::ordered_json::object(), nullptr).error(),
              "config_unreadable: Eof line 1 column 0");
    auto aside = config::global_config_set_aside();
    ASSERT_TRUE(aside) << aside.error();
    EXPECT_TRUE(aside->starts_with("config.json.unreadable-"));
    EXPECT_TRUE(fs::exists(root() / *aside));
    // Once the file has been moved, a missing config counts as readable, so a second call has
    // nothing to move.
    EXPECT_EQ(config::global_config_set_aside().error(), "config lisible : rien à mettre de côté");
    spit(file(), R"({"theme_id": 5})");
    EXPECT_EQ(config::read_global_config().error().substr(0, 23), "config_unreadable: Data");
}

// A refused value is located where it stands: its last character, or before an array or an object.
TEST_F(GlobalConfig, AWrongValueIsLocatedWhereItStands) {
    fs::create_directories(root());
    // In the first case the 5 is character 14. The array of the fourth opens at 14 and is reported
    // as 13, just before it. With two wrong values only the first is reported, and a repeated key
    // is placed at its opening quote, column 19.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"theme_id": 5})", "Data line 1 column 14"},
        {"{\n  \"box_style\": \"x\",\n  \"max_active_sessions\": 1.5\n}", "Data line 3 column 28"},
        {R"({"max_active_sessions": -1})", "Data line 1 column 26"},
        {R"({"theme_id": [1]})", "Data line 1 column 13"},
        {R"({"notify_on_session_done": "yes", "theme_id": 5})", "Data line 1 column 32"},
        {"[1]", "Data line 1 column 0"},
        {R"("x")", "Data line 1 column 3"},
        {R"({"theme_id": "t", "theme_id": "u"})", "Data line 1 column 19"},
    };
    for (const auto& [text, where] : cases) {
        spit(file(), text);
        EXPECT_EQ(config::read_global_config().error(), "config_unreadable: " + where) << text;
    }
    // An unknown key may hold a value of another type, null stands for unset, and a whole number
    // is accepted for the line height.
    for (const std::string text : {R"({"other": 5, "theme_id": "t"})", R"({"theme_id": null, "terminal_line_height": 2})"}) {
        spit(file(), text);
        EXPECT_TRUE(config::read_global_config()) << text;
    }
}

} // namespace

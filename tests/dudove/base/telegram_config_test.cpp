/*
 * Tests how the settings and secrets files are read and edited as JSON objects. An edit reads the
 * file, hands the object to a callback and writes it back only if the callback succeeded and the
 * object changed; the result tells whether a write took place. Each test therefore looks at the
 * bytes on disk, and where nothing should be written some also compare the time stamp. A missing
 * or blank file counts as an empty object, while a damaged one stops the edit.
 */
#include "base/settings_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "store_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace cfg = dudove::telegram::config;
using cfg::Json;

class ConfigFiles : public test_support::BareHomeFixture {
protected:
    // Puts the file's time stamp an hour back so that a rewrite would show.
    static fs::file_time_type age(const fs::path& p) {
        // The stamp is read back rather than computed, since a file system may store it more
        // coarsely than it was set.
        fs::last_write_time(p, fs::last_write_time(p) - std::chrono::hours(1));
        return fs::last_write_time(p);
    }
    fs::path settings() const { return home_.root / "settings.json"; }
    fs::path secrets() const { return home_.root / "secrets.json"; }

    // Builds an edit that puts one value in one section. The lambda copies its arguments, so it
    // can outlive this call.
    static cfg::Edit set(std::string name, std::string key, Json value) {
        return [=](Json& obj) -> std::expected<void, std::string> {
            auto sec = cfg::section(obj, name);
            // On success this holds a pointer into obj, hence the double dereference; the section
            // is created when it is absent.
            if (!sec) return std::unexpected(sec.error());
            (**sec)[key] = value;
            return {};
        };
    }
};

TEST_F(ConfigFiles, EditOfAMissingFileCreatesOnlyItsSection) {
    auto r = cfg::edit_settings_obj(home_, set("models", "review", "opus"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(*r);
    // Two-space indentation, no newline at the end.
    EXPECT_EQ(slurp(settings()), "{\n  \"models\": {\n    \"review\": \"opus\"\n  }\n}");
    struct stat st {};
    ASSERT_EQ(::stat(settings().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ConfigFiles, AnEditThatChangesNothingLeavesTheFileAlone) {
    spit(settings(), R"({"models":{"review":"opus"}})");
    auto stamp = age(settings());
    auto r = cfg::edit_settings_obj(home_, set("models", "review", "opus"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(*r);
    EXPECT_EQ(fs::last_write_time(settings()), stamp);
    // The file stays compact although a write would indent it, so the comparison is between values
    // and not between texts.
    EXPECT_EQ(slurp(settings()), R"({"models":{"review":"opus"}})");
}

TEST_F(ConfigFiles, AnUnreadableFileIsNeverRewrittenNorEdited) {
    struct Case {
        std::string bytes, error_suffix;
    } cases[] = {
        {"{\"a\": ", " illisible : "},
        {R"({"a":1,"a":2})", " illisible : "},
        {"[1,2]", " : objet JSON attendu"},
    };
    // Cut short, a repeated key and an array: the second and third would get past a lenient
    // parser, and a rewrite would then lose what the owner had typed.
    for (const auto& c : cases) {
        spit(settings(), c.bytes);
        auto stamp = age(settings());
        bool ran = false;
        auto r = cfg::edit_settings_obj(home_, [&](Json&) -> std::expected<void, std::string> {
            ran = true;
            return {};
        });
        ASSERT_FALSE(r) << c.bytes;
        EXPECT_TRUE(r.error().starts_with(settings().string() + c.error_suffix)) << r.error();
        // The callback must not even start, as it would be working on an object that does not
        // stand for the file.
        EXPECT_FALSE(ran);
        EXPECT_EQ(slurp(settings()), c.bytes);
        EXPECT_EQ(fs::last_write_time(settings()), stamp);
    }
}

TEST_F(ConfigFiles, ARewriteSortsKeysAndKeepsOtherSections) {
    spit(settings(), R"({"telegram":{"z":1,"a":[3,1]},"models":{"review":"x"}})");
    ASSERT_TRUE(cfg::edit_settings_obj(home_, set("models", "review", "y")));
    // Keys are sorted at each level, but the array keeps its order of 3 then 1.
    EXPECT_EQ(slurp(settings()),
              "{\n  \"models\": {\n    \"review\": \"y\"\n  },\n  \"telegram\": {\n    \"a\": [\n      3,\n      1\n"
              "    ],\n    \"z\": 1\n  }\n}");
}

TEST_F(ConfigFiles, AnOwnerRefusingItsSectionWritesNothing) {
    spit(secrets(), R"({"accounts":"oops","telegram":{}})");
    auto r = cfg::edit_secrets_obj(home_, [](Json& obj) -> std::expected<void, std::string> {
        auto sec = cfg::section(obj, "accounts");
        // The callback swaps the general message for its own, and the edit returns that text
        // unchanged.
        if (!sec) return std::unexpected(std::string("secrets.json : section accounts illisible"));
        (**sec)["work"] = "tok";
        return {};
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "secrets.json : section accounts illisible");
    EXPECT_EQ(slurp(secrets()), R"({"accounts":"oops","telegram":{}})");

    Json obj = {{"x", 1}};
    // A section that exists with another type is an error and is not replaced by an empty object.
    auto sec = cfg::section(obj, "x");
    ASSERT_FALSE(sec);
    EXPECT_EQ(sec.error(), "section « x » : objet attendu");
}

TEST_F(ConfigFiles, BlankFilesReadAsEmptyAndAreRewrittenPretty) {
    spit(secrets(), "\n \t\n\r\n");
    auto read = cfg::read_secrets_obj(home_);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, Json::object());
    // Only inserting an empty section is still a change.
    auto r = cfg::edit_secrets_obj(home_, [](Json& obj) -> std::expected<void, std::string> {
        // Asking for the section is enough to insert it, so the object goes from {} to one with an
        // empty "github" and counts as changed.
        if (auto sec = cfg::section(obj, "github"); !sec) return std::unexpected(sec.error());
        return {};
    });
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);
    EXPECT_EQ(slurp(secrets()), "{\n  \"github\": {}\n}");
    EXPECT_TRUE(cfg::read_obj(home_.root / "missing.json").value().empty());
}

} // namespace

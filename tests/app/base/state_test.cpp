/*
 * Checks the stored project list by running it against a real projects.json in the fixture's
 * directory. A typical case loads a state, changes it through add, rename, switch or remove, then
 * compares both the snapshot and the bytes on disk. Two ways of loading are covered: plain load
 * reports a bad file as an error, while load_or_set_aside moves the bytes away and goes on with an
 * empty list. Times come from a manual clock, so stamps can be compared exactly.
 */
#include "base/state.hpp"

#include <gtest/gtest.h>

#include "common/clock.hpp"
#include "home_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace app::state;

class Projects : public app_test::HomeTest {
protected:
    fs::path file() const { return dir_ / "projects.json"; }
    // EXPECT is used because the ASSERT macros return without a value, which a function returning
    // AppState cannot do.
    AppState load() {
        auto s = AppState::load(file(), clock_);
        EXPECT_TRUE(s) << (s ? "" : s.error().text);
        return std::move(*s);
    }
    // The loaded state reads this same clock later on, so advancing it after load() changes the
    // stamps of the next calls.
    common::ManualClock clock_{1'000};
};

TEST_F(Projects, TheIdentifierIsTheSipHashOfThePathText) {
    // The expected text has 15 hex digits where a 64-bit value can need 16: a leading zero is not
    // padded.
    EXPECT_EQ(project_id_for_path("/srv/app"), "af1af9f7cd51eac");
    // The text is hashed as given, so a trailing slash gives another identifier even though
    // same_path treats both spellings as equal.
    EXPECT_NE(project_id_for_path("/tmp/shop"), project_id_for_path("/tmp/shop/"));
}

// A projects.json that does not read keeps the window from nothing: it is set aside, the list
// starts empty, and what the person is told names the file, the fault and where its bytes are.
TEST_F(Projects, AnUnreadableListIsSetAsideAndTold) {
    for (const std::string& bytes : {std::string("{\"projects\":[{"), std::string("{\"other\":1}")}) {
        // Emptying the directory drops the copy of the previous round, which would otherwise make
        // the count below 2.
        for (const auto& e : fs::directory_iterator(dir_)) fs::remove_all(e.path());
        spit(file(), bytes);
        std::optional<std::string> told;
        auto state = AppState::load_or_set_aside(file(), told);
        ASSERT_TRUE(state) << state.error().text;
        EXPECT_TRUE(state->snapshot().projects.empty());
        ASSERT_TRUE(told) << bytes;
        std::vector<fs::path> aside;
        for (const auto& e : fs::directory_iterator(dir_))
            if (e.path().filename().native().starts_with("projects.json.unreadable-")) aside.push_back(e.path());
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(slurp(aside[0]), bytes);
        EXPECT_TRUE(told->starts_with("projects.json cannot be read (")) << *told;
        EXPECT_NE(told->find("its bytes are kept in " + aside[0].native()), std::string::npos) << *told;
        // Adding a project writes a new projects.json, and that write must leave the copy alone.
        ASSERT_TRUE(state->add("/a/b"));
        EXPECT_EQ(slurp(aside[0]), bytes);
    }
    std::optional<std::string> told;
    // A missing file is not a fault: the load succeeds and there is nothing to tell.
    fs::remove(file());
    EXPECT_TRUE(AppState::load_or_set_aside(file(), told));
    EXPECT_FALSE(told);
}

TEST_F(Projects, PathsCompareByComponents) {
    EXPECT_TRUE(same_path("/a/b/", "/a/b"));
    EXPECT_TRUE(same_path("/a//./b", "/a/b"));
    EXPECT_FALSE(same_path("/a/B", "/a/b"));
    // Empty and "." components are dropped, but ".." is kept as a component and not resolved.
    EXPECT_FALSE(same_path("/a/../b", "/b"));
}

TEST_F(Projects, AddingAgainRefreshesTheListedProject) {
    auto state = load();
    auto first = state.add("/a/b");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->name, "b");
    clock_.advance_ms(5);
    // The hash of "/a/b/" differs from that of "/a/b", so the same id here shows that the entry is
    // found by comparing paths. The first spelling stays and only the time moves, from 1000 to
    // 1005.
    auto again = state.add("/a/b/");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->id, first->id);
    EXPECT_EQ(again->path, "/a/b");
    EXPECT_EQ(again->last_opened_unix_ms, 1'005u);
    EXPECT_EQ(state.snapshot().projects.size(), 1u);
    // The root has no last component to take a name from, so a fixed name is used.
    EXPECT_EQ(state.add("/")->name, "project");
    EXPECT_EQ(slurp(file()).substr(0, 14), "{\n  \"projects\"");
}

TEST_F(Projects, RemovingTheActiveProjectClearsIt) {
    auto state = load();
    auto a = *state.add("/a");
    auto b = *state.add("/b");
    EXPECT_EQ(state.remove(a.id).value(), true);
    EXPECT_EQ(state.snapshot().active_project_id, b.id);
    EXPECT_EQ(state.remove(b.id).value(), true);
    EXPECT_EQ(state.snapshot().active_project_id, std::nullopt);
    EXPECT_EQ(state.remove("nope").value(), false);
    EXPECT_NE(slurp(file()).find("\"active_project_id\": null"), std::string::npos);
}

TEST_F(Projects, RenameAndSwitchTouchTheFirstOfTwinIds) {
    // Both entries share the id "x", and the absent active_project_id reads as no active project.
    spit(file(), R"({"projects":[{"id":"x","path":"/1","name":"one","last_opened_unix_ms":1},
                    {"id":"x","path":"/2","name":"two","last_opened_unix_ms":2}]})");
    auto state = load();
    EXPECT_EQ(state.snapshot().active_project_id, std::nullopt);
    EXPECT_EQ(state.rename("x", "").value(), true);
    EXPECT_EQ(state.switch_to("x").value(), true);
    const auto list = state.snapshot();
    EXPECT_EQ(list.projects[0].name, "");
    EXPECT_EQ(list.projects[1].name, "two");
    // Switching stamps the clock's 1000 over the stored 1.
    EXPECT_EQ(list.projects[0].last_opened_unix_ms, 1'000u);
    EXPECT_EQ(state.rename("zz", "n").value(), false);
    // Unlike rename and switch, remove takes out both entries that carry the id.
    EXPECT_EQ(state.remove("x").value(), true);
    EXPECT_TRUE(state.snapshot().projects.empty());
}

TEST_F(Projects, AnUnreadableListFailsTheLoad) {
    struct Case {
        const char* text;
        const char* error;
    };
    // A null error means that only the failure is checked, not its wording. An empty file fails,
    // unlike a missing one, and so do a negative time and a repeated key.
    const Case cases[] = {
        {"", nullptr},
        {"[]", nullptr},
        {"{}", "missing field `projects`"},
        {R"({"projects":[{"id":"x","path":"/1","name":"one"}]})", "missing field `last_opened_unix_ms`"},
        {R"({"projects":[{"id":"x","path":"/1","name":"one","last_opened_unix_ms":-1}]})", nullptr},
        {R"({"projects":[],"projects":[]})", nullptr},
    };
    for (const auto& c : cases) {
        spit(file(), c.text);
        auto state = AppState::load(file());
        ASSERT_FALSE(state) << c.text;
        if (c.error) {
            EXPECT_NE(state.error().text.find(c.error), std::string::npos) << state.error().text;
        }
    }
    // Unknown keys do not make the list unreadable.
    spit(file(), R"({"projects":[], "extra": 1})");
    EXPECT_TRUE(AppState::load(file()));
}

} // namespace

// Task lists, dashboards and the project list, against a private HOME.
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "../base/home_fixture.hpp"
#include "base/state.hpp"
#include "ctx.hpp"
#include "workspace/projects.hpp"

namespace {

namespace fs = std::filesystem;
namespace projects = app::workspace::projects;
using Json = nlohmann::ordered_json;

class ProjectsTest : public app_test::HomeTest {
protected:
    fs::path tasks_file(const std::string& id) { return root() / "projects" / id / "tasks.json"; }
    app_test::Caller c;
};

TEST(VersionHash, IsFnv1a64InSixteenLowerHexDigits) {
    EXPECT_EQ(projects::version_hash(""), "cbf29ce484222325");
    EXPECT_EQ(projects::version_hash(R"({"tasks":[]})"), "d4a7f1b3312c6299");
    EXPECT_EQ(projects::version_hash("a"), "af63dc4c8601ec8c");
}

TEST(ProjectId, RefusesWhatCouldLeaveTheProjectsFolder) {
    for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", "a\\b", "x..y", std::string("a\0b", 3)})
        EXPECT_TRUE(projects::bad_project_id(bad)) << bad;
    for (const char* ok : {"p1", "a.b.c", "3312b88a6262f026", ".hidden"}) EXPECT_FALSE(projects::bad_project_id(ok)) << ok;
    EXPECT_EQ(projects::bad_project_id("a/b"), R"(invalid project id: "a/b")");
    EXPECT_EQ(projects::bad_project_id("/a\"\n"), R"(invalid project id: "/a\"\n")");
}

TEST_F(ProjectsTest, ACompareAndSwapWritesOnlyOverTheTextItWasGiven) {
    EXPECT_EQ(projects::read_tasks("p1"), R"({"tasks":[]})");
    const auto empty = projects::version_hash(R"({"tasks":[]})");
    auto first = projects::write_tasks("p1", R"({"tasks":[1]})", empty);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->dump(), R"({"status":"written"})");
    EXPECT_EQ(slurp(tasks_file("p1")), R"({"tasks":[1]})");
    // The old hash, and the right one in capitals, both lose.
    for (const std::string& stale : {empty, std::string("D4A7F1B3312C6299")}) {
        auto again = projects::write_tasks("p1", R"({"tasks":[2]})", stale);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->dump(), R"({"status":"conflict","current":"{\"tasks\":[1]}"})");
    }
    EXPECT_EQ(slurp(tasks_file("p1")), R"({"tasks":[1]})");
    // Stored byte for byte, never parsed.
    ASSERT_TRUE(projects::write_tasks("p1", "not json \xc3\xa9 ", std::nullopt));
    EXPECT_EQ(projects::read_tasks("p1"), "not json \xc3\xa9 ");
}

TEST_F(ProjectsTest, ABadIdIsRefusedBeforeAnyFolderIsMade) {
    auto refused = projects::write_tasks("../x", "{}", std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), common::Error::invalid(R"(invalid project id: "../x")"));
    EXPECT_FALSE(fs::exists(root() / "projects"));
    auto dash = c.call(projects::dashboard_path, {{"projectId", "a/b"}, {"sessionId", "s"}});
    ASSERT_FALSE(dash);
    EXPECT_EQ(dash.error(), common::Error::invalid(R"(invalid project id: "a/b")"));
    EXPECT_FALSE(fs::exists(root() / "projects"));
}

TEST_F(ProjectsTest, AWriteThroughALinkReachesItsTargetAndKeepsItsMode) {
    fs::create_directories(tasks_file("p1").parent_path());
    spit(dir_ / "real.json", "{}");
    ::chmod((dir_ / "real.json").c_str(), 0640);
    fs::create_symlink(dir_ / "real.json", tasks_file("p1"));
    ASSERT_TRUE(projects::write_tasks("p1", R"({"tasks":[3]})", projects::version_hash("{}")));
    EXPECT_TRUE(fs::is_symlink(tasks_file("p1")));
    EXPECT_EQ(slurp(dir_ / "real.json"), R"({"tasks":[3]})");
    EXPECT_EQ(test_support::mode_of(dir_ / "real.json"), 0640u);
}

TEST_F(ProjectsTest, ABatchReadSplitsBodiesFromUnreadableLists) {
    fs::create_directories(tasks_file("dir"));                // a folder where the file should be
    fs::create_directories(tasks_file("bad").parent_path());
    spit(tasks_file("bad"), "\xff\xfe");
    const std::vector<std::string> ids{"fresh", "a/b", "dir", "bad", "fresh"};
    const Json all = projects::read_all_tasks(ids);
    EXPECT_EQ(all["bodies"].dump(), R"({"fresh":"{\"tasks\":[]}"})");
    ASSERT_EQ(all["unreadable"].size(), 2u);
    EXPECT_TRUE(all["unreadable"]["bad"].get<std::string>().starts_with("read tasks failed: "));
    EXPECT_TRUE(all["unreadable"]["dir"].get<std::string>().starts_with("read tasks failed: "));
    EXPECT_FALSE(projects::read_tasks("bad"));
}

TEST_F(ProjectsTest, DashboardsBelongToTheProjectWhateverTheSession) {
    const Json a{{"projectId", "p"}, {"sessionId", "s1"}}, b{{"projectId", "p"}, {"sessionId", "s2"}};
    EXPECT_EQ(c.call(projects::dashboard_mtime_ms, a)->dump(), "0");
    EXPECT_EQ(c.call(projects::read_session_dashboard, a)->dump(), "null");
    EXPECT_EQ(c.call(projects::read_dashboard_json, {{"projectId", "p"}})->dump(), "null");
    EXPECT_EQ(c.call(projects::dashboard_json_mtime_ms, {{"projectId", "p"}})->dump(), "0");
    EXPECT_TRUE(fs::is_directory(root() / "projects" / "p"));
    Json write = a;
    write["html"] = "<p>é</p>";
    ASSERT_TRUE(c.call(projects::write_session_dashboard, write));
    EXPECT_EQ(*c.call(projects::read_session_dashboard, b), "<p>é</p>");
    EXPECT_GT(c.call(projects::dashboard_mtime_ms, b)->get<std::uint64_t>(), 0u);
    EXPECT_EQ(*c.call(projects::dashboard_path, a), *c.call(projects::dashboard_path, b));
    EXPECT_EQ(c.call(projects::dashboard_json_path, {{"projectId", "p"}})->get<std::string>(),
              (root() / "projects" / "p" / "dashboard.json").native());
    fs::remove(root() / "projects" / "p" / "dashboard.html");
    fs::create_directory(root() / "projects" / "p" / "dashboard.html");
    EXPECT_FALSE(c.call(projects::read_session_dashboard, a));
}

TEST_F(ProjectsTest, AProjectIsAFolderAndATildeIsTheHomeFolder) {
    auto loaded = app::state::AppState::load(root() / "projects.json");
    ASSERT_TRUE(loaded);
    c.states.manage(std::make_shared<app::state::AppState>(std::move(*loaded)));
    fs::create_directories(dir_ / "real");
    const std::string before = slurp(root() / "projects.json");
    std::ofstream(dir_ / "real" / "notes.txt") << "x";
    auto file = c.call(projects::add_project, {{"path", (dir_ / "real" / "notes.txt").native()}});
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error(), common::Error::invalid("not a folder: " + (dir_ / "real" / "notes.txt").native() + " is a file, a project is the folder its sessions work in"));
    EXPECT_EQ(slurp(root() / "projects.json"), before);
    const fs::path home = std::getenv("HOME");
    fs::create_directories(home / "src" / "tilde");
    auto added = c.call(projects::add_project, {{"path", "~/src/tilde"}});
    ASSERT_TRUE(added) << added.error();
    EXPECT_EQ((*added)["path"], fs::canonical(home / "src" / "tilde").native());
}

TEST_F(ProjectsTest, TheProjectListStoresResolvedPathsAndAnnouncesEverySwitch) {
    auto loaded = app::state::AppState::load(root() / "projects.json");
    ASSERT_TRUE(loaded);
    c.states.manage(std::make_shared<app::state::AppState>(std::move(*loaded)));
    fs::create_directories(dir_ / "real");
    fs::create_directory_symlink(dir_ / "real", dir_ / "via");
    auto added = c.call(projects::add_project, {{"path", (dir_ / "via").native()}});
    ASSERT_TRUE(added) << added.error();
    EXPECT_EQ((*added)["path"], (dir_ / "real").native());
    auto again = c.call(projects::add_project, {{"path", (dir_ / "real/./").native()}});
    EXPECT_EQ((*again)["id"], (*added)["id"]);
    const std::string before = slurp(root() / "projects.json");
    auto missing = c.call(projects::add_project, {{"path", "nope/x"}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), common::Error::not_found("cannot canonicalize nope/x: No such file or directory"));
    EXPECT_EQ(slurp(root() / "projects.json"), before);
    const Json id{{"id", (*added)["id"]}};
    for (int i = 0; i < 2; ++i) EXPECT_EQ(c.call(projects::switch_project, id)->dump(), R"({"ok":true})");
    EXPECT_EQ(c.call(projects::switch_project, {{"id", "unknown"}})->dump(), R"({"ok":false})");
    const auto events = c.events(projects::SWITCHED_EVENT);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].payload, (*added)["id"].dump());
    EXPECT_EQ((*c.call(projects::list_projects))["active_project_id"], (*added)["id"]);
    EXPECT_EQ(*c.call(projects::rename_project, {{"id", (*added)["id"]}, {"name", ""}}), true);
    EXPECT_EQ(*c.call(projects::remove_project, id), true);
    EXPECT_EQ(*c.call(projects::remove_project, id), false);
    EXPECT_EQ((*c.call(projects::list_projects)).dump(), R"({"projects":[],"active_project_id":null})");
}

} // namespace

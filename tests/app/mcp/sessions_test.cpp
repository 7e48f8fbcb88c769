// The session reading tools over a fixture data root: projects, saved sessions, dashboards and
// Claude Code's transcripts.
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "home.hpp"
#include "mcp/sessions.hpp"

namespace {

using app::mcp::Json;
namespace fs = std::filesystem;

class Sessions : public mcp_test::HomeTest {
protected:
    void SetUp() override {
        HomeTest::SetUp();
        write(root() / "projects.json",
              R"({"projects":[{"id":"p1","name":"Un","path":"/srv/un"},{"id":"p2","name":"Deux"}]})");
        // Four entries of which two count: an empty session_id and a missing one are passed over.
        // The skip_permissions of s2 is a string, to show that it does not count as true.
        write(root() / "projects/p1/sessions.json",
              R"([{"session_id":"s1","label":"build","cwd":"/srv/my_app.beta","notes":"à voir","skip_permissions":true},
                  {"session_id":"","label":"none"},{"label":"missing"},
                  {"session_id":"s2","skip_permissions":"yes"}])");
        write(root() / "projects/p2/sessions.json", R"([{"session_id":"s3","label":"x"}])");
        // A folder that projects.json does not list, with a file that does not parse: the listing
        // has to get past it and still return the other sessions.
        write(root() / "projects/p3/sessions.json", "not json");
    }
    // The path where Claude Code keeps a session's transcript: a folder named after the working
    // directory, then the session id.
    fs::path transcript(const std::string& folder, const std::string& sid) {
        return dir_ / ".claude/projects" / folder / (sid + ".jsonl");
    }
};

TEST_F(Sessions, ListsEverySavedSessionOfEveryProject) {
    auto r = app::mcp::list_sessions(Json::object());
    ASSERT_TRUE(r) << r.error();
    // Indexed by id so that the test does not depend on the order in which the project folders are
    // read.
    std::map<std::string, Json> by_id;
    for (const auto& row : (*r)["sessions"]) by_id[row["session_id"]] = row;
    ASSERT_EQ(by_id.size(), 3u) << r->dump();
    EXPECT_EQ(by_id["s1"], (Json{{"project_id", "p1"}, {"project_name", "Un"}, {"project_path", "/srv/un"},
                                 {"session_id", "s1"}, {"label", "build"}, {"cwd", "/srv/my_app.beta"},
                                 {"notes", "à voir"}, {"skip_permissions", true}}));
    EXPECT_EQ(by_id["s2"]["skip_permissions"], false);
    // An entry without a path counts as none.
    EXPECT_EQ(by_id["s3"]["project_name"], "p2");
    EXPECT_EQ(by_id["s3"]["project_path"], "");
}

TEST_F(Sessions, NoProjectsFolder) {
    // projects.json stays in place: the sessions come from the folders, so the listing is empty
    // but not an error, and s1 becomes unknown.
    fs::remove_all(root() / "projects");
    EXPECT_EQ((*app::mcp::list_sessions(Json::object()))["sessions"], Json::array());
    EXPECT_EQ(app::mcp::read_session_notes(Json{{"session_id", "s1"}}).error(), "unknown session_id s1");
}

TEST_F(Sessions, ReadsTheTranscriptTail) {
    // The cwd /srv/my_app.beta maps to -srv-my-app-beta.
    std::string text;
    // The lines end in a carriage return and a line feed; the line compared below has neither.
    for (int i = 1; i <= 30; ++i) text += "{\"n\":" + std::to_string(i) + "}\r\n";
    write(transcript("-srv-my-app-beta", "s1"), text);
    // 5.5 is not a whole number, so the default of 20 applies: of 30 lines the last 20 are 11 to
    // 30, and the first one returned is {"n":11}.
    auto r = app::mcp::tool_read_transcript(Json{{"session_id", "s1"}, {"last_n", 5.5}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["path"], transcript("-srv-my-app-beta", "s1").string());
    EXPECT_EQ((*r)["total_lines"], 30);
    EXPECT_EQ((*r)["returned"], 20);
    EXPECT_EQ((*r)["lines"][0], "{\"n\":11}");
    // 0 is a valid count and returns no line, and 1000 returns the 30 there are. A negative number
    // or a string falls back to 20. total_lines stays 30 whatever was asked for.
    for (auto [n, want] : std::vector<std::pair<Json, int>>{{0, 0}, {3, 3}, {1000, 30}, {-3, 20}, {"4", 20}}) {
        auto q = app::mcp::tool_read_transcript(Json{{"session_id", "s1"}, {"last_n", n}});
        ASSERT_TRUE(q);
        EXPECT_EQ((*q)["returned"], want) << n;
        EXPECT_EQ((*q)["total_lines"], 30);
    }
}

TEST_F(Sessions, FindsTheTranscriptElsewhereAndSaysWhenThereIsNone) {
    // A known session without a transcript is a success with a note and no lines, not an error.
    auto none = app::mcp::tool_read_transcript(Json{{"session_id", "s1"}});
    ASSERT_TRUE(none);
    EXPECT_EQ((*none)["note"], "JSONL transcript does not exist yet");
    EXPECT_EQ((*none)["lines"], Json::array());
    EXPECT_FALSE(none->contains("total_lines"));
    // This folder does not match the session's cwd, so the file is found by its name in another
    // folder. Its last line has no line feed and still counts.
    write(transcript("-elsewhere", "s1"), "a\nb");
    auto moved = app::mcp::tool_read_transcript(Json{{"session_id", "s1"}});
    ASSERT_TRUE(moved);
    EXPECT_EQ((*moved)["path"], transcript("-elsewhere", "s1").string());
    EXPECT_EQ((*moved)["lines"], (Json{"a", "b"}));
}

TEST_F(Sessions, RefusesIdsThatAreNotSessionIds) {
    // Checked before any file is opened: "../x" could otherwise walk out of the folders.
    write(root() / "projects/p1/dashboards/x.html", "secret");
    // "s1\n" differs from a saved id by its line feed alone, so the check covers the whole string.
    // 129 letters are refused for their length. The three tools give the same message, with the id
    // as it was received.
    for (const std::string& id : std::vector<std::string>{"../x", "", "a/b", "s1\n", std::string(129, 'a')}) {
        for (auto* tool : {&app::mcp::read_session_dashboard, &app::mcp::tool_read_transcript, &app::mcp::read_session_notes})
            EXPECT_EQ((*tool)(Json{{"session_id", id}}).error(), "unknown session_id " + id);
    }
    // An id that is not a string is reported as missing, not as unknown.
    EXPECT_EQ(app::mcp::read_session_notes(Json{{"session_id", 3}}).error(), "missing session_id");
}

TEST_F(Sessions, DashboardAndNotes) {
    // s3 is saved under p2, so the path points into that project's folder, and it is given even
    // though the file is not there yet.
    auto missing = app::mcp::read_session_dashboard(Json{{"session_id", "s3"}});
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, (Json{{"session_id", "s3"}, {"path", (root() / "projects/p2/dashboards/s3.html").string()},
                              {"html", ""}, {"size_bytes", 0}, {"note", "no dashboard written yet"}}));
    write(root() / "projects/p2/dashboards/s3.html", "<b>é</b>");
    auto there = app::mcp::read_session_dashboard(Json{{"session_id", "s3"}});
    // The size is in bytes: 3 for <b>, 2 for é and 4 for </b> make 9.
    EXPECT_EQ((*there)["size_bytes"], 9);
    EXPECT_FALSE(there->contains("note"));
    EXPECT_EQ(*app::mcp::read_session_notes(Json{{"session_id", "s1"}}),
              (Json{{"session_id", "s1"}, {"label", "build"}, {"notes", "à voir"}}));
    // s2 was saved without label or notes; they come back as empty strings, not as null.
    EXPECT_EQ(*app::mcp::read_session_notes(Json{{"session_id", "s2"}}),
              (Json{{"session_id", "s2"}, {"label", ""}, {"notes", ""}}));
}

} // namespace

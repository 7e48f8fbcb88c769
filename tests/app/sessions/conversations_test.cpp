// The conversation list over a fixture of Claude transcripts, a Grok session and a Codex thread
// list, with the thread list's cache and its back-off.
#include <gtest/gtest.h>

#include "../base/home_fixture.hpp"
#include "base/claude_paths.hpp"
#include "base/state.hpp"
#include "common/clock.hpp"
#include "engines/grok_history.hpp"
#include "sessions/conversations.hpp"
#include "sessions/tabs.hpp"

namespace {

using namespace app::sessions::conversations;
namespace fs = std::filesystem;
using Json = nlohmann::json;

// Stands in for the Codex app server: it answers from memory, can be told to fail, and records
// each request so that tests can count how often the cache let one through.
class Threads final : public ThreadSource {
public:
    std::expected<void, common::Error> ensure_started() override { return {}; }
    std::expected<Json, Failure> thread_list(const std::string& cwd, std::chrono::milliseconds limit) override {
        // The request is recorded before the failure is returned, so failed requests are counted
        // too.
        asked.push_back(cwd);
        EXPECT_EQ(limit, std::chrono::milliseconds(30'000));
        if (fail) return std::unexpected(*fail);
        return answer;
    }
    // The first thread has uneven blanks and a negative time to be normalised. The second has no
    // id and must not become a row.
    Json answer = Json::parse(R"({"data":[{"id":"th1","preview":"codex  preview\tline","updatedAt":-5},{"preview":"no id"}]})");
    std::optional<Failure> fail;
    std::vector<std::string> asked;
};

void touch(const fs::path& p, std::int64_t seconds) {
    // File times use their own clock, whose epoch may differ from the system clock's, so the
    // seconds since 1970 have to be converted and not just copied.
    fs::last_write_time(p, std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(seconds))));
}

class Conversations : public app_test::HomeTest {
protected:
    void SetUp() override {
        HomeTest::SetUp();
        fs::create_directories(dir_ / "P");
        project = {.id = app::state::project_id_for_path(dir_ / "P"), .path = (dir_ / "P").native(), .name = "P"};
        claude = dir_ / ".claude" / "projects" / app::claude_paths::project_dir_name(project.path);
        fs::create_directories(claude);
        spit(claude / "c1.jsonl", R"({"type":"user","message":{"role":"user","content":"build the thing"}})" "\n"
                                  R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"Done:\n\tall good"}]}})" "\n");
        touch(claude / "c1.jsonl", 3000);
        // The entrypoint marks c2 as an automated run, which keeps it out of the plain listing. It
        // shows up only once a saved tab refers to it.
        spit(claude / "c2.jsonl", R"({"type":"user","entrypoint":"sdk-py","message":{"role":"user","content":"review"}})" "\n"
                                  R"({"type":"user","message":{"role":"user","content":"and again"}})" "\n");
        // An empty transcript gives no row, yet its file exists, so the name stored for c3 below
        // must survive. The session "gone" has a name but no file at all.
        spit(claude / "c3.jsonl", "");
        grok = *app::engines::grok::grok_sessions_root(project.path) / "g1";
        fs::create_directories(grok);
        spit(grok / "chat_history.jsonl", R"({"type":"user","content":"grok question"})" "\n" R"({"type":"assistant","content":"grok answer"})" "\n");
        touch(grok / "chat_history.jsonl", 2000);
        ASSERT_TRUE(app::sessions::tabs::set_session_label(project.id, "c1", "Mon travail"));
        ASSERT_TRUE(app::sessions::tabs::set_session_label(project.id, "c3", "Vide"));
        ASSERT_TRUE(app::sessions::tabs::set_session_label(project.id, "gone", "Disparu"));
    }
    std::vector<Json> list(Sources sources) {
        std::vector<Json> out;
        // Each row is written out and parsed again so that it compares as plain JSON with the
        // golden rows, whatever order its keys were written in.
        for (const auto& r : list_conversations({project}, sources)) out.push_back(Json::parse(to_json(r).dump()));
        return out;
    }
    // A session with an archived name counts as opened once.
    Json golden(std::string id, std::string engine, std::uint64_t modified, std::uint64_t size, std::string text, std::string role,
                std::string label = "") {
        return {{"project_id", project.id}, {"project_name", "P"}, {"project_path", project.path}, {"session_id", id},
                {"label", label}, {"saved", false}, {"opened", !label.empty()}, {"engine", engine}, {"model", nullptr},
                {"modified_ms", modified}, {"size_bytes", size}, {"last_text", text}, {"last_role", role},
                {"ai_title", ""}, {"last_prompt", engine == "claude" ? "build the thing" : ""}, {"gen_title", ""}};
    }

    app::state::Project project;
    fs::path claude, grok;
    // The clock must be declared before the cache, because members are built in declaration order
    // and the cache is constructed from it. Tests then move time forward without sleeping.
    common::ManualClock clock;
    ThreadListCache cache{clock};
    Threads threads;
};

TEST_F(Conversations, ListEqualsTheGoldenRowsAndPrunesNamesOfVanishedSessions) {
    auto rows = list({.codex = &threads, .cache = &cache});
    ASSERT_EQ(rows.size(), 3u);
    // Rows run from newest to oldest across all engines. The file time of 3000 s becomes 3,000,000
    // ms, and the newline and tab in the answer shrink to a single space.
    EXPECT_EQ(rows[0], golden("c1", "claude", 3'000'000, fs::file_size(claude / "c1.jsonl"), "Done: all good", "assistant", "Mon travail"));
    EXPECT_EQ(rows[1], golden("g1", "grok", 2'000'000, fs::file_size(grok / "chat_history.jsonl"), "grok answer", "assistant"));
    // The negative time is raised to 0, which puts the thread last. Its size of 19 is the length
    // of the raw preview, with the double space and the tab, while the text shown has 18
    // characters.
    EXPECT_EQ(rows[2], golden("th1", "codex", 0, 19, "codex preview line", "user"));
    EXPECT_EQ(threads.asked, std::vector<std::string>{project.path});
    const auto names = app::sessions::tabs::read_session_labels(project.id);
    EXPECT_TRUE(names.contains("c3")) << "an empty transcript still protects its name";
    EXPECT_FALSE(names.contains("gone"));
}

TEST_F(Conversations, ThreadListIsAskedOncePerTtlAndAFailureKeepsTheLastThreads) {
    list({.codex = &threads, .cache = &cache});
    // At 119 s the cached threads still serve. One more second makes 120 s, and the source is
    // asked again.
    clock.advance_ms(119'000);
    list({.codex = &threads, .cache = &cache});
    EXPECT_EQ(threads.asked.size(), 1u);
    clock.advance_ms(1'000);
    threads.fail = ThreadSource::Failure::failed;
    auto rows = list({.codex = &threads, .cache = &cache});
    EXPECT_EQ(threads.asked.size(), 2u);
    EXPECT_EQ(rows.back()["session_id"], "th1") << "the last known threads are still listed";
    list({.codex = &threads, .cache = &cache});
    // The failure is remembered like an answer. Without that, each listing during an outage would
    // call the failing server again.
    EXPECT_EQ(threads.asked.size(), 2u) << "a failure holds for one TTL";
}

TEST_F(Conversations, AHungAppServerCostsOneWaitPerListing) {
    fs::create_directories(dir_ / "Q");
    app::state::Project other{.id = app::state::project_id_for_path(dir_ / "Q"), .path = (dir_ / "Q").native(), .name = "Q"};
    threads.fail = ThreadSource::Failure::timed_out;
    // The timeout on the first project also spares the second one. Otherwise a hung server would
    // cost a full 30 s wait for every project in the list.
    list_conversations({project, other}, {.codex = &threads, .cache = &cache});
    EXPECT_EQ(threads.asked.size(), 1u);
    clock.advance_ms(120'000);
    list_conversations({project, other}, {.codex = &threads, .cache = &cache});
    EXPECT_EQ(threads.asked.size(), 2u);
}

TEST_F(Conversations, ASavedTabShowsAnAutomatedTranscriptAndMarksItOpened) {
    app::sessions::tabs::PersistedSession tab{
        .session_id = "c2", .label = "", .cwd = project.path, .font_size = {}, .font_family = {}, .line_height = {}, .notes = {}, .model = "opus"};
    ASSERT_TRUE(app::sessions::tabs::save_sessions(project.id, {tab}));
    // With neither a thread source nor a cache given, the listing still works and covers only the
    // sessions stored on disk.
    auto rows = list({});
    auto c2 = std::find_if(rows.begin(), rows.end(), [](const Json& r) { return r["session_id"] == "c2"; });
    ASSERT_NE(c2, rows.end());
    EXPECT_EQ((*c2)["saved"], true);
    // The saved tab has an empty label, so it is the tab itself that marks the session as opened,
    // not an archived name.
    EXPECT_EQ((*c2)["opened"], true);
    EXPECT_EQ((*c2)["model"], "opus");
}

TEST(LastMessage, TheModelIsTheLastAnswersNotOneTheCliWroteItself) {
    test_support::TempDir dir;
    const fs::path p = dir.path() / "s.jsonl";
    // The last line is an assistant message whose model is "<synthetic>", so the search goes on
    // back past the user's line to claude-sonnet-4-5. Taking the first model found would give
    // claude-opus-4-1.
    test_support::spit(p, R"({"type":"assistant","message":{"model":"claude-opus-4-1","role":"assistant","content":"one"}})" "\n"
                          R"({"type":"assistant","message":{"model":"claude-sonnet-4-5","role":"assistant","content":"two"}})" "\n"
                          R"({"type":"user","message":{"role":"user","content":"go on"}})" "\n"
                          R"({"type":"assistant","message":{"model":"<synthetic>","role":"assistant","content":"No response requested."}})" "\n");
    auto end = transcript_end(p, fs::file_size(p));
    EXPECT_EQ(end.model, "claude-sonnet-4-5");
    EXPECT_EQ(end.role, "assistant");
    test_support::spit(p, R"({"type":"user","message":{"role":"user","content":"hi"}})" "\n");
    // A transcript with no answer yet has no model, and this is reported as absent, not as an
    // empty string.
    EXPECT_EQ(transcript_end(p, fs::file_size(p)).model, std::nullopt);
}

TEST(LastMessage, ALargeTranscriptShowsTheLastWholeMessageBeforeAHalfLine) {
    test_support::TempDir dir;
    const fs::path p = dir.path() / "big.jsonl";
    // The long first line makes the file large, so the end has to be found without depending on
    // the start. The last line breaks off in the middle of a key, as when a message is still being
    // written, and must be skipped.
    std::string text = R"({"type":"user","message":{"role":"user","content":")" + std::string(70'000, 'a') + "\"}}\n";
    text += R"({"type":"assistant","message":{"role":"assistant","content":")" + std::string(200, 'b') + "\"}}\n";
    text += R"({"type":"user","message":{"rol)";
    test_support::spit(p, text);
    auto [role, shown] = last_message(p, fs::file_size(p));
    EXPECT_EQ(role, "assistant");
    // The 200 letters are cut to 160 and an ellipsis is added, so the text shown is one character
    // longer than the cut.
    EXPECT_EQ(shown, std::string(160, 'b') + "…");
}

} // namespace

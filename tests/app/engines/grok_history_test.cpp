// The Grok program's session files read back: the folders, the last message and the history rows
// with their stamps.
#include <fstream>

#include <gtest/gtest.h>

#include "../base/home_fixture.hpp"
#include "engines/grok_history.hpp"

namespace {

using namespace app::engines::grok;
namespace fs = std::filesystem;

class GrokHistory : public app_test::HomeTest {
protected:
    fs::path session(std::string_view id, std::string_view history, std::string_view events = {}) {
        auto dir = *grok_session_dir("/work/x", id);
        fs::create_directories(dir);
        spit(dir / "chat_history.jsonl", history);
        if (!events.empty()) spit(dir / "events.jsonl", events);
        return dir;
    }
};

TEST_F(GrokHistory, FoldersEncodeTheProjectPath) {
    EXPECT_EQ(*grok_sessions_root("/work/x"), dir_ / ".grok" / "sessions" / "%2Fwork%2Fx");
    EXPECT_EQ(*grok_session_dir("/work/x", "s1"), dir_ / ".grok" / "sessions" / "%2Fwork%2Fx" / "s1");
}

TEST(GrokUserMessage, PicksTheUsersOwnWords) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {"plain", "plain"},
        {"<user_query>  fix it  </user_query><user_info>os</user_info>", "fix it"},
        {"<user_info>os</user_info>", std::nullopt},
        {"<system-reminder>x</system-reminder>", std::nullopt},
        {"<user_query>open", "open"},
        {"   ", std::nullopt}};
    for (const auto& [in, out] : cases) EXPECT_EQ(grok_user_message(in), out) << in;
    const auto parts = nlohmann::json::parse(R"([{"text":"a"},{"image":1},{"text":"b"}])");
    EXPECT_EQ(grok_content_text(&parts), "a\nb");
    EXPECT_EQ(grok_content_text(nullptr), "");
}

TEST_F(GrokHistory, LastMessageSkipsBlankAssistantLines) {
    auto dir = session("s2", "{\"type\":\"assistant\",\"content\":\"old\"}\n"
                             "{\"type\":\"user\",\"content\":\"<user_query>the query</user_query>\"}\r\n"
                             "not json\n"
                             "{\"type\":\"assistant\",\"content\":\"  \"}\n");
    EXPECT_EQ(grok_last_message(dir / "chat_history.jsonl"), (std::pair<std::string, std::string>{"user", "the query"}));
    EXPECT_EQ(grok_last_message(dir / "missing.jsonl"), std::nullopt);
}

TEST_F(GrokHistory, RowsAreStampedByTurnStartsThenByTheFileTime) {
    session("s3",
            "{\"type\":\"system\",\"content\":\"sys\"}\n"
            "{\"type\":\"user\",\"content\":\"one\"}\n"
            "{\"type\":\"assistant\",\"content\":\"\",\"tool_calls\":[{\"id\":\"c1\",\"name\":\"read\",\"arguments\":\"{}\"},{\"id\":2}]}\n"
            "{\"type\":\"tool_result\",\"content\":[{\"text\":\"out\"}],\"tool_call_id\":\"c1\"}\n"
            "{\"type\":\"user\",\"content\":\"<user_info>ctx</user_info>\"}\n"
            "{\"type\":\"user\",\"content\":\"two\"}\n"
            "{\"type\":\"assistant\",\"content\":\"done\"}\n"
            "{\"type\":\"user\",\"content\":\"three\"}\n",
            "{\"type\":\"turn_started\",\"ts\":\"2026-01-01T00:00:00Z\"}\n{\"type\":\"turn_started\",\"ts\":\"bad\"}\n"
            "{\"type\":\"turn_started\",\"ts\":\"2026-01-01T00:01:00.500+00:00\"}\n");
    const auto dir = *grok_session_dir("/work/x", "s3");
    const std::int64_t t0 = 1767225600000, t1 = t0 + 60500;
    const auto modified = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::file_clock::to_sys(fs::last_write_time(dir / "chat_history.jsonl")).time_since_epoch())
                              .count();
    auto rows = grok_load_history("/work/x", "s3");
    ASSERT_TRUE(rows);
    std::vector<std::tuple<std::string, std::string, std::int64_t>> got;
    for (const auto& r : *rows) got.emplace_back(r.kind, r.text, r.ts_ms);
    EXPECT_EQ(got, (std::vector<std::tuple<std::string, std::string, std::int64_t>>{{"user", "one", t0},
                                                                                    {"tool_use", "", t0 + 3},
                                                                                    {"tool_use", "", t0 + 4},
                                                                                    {"tool_result", "out", t0 + 4},
                                                                                    {"user", "two", t1},
                                                                                    {"assistant", "done", t1 + 1},
                                                                                    {"user", "three", modified}}));
    EXPECT_EQ((*rows)[1].tool_name, "read");
    EXPECT_EQ((*rows)[1].tool_input, "{}");
    EXPECT_EQ((*rows)[2].tool_id, std::nullopt);
    EXPECT_EQ((*rows)[3].tool_id, "c1");
    EXPECT_EQ(app::engines::to_json((*rows)[4]).dump(), R"({"kind":"user","text":"two","toolName":null,"toolId":null,"toolInput":null,"tsMs":)" +
                                                            std::to_string(t1) + "}");
}

TEST_F(GrokHistory, MissingFilesAnswerEmptyAndBadIdsAreRefused) {
    EXPECT_TRUE(grok_load_history("/work/x", "nothing-here")->empty());
    for (const std::string& id : {std::string("../../etc"), std::string("a/b"), std::string(), std::string("a_b"), std::string(129, 'x')}) {
        auto r = grok_load_history("/work/x", id);
        ASSERT_FALSE(r) << id;
        EXPECT_EQ(r.error(), common::Error::invalid("invalid session id"));
    }
    auto dir = *grok_session_dir("/work/x", "s4");
    fs::create_directories(dir / "chat_history.jsonl");
    auto r = grok_load_history("/work/x", "s4");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text.starts_with("lecture de l'historique grok : ")) << r.error();
}

} // namespace

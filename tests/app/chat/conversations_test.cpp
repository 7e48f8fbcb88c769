// The transcript edits' own rules: the session id syntax, the line split, and what counts as a
// user turn when rewinding.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chat/conversations.hpp"
#include "temp_dir.hpp"

namespace {

namespace conv = app::chat::conversations;
using test_support::slurp;
using test_support::spit;

TEST(Conversations, OnlyPlainSessionIdsBecomeFileNames) {
    for (const std::string ok : {"a", "0b6c1d6e-1111-4a2b-9c3d-aaaaaaaaaaaa", "ABC-123"}) EXPECT_TRUE(conv::check_session_id(ok)) << ok;
    EXPECT_TRUE(conv::check_session_id(std::string(128, 'a')));
    for (const std::string& bad : std::vector<std::string>{"", "../x", "a/b", "a b", "a_b", "a.jsonl", "é", std::string("a\0b", 3)})
        EXPECT_FALSE(conv::check_session_id(bad)) << bad;
    EXPECT_FALSE(conv::check_session_id(std::string(129, 'a')));
}

TEST(Conversations, LinesEndAtLfWithAnOptionalCrAndNoEmptyLineAfterTheLast) {
    using V = std::vector<std::string_view>;
    EXPECT_EQ(conv::split_lines(""), V{});
    EXPECT_EQ(conv::split_lines("a\r\nb\n"), (V{"a", "b"}));
    EXPECT_EQ(conv::split_lines("a\n\nb"), (V{"a", "", "b"}));
    EXPECT_EQ(conv::split_lines("a\r\r\n"), (V{"a\r"}));
    EXPECT_EQ(conv::join_lines({}), "");
    EXPECT_EQ(conv::join_lines({"a", "b"}), "a\nb\n");
}

class RewindTest : public test_support::TempDirFixture {};

TEST_F(RewindTest, ToolResultsTaskNotificationsAndBlankTextsAreNoTurns) {
    const std::vector<std::string> lines = {
        R"({"type":"user","message":{"content":"first"}})",
        R"({"type":"assistant","message":{"content":"a"}})",
        R"({"type":"user","message":{"content":[{"type":"tool_result","content":"x"}]}})",
        R"({"type":"user","message":{"content":"   "}})",
        R"({"type":"user","message":{"content":"<task-notification><task-id>t</task-id></task-notification>"}})",
        R"({"type":"user","origin":{"kind":"task-notification"},"message":{"content":"done"}})",
        R"({"type":"user","message":{"content":[{"type":"image"}]}})",
        R"({"type":"user", broken)",
    };
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    const auto path = dir_ / "s.jsonl";
    spit(path, text);
    auto kept = conv::rewind(path, 5, "s");
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error(), common::Error::conflict("asked to rewind 5, but only 1 user turns exist"));
    kept = conv::rewind(path, 1, "s");
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(*kept, 0u);
    EXPECT_EQ(slurp(path), ""); // no final newline for nothing
    EXPECT_EQ(conv::rewind(dir_ / "none.jsonl", 1, "s").error().text.rfind("read jsonl: ", 0), 0u);
    spit(path, "{\"type\":\"user\",\"message\":{\"content\":\"\xff\"}}\n");
    EXPECT_EQ(conv::rewind(path, 1, "s").error(), common::Error::unreadable("read jsonl: stream did not contain valid UTF-8"));
}

} // namespace

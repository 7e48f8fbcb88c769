/*
 * Pins the exact bytes of the JSON lines that common::stream_json builds, compared as whole
 * strings, so key order, escaping and the closing newline all count.
 */
#include "common/stream_json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using namespace common::stream_json;

TEST(StreamJson, LinesAreByteExact) {
    EXPECT_EQ(user_line("é \"x\""), "{\"message\":{\"content\":\"é \\\"x\\\"\",\"role\":\"user\"},\"type\":\"user\"}\n");
    // The text is dropped when the answer is to allow: "ignoré" appears nowhere in the expected
    // line, while the denial below carries its text as message.
    EXPECT_EQ(permission_line("r1", true, "ignoré"),
              R"({"response":{"request_id":"r1","response":{"behavior":"allow"},"subtype":"success"},"type":"control_response"})"
              "\n");
    EXPECT_EQ(permission_line("r2", false, "no"),
              R"({"response":{"request_id":"r2","response":{"behavior":"deny","message":"no"},"subtype":"success"},"type":"control_response"})"
              "\n");
    EXPECT_EQ(interrupt_line("i1"), R"({"request":{"subtype":"interrupt"},"request_id":"i1","type":"control_request"})" "\n");
}

TEST(StreamJson, AUserMessageKeepsItsBlocksAndRefusesInvalidText) {
    const nlohmann::json blocks = {{"content", nlohmann::json::array({{{"type", "text"}, {"text", "vois"}}})}, {"role", "user"}};
    EXPECT_EQ(*user_message_line(blocks), R"({"message":{"content":[{"text":"vois","type":"text"}],"role":"user"},"type":"user"})" "\n");
    // A lone 0xFF byte is not UTF-8, so the call must return an error rather than a line.
    const auto refused = user_message_line({{"content", std::string("\xff")}, {"role", "user"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, common::ErrorKind::invalid);
}

} // namespace

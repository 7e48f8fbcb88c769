#include "common/stream_json.hpp"

#include <gtest/gtest.h>

namespace {

using namespace common::stream_json;

TEST(StreamJson, LinesAreByteExact) {
    EXPECT_EQ(user_line("é \"x\""), "{\"message\":{\"content\":\"é \\\"x\\\"\",\"role\":\"user\"},\"type\":\"user\"}\n");
    EXPECT_EQ(permission_line("r1", true, "ignoré"),
              R"({"response":{"request_id":"r1","response":{"behavior":"allow"},"subtype":"success"},"type":"control_response"})"
              "\n");
    EXPECT_EQ(permission_line("r2", false, "no"),
              R"({"response":{"request_id":"r2","response":{"behavior":"deny","message":"no"},"subtype":"success"},"type":"control_response"})"
              "\n");
}

} // namespace

// Replays the malformed-request corpus (also the fuzzer's seeds) through the same entry point as
// the fuzzer. Each file is named after the status it must get: "413_over_limit.http".
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "http_replay.hpp"

namespace {

namespace fs = std::filesystem;

TEST(ApiCorpusTest, EveryRequestGetsItsStatusAndAWholeReply) {
    const auto ep = test_support::replay_endpoint();
    int files = 0;
    for (const auto& entry : fs::directory_iterator(HTTP_CORPUS_DIR)) {
        const std::string name = entry.path().filename().string();
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        const std::string out = test_support::replay(ep, bytes.str());
        ++files;
        ASSERT_TRUE(out.starts_with("HTTP/1.1 ")) << name << ": " << out;
        // An interim 100 Continue may come before the final status.
        const std::string final_reply = out.substr(out.rfind("HTTP/1.1 "));
        EXPECT_EQ(final_reply.substr(9, 3), name.substr(0, 3)) << name << ": " << out.substr(0, 200);
        if (final_reply.find("text/event-stream") != std::string::npos) continue;
        const std::size_t end = final_reply.find("\r\n\r\n");
        const std::size_t cl = final_reply.find("Content-Length: ");
        ASSERT_NE(end, std::string::npos) << name;
        ASSERT_NE(cl, std::string::npos) << name;
        EXPECT_EQ(std::stoul(final_reply.substr(cl + 16)), final_reply.size() - end - 4) << name;
    }
    EXPECT_GE(files, 30);
    EXPECT_EQ(ep.slots->open_connections.load(), 0u);
    EXPECT_EQ(ep.slots->requests_in_flight.load(), 0u);
    EXPECT_EQ(ep.slots->event_streams.load(), 0u);
}

} // namespace

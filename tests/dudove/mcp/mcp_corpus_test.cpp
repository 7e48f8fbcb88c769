// Replays the tool server's seed corpus (also the fuzzer's seeds) through the same entry point as
// the fuzzer. Each file is named after the number of reply lines it must get: "3_session_start.jsonl".
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "mcp_replay.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

class McpCorpus : public test_support::TempDirFixture {};

TEST_F(McpCorpus, EveryInputGetsItsRepliesAndOnlyWellFormedOnes) {
    // One home serves all the inputs, and directory_iterator gives no fixed order, so the expected
    // count of a file must not depend on which file ran before it.
    auto served = test_support::mcp_home(dir_ / "home");
    ASSERT_TRUE(served);
    int files = 0;
    for (const auto& entry : fs::directory_iterator(MCP_CORPUS_DIR)) {
        const std::string name = entry.path().filename().string();
        const std::string in = test_support::slurp(entry.path());
        const std::string out = test_support::mcp_replay(*served, in);
        ++files;
        EXPECT_EQ(test_support::mcp_reply_fault(in, out), std::nullopt) << name;
        // stoi reads the leading digits and stops at the first other character:
        // "3_session_start.jsonl" gives 3. A file name that does not start with a number throws
        // and fails the test. Counting line feeds counts replies because each reply is one line.
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), std::stoi(name)) << name << ":\n" << out;
    }
    // An empty corpus directory would pass the loop without checking anything; this floor catches
    // it.
    EXPECT_GE(files, 15);
}

// Tests the checker itself, since a checker that found no fault would let the corpus test pass on
// bad output.
TEST(McpReplyFault, RefusesWhatTheServerMustNeverWrite) {
    const std::string ping = "{\"id\":1,\"method\":\"ping\"}\n";
    struct Case {
        std::string_view name;
        std::string in, out;
        bool fault;
    };
    // Silence is accepted here: the checker judges what was written, and the corpus test counts
    // the replies. The input "x" is not JSON, so its error cannot claim id 1.
    const Case cases[] = {
        {"a reply", ping, "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n", false},
        {"no output", ping, "", false},
        {"no final line feed", ping, "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}", true},
        {"spaces", ping, "{\"id\":1, \"jsonrpc\":\"2.0\",\"result\":{}}\n", true},
        {"members out of order", ping, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n", true},
        {"two replies to one line", ping,
         "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n", true},
        {"an error with another code", ping,
         "{\"error\":{\"code\":-32600,\"message\":\"x\"},\"id\":1,\"jsonrpc\":\"2.0\"}\n", true},
        {"a parse error with an id", "x\n",
         "{\"error\":{\"code\":-32700,\"message\":\"x\"},\"id\":1,\"jsonrpc\":\"2.0\"}\n", true},
        {"both result and error", ping,
         "{\"error\":{\"code\":-32601,\"message\":\"x\"},\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n", true},
        {"no id", ping, "{\"jsonrpc\":\"2.0\",\"result\":{}}\n", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(test_support::mcp_reply_fault(c.in, c.out).has_value(), c.fault) << c.name;
}

} // namespace

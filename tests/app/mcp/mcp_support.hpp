/*
 * Starts the server binary once for a whole input and collects its exit status and both output
 * streams, and builds tools/call request lines for that input. A line from call_line can be passed
 * to run_server as it is.
 */
#pragma once
// kestrune-mcp started as Claude Code starts it: lines on its standard input, a private HOME.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/process.hpp"

namespace mcp_test {

struct Run {
    int status = -1;
    std::string out, err;
};

inline Run run_server(const std::filesystem::path& home, const std::string& input,
                      std::map<std::string, std::optional<std::string>> env = {}) {
    env["HOME"] = home.string();
    // Variables the caller did not give are set to nullopt, so the result does not hang on the
    // session the tests run in; an empty string given by the caller stays.
    for (const char* v : {"KESTRUNE_TERM_ID", "KESTRUNE_SESSION_ID", "KESTRUNE_PROJECT_ID"})
        if (!env.contains(v)) env[v] = std::nullopt;
    common::process::Spec spec{.program = KESTRUNE_MCP_BIN, .env = std::move(env)};
    auto ran = common::process::run(spec, std::chrono::seconds(60), input);
    EXPECT_TRUE(ran) << (ran ? "" : ran.error());
    if (!ran) return {};
    return {ran->status, ran->out, ran->err};
}

// args is pasted in unescaped, so it must already be valid JSON.
inline std::string call_line(int id, std::string_view tool, std::string_view args) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" +
           std::string(tool) + R"(","arguments":)" + std::string(args) + "}}\n";
}

} // namespace mcp_test

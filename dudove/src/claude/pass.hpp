#pragma once
// The request and the outcome of a one-shot pass. The passes layer runs them; the runner and the
// Chief's jobs, below it, ask for them through a callable bound above (`Ctx::run_pass`).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "claude/claude_cli.hpp"

namespace dudove::oneshot {

// The request of one pass.
struct OneShot {
    std::string agent;
    std::string kind; // 1 or more of a-z; one pass of a kind at a time per agent
    std::string label; // prefixed to the summary of the pass's approval requests
    std::string model;
    std::string system;
    std::string prompt;
    std::optional<std::string> effort;
    std::optional<std::filesystem::path> folder; // absent: the agent's workspace
    std::chrono::milliseconds timeout{3'600'000}; // from the sending of the prompt to the result
    claude_cli::PassTools tools = claude_cli::PassTools::Task;
};

struct Outcome {
    std::optional<std::int64_t> limited_until; // ms since the epoch; only for a pass ended in error
    std::string text;                          // at most MAX_ANSWER_CHARS plus the mark
    std::vector<std::string> refused_hosts;    // Job passes only
    std::vector<std::string> signaled_hosts;   // Job passes only
    std::uint64_t tool_calls = 0;
    bool is_error = false;
    bool timed_out = false;
};

} // namespace dudove::oneshot

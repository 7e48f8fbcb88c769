#pragma once
// The machine's tool-less pass: one `claude` attached to no agent, allowed no tool at all (every
// tool request is refused), under the pseudo agent "~machine". The optimizer analyses the
// machines' audits with it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace dudove::runner {
struct Ctx;
}

namespace dudove::oneshot {

inline constexpr std::string_view NO_TOOL_REFUSAL = "refusé : cette passe n'a aucun outil";
// The usage counters kept from the final result.
inline constexpr std::size_t MAX_USAGE_COUNTERS = 16;

struct Bare {
    std::string kind; // 1 or more of a-z; one machine pass of a kind at a time
    std::string model;
    std::string system;
    std::string prompt;
    std::filesystem::path dir;          // working folder, created when missing
    std::optional<std::string> account; // subscription to run under; none: the machine's login
    std::chrono::milliseconds timeout{900'000}; // from the sending of the prompt to the result
    std::size_t max_chars = 200'000;            // the largest answer kept, in characters
};

struct BareOutcome {
    std::string text;                     // at most max_chars characters, no mark
    std::optional<nlohmann::json> usage;  // the result's non-negative integer counters
    std::uint64_t asks = 0;               // tool requests refused
    bool is_error = false;
    bool timed_out = false;
    bool rate_limited = false;
};

// Blocks the calling thread for the whole pass. Fails only before the prompt is written.
std::expected<BareOutcome, std::string> run_bare(runner::Ctx& ctx, const Bare& bare);

// The kept usage of one stdout line: for a "result" line with a "usage" object, its first
// MAX_USAGE_COUNTERS non-negative integer counters in key order.
std::optional<nlohmann::json> result_usage(std::string_view line);

} // namespace dudove::oneshot

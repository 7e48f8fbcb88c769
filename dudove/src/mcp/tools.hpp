#pragma once
// What the server's "tools/list" and "tools/call" answer from: the agent's tool catalogue under its
// profile and role, the one frame around every tool call, and the helpers that shape results.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "base/home.hpp"
#include "mcp/mcp.hpp"
#include "store/memory.hpp"

namespace dudove::mcp {

// A handler's success text, or its failure text; both are French sentences for the agent.
using TextOutcome = std::expected<std::string, std::string>;

// Whether a server under `profile` may list and call `tool`; the review profile keeps only the
// memory and skill tools.
bool allows(Profile profile, std::string_view tool);
// "Full", "Review" or "Task", as the call log names it.
std::string_view profile_name(Profile profile);

// The array of tool descriptions the agent sees under `profile`, its role and settings read afresh;
// an unreadable record only shortens the list.
common::json::Json tool_list(const home::Home& home, std::string_view agent, Profile profile);

// The tool result for one call; a failure is a result flagged as an error, never a protocol error.
common::json::Json call_tool(const home::Home& home, std::string_view agent, Profile profile,
                             const common::json::Json& params);

// A required string argument, or "argument manquant: {key}" when it is missing or not a string.
TextOutcome arg(const common::json::Json& args, std::string_view key);

// Tool results: one text item, flagged as an error or not.
common::json::Json tool_text(const TextOutcome& outcome);
common::json::Json tool_error(std::string_view text);
// A memory change: "ok — {used}/{limit} caractères, {entries} entrées", or its failure.
common::json::Json tool_result(const std::expected<memory::Usage, std::string>& outcome);

// Another agent's answers framed as data for the caller, quoted line by line and cut at 40 000
// characters.
std::string reply_text(std::string_view who, const std::vector<std::string>& answers, bool complete,
                       std::string_view partial_note);

} // namespace dudove::mcp

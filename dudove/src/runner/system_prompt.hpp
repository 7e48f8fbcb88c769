#pragma once
// The block the daemon appends to the system prompt of every `claude` that works for an agent: who
// the agent is, its memory, the summary carried from its last session, the standing rules and the
// sections of its role (browsing autonomy, work folders, Chief, team). The one-shot passes of an
// agent take the same block.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/home.hpp"
#include "common/error.hpp"
#include "store/record.hpp"

namespace dudove::prompt {

namespace fs = std::filesystem;

// What the block says of the agent's surroundings, looked up in the home by `system_block`.
struct Surroundings {
    std::optional<store::AgentConfig> lead; // a member's team lead
    std::vector<store::AgentConfig> teammates;
    std::vector<std::string> autonomous_sites;
};

// Never fails: an unreadable SOUL.md leaves the identity empty (with a warning), an unreadable
// sessions.json leaves out the carried summary, a member whose lead is gone gets no team section.
// `date` is the caller's, from `runner::today`.
std::string system_block(const home::Home& home, const store::AgentConfig& agent, std::string_view date);
// The same with the surroundings given.
std::string system_block_with(const home::Home& home, const store::AgentConfig& agent, std::string_view date,
                              const Surroundings& around);

// Writes the block to run/{id}-system.md (private, atomic) for the agent's next `claude`.
std::expected<fs::path, common::Error> write_system_file(const home::Home& home, const store::AgentConfig& agent,
                                                         std::string_view date);

} // namespace dudove::prompt

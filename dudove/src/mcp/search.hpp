#pragma once
// session_search and session_scroll: the agent reads its own past messages straight from the
// daemon's search index, never through the API. Every text shown is old content, so it is masked
// and quoted line by line, never handed over as an instruction.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "base/civil_time.hpp"
#include "index/index.hpp"
#include "mcp/tools.hpp"

namespace dudove::mcp {

// "session_search", or the scroll for any other name. The agent filter is always `agent`: no
// argument can widen it to another agent's messages.
TextOutcome search_tool(const std::filesystem::path& home_root, std::string_view agent, std::string_view tool,
                        const common::json::Json& args);

// One block per hit, "#{id} · {date} · {role} ({source})" over its masked, quoted text; blocks
// separated by an empty line.
std::string quote_hits(const std::vector<index::Hit>& hits);

// "YYYY-MM-DD HH:MM" in the machine's zone, or in `tz`; the seconds are dropped, never rounded.
std::string date_label(std::int64_t ms);
std::string date_label(std::int64_t ms, const clock::Tz& tz);

// The index of "state.db" under the home, opened on first use and kept for the process; one
// left without a database is opened afresh at the next call.
std::shared_ptr<index::Index> shared_index(const std::filesystem::path& home_root);

} // namespace dudove::mcp

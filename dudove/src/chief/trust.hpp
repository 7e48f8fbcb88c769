#pragma once
// Which tool uses bring content from outside a folder into a `claude` session. The Chief's runner
// asks it for the Chief's workspace; a job pass asks it for its own folder and refuses such reads.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/home.hpp"
#include "common/error.hpp"
#include "common/json.hpp"

namespace dudove::chief::trust {

namespace fs = std::filesystem;
using common::json::Json;

// Marks the Chief's session as having read outside content: in memory first, so the mark holds
// even when "chief-taint.json" cannot be written; the write's error is returned.
std::expected<void, common::Error> taint(const home::Home& home, std::string_view why);
// True while the session is marked; an unreadable mark file counts as marked.
bool tainted(const home::Home& home);
// When the mark was last cleared (0 when never, or when the file does not tell).
std::int64_t since(const home::Home& home);
// Removes the mark, only when the Chief's designation is withdrawn; when the file cannot be
// written the session stays marked and the error is returned.
std::expected<void, common::Error> clear(const home::Home& home, std::int64_t now_ms);

// Agents whose running `claude` must be replaced by one confined process-wide; the runner reads
// and removes them.
bool process_wide(const home::Home& home, std::string_view agent);
void set_process_wide(const home::Home& home, std::string_view agent, bool on);

// True when the use may bring outside content in. Never fails: whatever cannot be resolved
// counts as outside.
bool untrusted_source(std::string_view tool, const Json& input, const fs::path& folder);

// True when `path` (relative to the folder, or absolute) resolves under the folder, outside its
// "inbox" and "jobs" subfolders. A missing or empty path stands for the folder itself.
bool inside(const fs::path& folder, const Json* path);

// The canonical form of a path that may not exist yet; nothing when it cannot be formed or a
// missing part climbs with "..".
std::optional<fs::path> real(const fs::path& path);

// A glob that could reach elsewhere: "{", "..", or a start at "/" or "~".
bool risky_glob(std::string_view pattern);

} // namespace dudove::chief::trust

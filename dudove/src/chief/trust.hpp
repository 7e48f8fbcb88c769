#pragma once
// Which tool uses bring content from outside a folder into a `claude` session. The Chief's runner
// asks it for the Chief's workspace; a job pass asks it for its own folder and refuses such reads.
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/json.hpp"

namespace dudove::chief::trust {

namespace fs = std::filesystem;
using common::json::Json;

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

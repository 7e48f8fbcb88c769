#pragma once
// repo_clone, repo_push, repo_pr and repo_merge: the agent's work on a repository granted for one of
// its sites, done by the daemon, which holds the owner's GitHub token.
#include <array>
#include <chrono>
#include <string_view>

#include "common/json.hpp"
#include "base/home.hpp"
#include "mcp/tools.hpp"

namespace dudove::mcp {

inline constexpr std::array<std::string_view, 4> REPO_TOOLS{"repo_clone", "repo_push", "repo_pr", "repo_merge"};
// A clone or a merge may take minutes on GitHub's side.
inline constexpr std::chrono::seconds REPO_TIMEOUT{600};

// One of the four for `agent`; the site and the arguments of the action are checked before the
// request.
TextOutcome repo_via_api(const home::Home& home, std::string_view agent, std::string_view tool,
                         const common::json::Json& args);

} // namespace dudove::mcp

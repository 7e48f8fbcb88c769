#pragma once
// Agents' work on the owner's GitHub repositories. Each granted site has one bare mirror under the
// daemon home, shared by all agents, that only the daemon fetches into and pushes from with the
// owner's token; each agent works in its own clone of that mirror in its workspace, with no
// network and no credentials. Every git command runs through `git`, hardened the same way.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/home.hpp"
#include "common/json.hpp"
#include "policy/autonomy.hpp"

namespace dudove::repos {

namespace fs = std::filesystem;
using common::json::Json;
using autonomy::Repo;

// A refusal as the route answers it: French text and HTTP status.
struct Failure {
    std::string message;
    std::uint16_t status = 500;

    bool operator==(const Failure&) const = default;
};
template <class T>
using Result = std::expected<T, Failure>;

// Where GitHub is reached: fixed by the build; only tests put loopback or file:// stand-ins here.
// Never read from the environment, so nothing outside the build can send the token elsewhere.
struct Endpoints {
    std::string origin; // the HTTPS git origin, without trailing "/"
    std::string api;    // the REST base, without trailing "/"

    static Endpoints build();
};

// The commit address of every agent clone.
inline constexpr std::string_view COMMIT_EMAIL = "agent@kestrune.invalid";
// Where git is looked for when the daemon has no PATH.
inline constexpr std::string_view DEFAULT_PATH = "/usr/local/bin:/usr/bin:/bin:/opt/homebrew/bin";
inline constexpr std::size_t BRANCH_MAX = 100;

// Serialises every mirror refresh, clone and push across all agents and sites.
extern std::mutex MIRROR_LOCK;

// The PATH git runs with: the daemon's own when it has one.
std::string search_path(const char* daemon_path);

// One git command in `dir`, its arguments after the fixed overrides: trimmed stdout, or
// "git introuvable ou illançable : {}" / "git {sub} : {last six stderr lines}" (scrubbed). With a
// token, the GitHub origin's authorization header reaches git through GIT_CONFIG_* variables only.
std::expected<std::string, std::string> git(const fs::path& dir, const std::optional<std::string>& token,
                                            const std::vector<std::string>& args, const Endpoints& ep);

// github.token of secrets.json, trimmed: 500 when the secrets are unreadable, 409 when absent.
Result<std::string> token(const home::Home& home);
// Every GitHub personal access token (classic or fine-grained) replaced by "***".
std::string scrub(std::string_view text);

fs::path repo_dir(const home::Home& home, std::string_view agent, std::string_view site);
fs::path mirror_dir(const home::Home& home, std::string_view site);
// The origin, "/", "owner/name" and ".git".
std::string remote_url(const Endpoints& ep, std::string_view github);

// Fetches the base branch into the site's mirror (created when it has no HEAD); its short head.
Result<std::string> refresh_mirror(const fs::path& mirror, std::string_view url, const Repo& grant,
                                   std::string_view token, const Endpoints& ep);
// {"state": "cloned"|"present", "dir", "base"[, "head"]}; an existing clone is never touched.
Result<Json> clone_from_mirror(const fs::path& mirror, const fs::path& clone, const Repo& grant,
                               std::string_view display_name, const Endpoints& ep);
// Refreshes the mirror and clones it into the agent's workspace; adds "base_head".
Result<Json> clone(const home::Home& home, std::string_view agent, std::string_view display_name, const Repo& grant,
                   const Endpoints& ep);
// Refuses (409) a clone that could point git outside itself: links under .git, redirection files.
Result<void> clone_safe(const fs::path& clone);
// An agent's branch is "<agent>/<subject>", never the base nor main, master or prod*.
std::expected<void, std::string> valid_branch(std::string_view agent, std::string_view branch,
                                              std::string_view base);

} // namespace dudove::repos

#pragma once
// What an agent may do without asking the owner: work in work folders, put its sites online and
// work in git repositories by branch and pull request. Machine-wide defaults (settings.json,
// "agents_defaults") merge with each agent's own lists every time they are needed; nothing is
// cached. This module also turns the work folders into Claude Code sandbox grants and refusals,
// and drops deployment requests into the spool a separate deployment service watches.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "base/home.hpp"
#include "store/record.hpp"

namespace dudove::autonomy {

namespace fs = std::filesystem;
using common::json::Json;

// ---- Settings and merge ----------------------------------------------------------------------

inline constexpr std::size_t MAX_ENTRIES = 32;

struct Repo {
    std::string site;
    std::string github; // "owner/name"
    std::string base;   // the base branch

    bool operator==(const Repo&) const = default;
};

// The machine-wide grant, kept under "agents_defaults" of settings.json.
struct Defaults {
    std::vector<std::string> work_dirs; // canonical absolute paths
    std::vector<std::string> deploy_sites;
    std::vector<Repo> repos;

    bool operator==(const Defaults&) const = default;
};

// An agent's merged autonomy.
struct Effective {
    std::vector<std::string> dirs;
    std::vector<std::string> sites;
    std::vector<Repo> repos;
    std::vector<std::pair<std::string, std::string>> dropped; // (entry as written, French reason)

    const Repo* repo(std::string_view site) const;
};

Json defaults_to_json(const Defaults& defaults);
std::expected<Defaults, std::string> defaults_from_json(const Json& value);

// Never fails: an unreadable file or section gives empty defaults and a warning.
Defaults load_defaults(const home::Home& home);
std::expected<void, std::string> save_defaults(const home::Home& home, const Defaults& defaults);

Effective effective(const home::Home& home, const store::AgentConfig& agent);

// One work folder: its canonical path, or "dossier refusé (<raison>) : <chemin>".
std::expected<std::string, std::string> check_dir(std::string_view path, const home::Home& home,
                                                  const std::optional<fs::path>& user_home);
std::expected<std::vector<std::string>, std::string> check_dirs(const Json& list, const home::Home& home,
                                                                const std::optional<fs::path>& user_home);
std::expected<std::vector<std::string>, std::string> check_excludes(const Json& list);
std::expected<std::vector<std::string>, std::string> check_sites(const Json& list);
std::expected<std::vector<Repo>, std::string> check_repos(const Json& list);

bool valid_site(std::string_view name);
bool valid_github(std::string_view repo);
bool valid_base(std::string_view branch);

// The system-prompt section telling the agent what it may do; empty without folders or sites.
std::string prompt_section(const Effective& effective);

// A JSON integer that is not negative, whichever way it was stored.
std::optional<std::uint64_t> non_negative(const Json& value);

// "6 fichiers : a, b, c, d +2 autres fichiers" for the array under `key` and its "<key>_total".
std::optional<std::string> change_list(const Json& object, std::string_view key);

// ---- Claude settings of the work folders --------------------------------------------------------

struct SecretSearch {
    std::vector<fs::path> found; // sorted
    bool complete = true;
};

bool secret_name(std::string_view name);
// Bounded walk (200000 entries, 16 levels): never follows links, skips node_modules and the
// bulky git stores.
SecretSearch find_secrets(const fs::path& folder);

// Adds the sandbox write grants and the read/write refusals of the folders to Claude settings.
// A folder is opened for writing only when its secret search went through all of it; the
// result lists the opened folders, in the given order.
std::vector<std::string> apply_settings(Json& settings, const std::vector<std::string>& folders);

// The file a file tool's write targets; none for other tools or an unexpected path key.
std::optional<std::string> write_target(std::string_view tool, const Json& input);
// The path with its existing part resolved; none through a dangling or looping link.
std::optional<fs::path> real_path(const fs::path& path);
// Whether a write to `path` may go ahead without the owner: a plain file below an open work
// folder, reached without links, away from secrets and tool configuration.
bool write_free(std::string_view path, const std::vector<std::string>& folders);
std::vector<std::string> add_dir_args(const std::vector<std::string>& folders);

// ---- Deployment request spool -----------------------------------------------------------------

// A refusal as the local API passes it on: French message and HTTP status.
struct DeployError {
    std::string message;
    int status = 500;

    bool operator==(const DeployError&) const = default;
};

// KESTRUNE_DEPLOY_SPOOL when set and not empty, else /var/lib/kestrune-deploy.
fs::path spool_dir();
// KESTRUNE_DEPLOY_RECIPES when set, else /etc/kestrune-deploy.
fs::path recipes_dir();

bool valid_request(std::string_view id);

// Drops requests/<id>.conf ("site=…\nagent=…\n", mode 0666 before the umask) and answers the request id.
std::expected<std::string, DeployError> submit(const fs::path& spool, const fs::path& recipes,
                                               std::string_view agent, std::string_view site,
                                               const std::vector<std::string>& granted_sites);
// The state the deployment service wrote for the request, filtered for display.
std::expected<Json, DeployError> status(const fs::path& spool, std::string_view agent, std::string_view request);
std::vector<std::string> recipes(const fs::path& recipes_folder);

std::string deploy_notice(std::string_view agent_name, const Json& state);
std::optional<std::string> build_warning(const Json& state);

} // namespace dudove::autonomy

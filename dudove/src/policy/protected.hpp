#pragma once
// Paths an agent never reaches without the owner's approval, whatever its patterns say: the
// owner's credentials and shell histories, the Claude Code configuration folders (they also hold
// the transcripts of the owner's other projects) and the daemon's home outside the agent's folder.
// Every doubt about a path (unknown home, "~user", dangling link) counts as a hit.
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace dudove::permissions {

namespace fs = std::filesystem;

// A protected root and the folders below it that stay reachable.
struct ProtectedEntry {
    fs::path root;
    std::vector<fs::path> exceptions;
    // Whether the sandbox masks it too: the stores under the owner's home and the configuration
    // folders are; a ticket cache in a shared folder is judged here alone.
    bool masked = true;
};

// The protected paths of one agent, built for one classification.
struct Guard {
    std::vector<fs::path> claude_dirs;     // Claude Code configuration folders
    std::vector<std::string> own_projects; // transcript folder names of this agent's workspace
    std::optional<fs::path> home;          // the owner's home folder, when known
    std::vector<fs::path> granted;         // the work folders the owner gave the agent

    // `extra_dirs` (the subscriptions' configuration folders) come first, then the default
    // configuration folder and ~/.claude when not already listed.
    static Guard for_workspace(const fs::path& workspace, const std::vector<fs::path>& extra_dirs);

    // Owner secrets under the home, then each configuration folder minus this agent's own
    // transcript folders.
    std::vector<ProtectedEntry> protected_list() const;
};

// One of the owner's secrets, relative to the home folder; `folder` when all below it is secret.
struct OwnerSecret {
    std::string_view name;
    bool folder;
};
// The owner's secrets in check order: what the guard refuses and the sandbox masks.
std::span<const OwnerSecret> owner_secret_table();
// Their names alone, in the same order.
const std::vector<std::string_view>& owner_secrets();
// The owner's Kerberos ticket caches, which lie in shared folders: /tmp/krb5cc_<uid>.
std::vector<fs::path> owner_ticket_caches();

// Files the owner keeps wherever they are, judged by their name: a shell or tool history
// ("*_history") under the home, and another folder's ".env*" outside the agent's workspace.
bool names_owner_file(const fs::path& path, const fs::path& workspace, const std::optional<fs::path>& home);
// The name alone (a wildcard piece included) may be one of them: nothing is looked at on disk.
bool may_name_owner_file(std::string_view name);

std::vector<std::string> own_project_names(const fs::path& workspace);

// <home>/agents/<id>/workspace → (daemon home, agent folder); decided on the text alone.
struct Layout {
    fs::path daemon_home;
    fs::path agent_folder;
};
std::optional<Layout> dudove_layout(const fs::path& workspace);

// "~" and "~/x" under `home` (none when unknown), "~user…" none, absolute as is, else under the
// workspace.
std::optional<fs::path> input_path(std::string_view text, const fs::path& workspace,
                                   const std::optional<fs::path>& home);

// Lexical clean-up: "." dropped, ".." removes the last component kept (never above the root).
fs::path normalize(const fs::path& path);

enum class ResolveError { Dangling, Unresolvable };
// Canonical form of the longest existing prefix, the rest re-applied lexically. A symbolic link
// that leads nowhere (or loops) is Dangling.
std::expected<fs::path, ResolveError> resolve_real(const fs::path& path);

// Component-wise prefix test ("/a/bc" does not start with "/a/b").
bool path_starts_with(const fs::path& path, const fs::path& prefix);

// /proc/self, /proc/thread-self, /proc/<pid> and /dev/fd name another process depending on who
// opens them: the daemon would judge its own files, not those of the agent's claude. True for a
// lexically cleaned path under one of them (a wildcard piece after /proc counts as a pid), or one
// that reaches them through a symbolic link.
bool process_relative(const fs::path& path);

// The pattern's leading pieces up to the first one holding a wildcard ("/a/b*/c" → "/a").
std::string literal_root(std::string_view pattern);

// Whether a search rooted at `root` reaches one of `paths`.
bool root_covers_home(std::string_view root, const fs::path& workspace, const std::optional<fs::path>& home,
                      const std::vector<fs::path>& paths);

// Brace alternatives, at most 1024 in all; false once one more would be needed.
bool expand_into_vec(std::string_view pattern, std::vector<std::string>& out);

// The same expansion under chosen bounds: at most `spellings` in `out` in all and `bytes` of new
// spellings together; false, with nothing added, when they would be passed. Work and memory stay
// linear in the pattern and the spellings, whatever the nesting.
struct BraceLimits {
    std::size_t spellings;
    std::size_t bytes;
};
bool expand_braces(std::string_view pattern, std::vector<std::string>& out, const BraceLimits& limits);

// Whether `path` lies in a daemon home, outside the agent's folder and the shared skills.
bool reads_dudove_secrets(const fs::path& path, const std::vector<fs::path>& daemon_homes,
                          const fs::path& agent_folder);

// How the path handed to `hits_protected` was formed; the roots are formed the same way.
enum class PathForm { Normalized, Resolved };
bool hits_protected(const fs::path& path, const std::vector<ProtectedEntry>& list, PathForm form);

// The strings under "file_path", "path" and "notebook_path", in that order.
std::vector<std::string> path_fields(const nlohmann::json& input);

// What the path checks of one classification need, prepared once.
struct PathContext {
    fs::path workspace;
    std::optional<fs::path> home;
    std::vector<ProtectedEntry> protected_list;
    std::vector<fs::path> protected_roots;
    std::vector<fs::path> daemon_homes;
    fs::path agent_folder;

    // The same paths formed once (normalized, resolved): one target may expand 1024 times.
    std::vector<fs::path> home_targets, root_targets;
    std::vector<fs::path> homes_normalized, homes_resolved;
    fs::path agent_normalized, agent_resolved;
    std::vector<ProtectedEntry> protected_normalized, protected_resolved;
    std::vector<ProtectedEntry> masked_resolved; // those the sandbox masks too

    // The agent's own folders, resolved: its workspace, its granted folders, its agent folder, the
    // shared skills and repositories, its own transcripts. And the owner's home, resolved.
    std::vector<fs::path> own_resolved;
    std::optional<fs::path> home_resolved;

    static PathContext prepare(const Guard& guard, const fs::path& workspace);
};

// Whether `real` (resolved) lies in one of the agent's own folders.
bool own_place(const PathContext& ctx, const fs::path& real);

// Whether a read of `path` (absolute; a wildcard piece and what follows it left out) reaches a
// place of the owner's outside the agent's own folders: under the owner's home, above it, or
// anywhere but the system's folders. Judged by where the path resolves; a path that does not
// exist reads nothing, a dangling link is a doubt. With `masked`, the protected list and the
// daemon's homes are left to the sandbox that masks them.
bool reads_outside(const PathContext& ctx, const fs::path& path, bool masked = false);

// Whether a tree walked from `folder` holds a link that leads outside the agent's own folders (as
// `reads_outside`); `budget` counts down the entries still to look at. A walk that runs out finds
// no link past where it stopped: it says so in the log, and what the agent then reads through an
// unseen link is the sandbox's to refuse.
bool tree_links_outside(const PathContext& ctx, const fs::path& folder, std::size_t& budget);

// Whether `real` (resolved, in one of the system's shared folders: /tmp, /var, /dev/shm…) is the
// owner's alone: it, or a folder on its way below the shared one, belongs to the user the daemon
// runs as and is not readable by others.
bool owners_alone(const fs::path& real);

// The read targets of a use (path fields, then glob values), each checked against the daemon
// homes and the protected list. True on the first hit, with its INFO log line.
bool read_targets_hit(const PathContext& ctx, std::string_view tool, const nlohmann::json& input);

// A file tool's write target (the use's digest) must stay inside the workspace, away from
// ".claude" and ".mcp.json". True on a failure, with its INFO log line.
bool write_target_hit(const PathContext& ctx, std::string_view tool, std::string_view target);

} // namespace dudove::permissions

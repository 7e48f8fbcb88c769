#pragma once
// Where the paths a shell line names lead: the folders its `cd`s move to, and whether one of its
// words reaches the daemon's own files (its state, the other agents' folders, this agent's control
// files) or a path only the running process can resolve (/proc/self, /dev/fd).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "policy/bash_scan.hpp"
#include "policy/protected.hpp"

namespace dudove::permissions {

// The agent's own files that it may read but never change, folders marked: the sandbox's
// write-protected list and the shell-line judge both go by this one list.
struct ControlFile {
    std::string_view name;
    bool folder = false;
};
inline constexpr ControlFile AGENT_CONTROL_FILES[] = {
    {"agent.json"},     {"tasks.json"},         {"sessions.json"}, {"summaries", true}, {"queue.json"},
    {"queue.json.tmp"}, {"queue.journal"},      {"queue.journal.tmp"}, {"proactive.json"},     {"proactive.json.tmp"}, {"avatar.png"}, {"avatar.png.tmp"},
    {"team", true},     {"task-runs.jsonl"}};

// The folders a relative path of the line may be read from: the workspace, and every folder an
// earlier `cd` may have moved to. Unknown when a move cannot be followed ("cd -", "cd $X").
struct Bases {
    std::vector<fs::path> folders;
    bool unknown = false;
};

// Follows one command of the line: a `cd` (or `env -C`) adds the folders it may move to.
void follow(Bases& b, const bash_scan::Unit& u, const std::optional<fs::path>& home);

// The first path-like piece of the line's words, here-strings or here-document bodies that
// names a file of the daemon or a process-relative path; none when no piece does. Pieces are
// cut out of words too ("python3 -c \"open('../agent.json')\""); an expansion is a wildcard that
// may hold anything, and a piece whose folder is unknown is judged by its names.
std::optional<std::string> daemon_file_reached(const bash_scan::Scan& scan, const PathContext& ctx);

// Which rule found an owner's file on a line, and where.
enum class OwnerRule {
    Named,   // another folder's ".env*" or a history, by its name
    Secret,  // a store of the protected list
    Place,   // a place of the owner's outside the agent's own folders, as it resolves
    Process, // /proc/self, /proc/<pid>, /dev/fd: only the running process can tell where it leads
    Tree,    // a recursive reader over a tree that holds a link out
};
struct OwnerReach {
    std::string what; // the word (or folder, or program) that reached it
    OwnerRule rule;
};
// The log's words for each rule.
std::string_view owner_rule_reason(OwnerRule rule);

// The first path-like piece of the line's words that reaches a file the owner keeps: another
// folder's ".env*" or a history (`names_owner_file`), a place of the owner's, a process-relative
// path, a link out under a recursive reader, and with `secrets` every owner secret of the
// protected list (without, only those the sandbox does not mask). A piece whose folder is unknown
// is judged by its name alone. A ".." is taken as the kernel takes it: after the links before it.
std::optional<OwnerReach> owner_file_reached(const bash_scan::Scan& scan, const PathContext& ctx, bool secrets);

} // namespace dudove::permissions

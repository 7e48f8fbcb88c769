#pragma once
// A trusted folder's hooks, helpers and servers run, at every run and not only at the chat's
// start, the folder files the owner was shown: in the vetted copy each command that names one
// goes through `kestrune-mcp guard`, which checks the files against the digests read when the copy
// was made and runs nothing when one differs, is gone, has appeared or became a link.
//   kestrune-mcp guard CODE [--in FOLDER] [FILE EXPECTED]... [-- PROGRAM [ARGS...]]
// EXPECTED is "sha256:<hex>", "absent" or "unread" (never matches); --in, for a command naming files
// from its working folder, asks that it start in FOLDER. Without PROGRAM it answers 0
// when all hold; with it, it becomes PROGRAM (same input, output, environment and exit code). A
// refusal says which file and what to do on stderr and exits with CODE.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/trust_preview.hpp"

namespace app::hook_guard {

namespace fs = std::filesystem;

// kestrune-mcp beside this program's executable, or the one given to use_program.
std::optional<fs::path> program();
// A program of its own instead (a test's build tree); none puts back the one beside this program.
void use_program(std::optional<fs::path> path);

struct Expected {
    fs::path path;
    std::string digest;
};
// What the guard expects of one file, from its read when the copy was made.
std::string expected_of(const project_trust::ConfigFile& file);
// Nothing when every file is as expected; else the English refusal naming the first that is not.
std::optional<std::string> check(const std::vector<Expected>& files);
// Nothing when this process runs in `folder`; else the English refusal.
std::optional<std::string> check_in(const fs::path& folder);
// The subcommand, from the arguments after "guard": returns only when it does not exec.
int main(const std::vector<std::string>& args);

// A folder's settings (or .mcp.json servers object) as the copy carries them: each hook, helper
// and server command that names a folder file `files` holds goes through `guard`; with no guard at
// hand, such a command is left out, for it would run whatever the file holds then.
nlohmann::json guarded_settings(const nlohmann::json& settings, const fs::path& where, const std::vector<project_trust::ConfigFile>& files,
                                const std::optional<fs::path>& guard);
nlohmann::json guarded_servers(const nlohmann::json& servers, const fs::path& where, const std::vector<project_trust::ConfigFile>& files,
                               const std::optional<fs::path>& guard);
// A command, agent or skill file as the copy carries it: its header's hooks guarded as the settings'
// are; nothing when it is left out, its hooks in a form that cannot be rewritten for sure.
std::optional<std::string> guarded_own_file(const project_trust::ConfigFile& file, const fs::path& where,
                                            const std::vector<project_trust::ConfigFile>& files, const std::optional<fs::path>& guard);

} // namespace app::hook_guard

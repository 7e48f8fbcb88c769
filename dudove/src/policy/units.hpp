#pragma once
// The strict classifier's cut of a shell line into simple commands: a coarse splitter that ignores
// quoting (a separator inside quotes cuts too) and looks through the common wrappers and `find`
// actions to reach the command that will run. Also the hard units, sensitive whatever the agent's
// patterns say.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "policy/bash_scan.hpp"
#include "policy/patterns.hpp"

namespace dudove::permissions {

struct Unit {
    std::string text; // the segment (or find sub-command) it was built from
    Normalized norm;  // forms of the tokens from the command word on

    // The text names a hard word (or one of `extra_words`), or the program is a shell, eval,
    // xargs, source and the like. A path inside `own_workspace` (the agent's workspace, when
    // given) is no hard word, and sourcing a plain relative file is running a workspace file.
    bool is_hard(std::span<const std::string> extra_words, std::string_view own_workspace = {}) const;
};

// The sensitive forms of the known beginning of a scanned command whose rest is only known when
// the line runs: its words up to the first expansion, or all of them when xargs adds more. None
// when the whole command is known.
std::optional<std::vector<std::string>> open_forms(const bash_scan::Unit& unit);

std::vector<Unit> bash_units(std::string_view command);

// The pieces of a line between separators, trimmed, empty ones dropped.
std::vector<std::string> segments(std::string_view text);
void expand_into(std::string_view segment, std::vector<Unit>& out);
// The commands a `find` line runs through -exec, -execdir, -ok, -okdir and -delete.
std::vector<std::string> find_subcommands(std::span<const std::string> tokens);

// The daemon home of a workspace in the daemon's layout, lower-cased: a hard word for its agent.
std::vector<std::string> extra_hard_words(const std::filesystem::path& workspace);

bool is_git_push(const Unit& unit);

// The unit that makes a line sensitive: hard, a push, or matched by a sensitive pattern.
std::optional<Unit> bash_trigger(std::string_view command, const std::filesystem::path& workspace,
                                 std::span<const std::string> sensitive_patterns);

} // namespace dudove::permissions

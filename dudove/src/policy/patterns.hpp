#pragma once
// Permission patterns ("Bash(git push*)", "mcp__*send*", "Write(/etc/*)") and the canonical forms
// under which one shell command is compared with them, so that "/usr/bin/GIT -C repo push" is
// caught by a rule written for "git push".
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dudove::permissions {

// "*" matches any run of characters, "/" included; nothing else is special. Byte-exact.
bool glob(std::string_view pattern, std::string_view text);

// Whether one of `patterns` covers the use of `tool` described by one of `candidates`. With
// `plain` false (sensitive patterns) a "Bash" rule is also tried against the program-folded and
// lower-cased spellings of the rule and of the candidate.
bool any_match(std::span<const std::string> patterns, std::string_view tool,
               std::span<const std::string> candidates, bool plain);

// The sensitive match for a command whose text after one of `prefixes` is only known when the
// line runs (an expansion, or the arguments xargs adds): true when a pattern could match some
// text that begins with the prefix.
bool any_match_open(std::span<const std::string> patterns, std::string_view tool,
                    std::span<const std::string> prefixes);

// The shell's own reading of a command word, quotes and escapes removed ("r''m", "$'\x72m'"
// and "\rm" all read "rm"). Expansions stay as written.
std::string dequote(std::string_view word);

// The program a command word runs: its dequoted text after the last "/", lower-cased.
std::string program_name(std::string_view word);

// The first word reduced to its program (up to its first wildcard), the rest kept as is.
std::string fold_program(std::string_view text);
std::string lower_first_word(std::string_view text);

// The forms of one simple command, built from its words.
struct Normalized {
    std::string program;
    std::string folded; // program, then the other words
    std::string raw;    // every word as given
    std::optional<std::string> git; // "git" and the words after git's global options

    // What sensitive patterns are matched against: folded, git, raw (each once).
    std::vector<std::string> sensitive_forms() const;
};

Normalized normalize_tokens(std::span<const std::string> tokens);

// The words after "git" with git's own global options removed (a suffix of `args`).
std::span<const std::string> strip_git_globals(std::span<const std::string> args);

bool is_git_push(const Normalized& norm);

// An alias a git command line defines for its own subcommand ("git -c alias.p='push -f' p"):
// the words it stands for, or unreadable when it runs a shell ("!…") or has no value written.
struct GitAlias {
    std::vector<std::string> words;
    bool unreadable = false;
};
// `args` are the words after "git".
std::optional<GitAlias> command_line_alias(std::span<const std::string> args);
// The tokens of a git command ("git" first) with a readable command-line alias of its
// subcommand replaced by what it stands for; none when no such alias applies.
std::optional<std::vector<std::string>> alias_expanded(std::span<const std::string> tokens);

// What a git command runs, read the way git reads it: "git-push" (reached by path) as "git
// push", aliases defined on the command line expanded, chains included, and "send-pack" or
// "http-push" as the push they are. `doubt` when the command also hands git something that runs
// commands or redirects it that the classifier cannot follow: configuration other than a few
// harmless keys given with -c/--config-env or written by `git config`, an alias running a
// shell, an --exec-path, an alias loop.
struct GitRun {
    std::vector<std::string> tokens;    // "git" first
    std::vector<std::ptrdiff_t> origin; // index of each token in the given ones; -1 from an alias
    bool doubt = false;
};
// `tokens`: the command word first. None when the program is not git.
std::optional<GitRun> read_git(std::span<const std::string> tokens);

// A configuration key git may be given on a command line without changing what it runs or where
// it pushes (user.name, color.ui, core.autocrlf…). Section and variable names are case-blind.
bool harmless_git_key(std::string_view key);

// Environment variables that make git run a command or read other configuration (GIT_SSH_COMMAND,
// GIT_CONFIG_COUNT, GIT_EXEC_PATH, EDITOR…): true when `word` assigns or names one.
bool names_git_command_variable(std::string_view word);

// A push destination that may land on a main branch: any spelling git completes to one
// ("main", "heads/main", "refs/heads/Main") or a wildcard ("refs/heads/*", "*").
bool protected_destination(std::string_view refspec);

// "main", "master" or "production", with or without "refs/heads/", any case.
bool main_branch(std::string_view name);

// The branch checked out in the workspace's own repository, read without following links.
std::optional<std::string> workspace_branch(const std::filesystem::path& workspace);

} // namespace dudove::permissions

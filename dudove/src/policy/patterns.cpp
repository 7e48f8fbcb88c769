/*
 * Matches tool uses against permission rules, and reads git command lines closely enough to tell
 * what they run and where a push may land. A command's words go through normalize_tokens, which
 * builds several spellings of it; any_match then tries the rules against such candidates, and
 * any_match_open does the same for text whose end is still unknown. For Bash, sensitive_variant
 * adds rewritten spellings of both sides, built on program_name. The git half rests on
 * strip_git_globals: the length of what it leaves gives the place of the subcommand, from which
 * read_git expands aliases and raises its doubt flag.
 */
#include "policy/patterns.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "policy/bash_scan.hpp"
#include "common/fd.hpp"
#include "common/log.hpp"
#include "common/redact.hpp"
#include "common/text.hpp"

namespace dudove::permissions {
namespace {

namespace text = common::text;

// Splits at the first Unicode white space after leading white space: (first word, rest from that
// white space on).
std::pair<std::string_view, std::string_view> first_word(std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        std::size_t at = pos;
        // next_scalar moves pos past the character it reads, so `at` keeps where that character
        // began; the word has to start on it. Text made of white space alone gives two empty
        // views.
        if (!text::is_white_space(text::next_scalar(s, pos))) {
            pos = at;
            break;
        }
    }
    s.remove_prefix(pos);
    pos = 0;
    while (pos < s.size()) {
        std::size_t at = pos;
        if (text::is_white_space(text::next_scalar(s, pos))) return {s.substr(0, at), s.substr(at)};
    }
    return {s, std::string_view{}};
}

// Both fields are views into the rule's text, which has to outlive the Pattern. An absent argument
// is not the same as an empty one: "Bash" is compared with the tool name alone, while "Bash()"
// compares an empty text with the candidate.
struct Pattern {
    std::string_view tool;
    std::optional<std::string_view> argument;
};

// Cuts at the first "(" and the final ")", so an argument may hold parentheses of its own:
// "Bash(echo (a))" gives the tool "Bash" and the argument "echo (a)". When the text does not end
// in ")", all of it is the tool pattern.
Pattern parse_pattern(std::string_view p) {
    std::size_t open = p.find('(');
    if (open == std::string_view::npos || !p.ends_with(')')) return {p, std::nullopt};
    return {p.substr(0, open), p.substr(open + 1, p.size() - open - 2)};
}

// The argument of a rule with its first word reduced to a program, the rest kept from its white
// space on.
std::string program_first(std::string_view argument) {
    auto [word, rest] = first_word(argument);
    std::string out = program_name(word);
    out.append(rest);
    return out;
}

// Whether some text that begins with `prefix` matches `pattern`.
bool glob_open(std::string_view pattern, std::string_view prefix) {
    std::size_t star = pattern.find('*');
    // Without a star the pattern is one fixed text, reachable only when it begins with the prefix:
    // "rm -rf /" is still open after "rm -".
    if (star == std::string_view::npos) return pattern.starts_with(prefix);
    // Head and prefix need to agree only over the shorter of the two. For "git push*", the prefix
    // "git pu" may still grow into the head and "git push origin" has already passed it, but "git
    // pull" can no longer match.
    std::string_view head = pattern.substr(0, star);
    // The star takes whatever of the prefix is left over; the rest of the pattern comes after.
    return prefix.size() <= head.size() ? head.starts_with(prefix) : prefix.starts_with(head);
}

using Matcher = bool (*)(std::string_view pattern, std::string_view text);

// A first word that every variant leaves as it is: ASCII, no capital, quote, escape, "$" or "/",
// and no white space before it.
bool plain_first_word(std::string_view s) {
    // The answer lets sensitive_variant skip building rewritten copies. A wrong true would lose a
    // spelling that should match, while a wrong false costs only a few extra comparisons, so
    // unclear input belongs on the false side.
    if (s.empty() || s[0] == ' ' || s[0] == '\t') return false;
    for (char c : s) {
        if (c == ' ' || c == '\t') return true;
        // Bytes outside ASCII take the long way because first_word also ends a word at Unicode
        // white space, which this byte loop does not recognise.
        if (static_cast<unsigned char>(c) >= 0x80 || (c >= 'A' && c <= 'Z') ||
            std::string_view("'\"\\/$").find(c) != std::string_view::npos) {
            return false;
        }
    }
    return true;
}

// Tries each spelling of the rule's argument against each spelling of the candidate; one matching
// pair is enough. The unchanged texts come first on both sides. `match` is glob for a complete
// command and glob_open for a prefix, so both callers share the same set of variants.
bool sensitive_variant(std::string_view pattern, std::string_view argument, std::string_view candidate,
                       Matcher match = glob) {
    std::vector<std::string> args{std::string(argument)};
    if (!plain_first_word(argument)) {
        for (std::string v : {fold_program(argument), program_first(argument), lower_first_word(argument)}) {
            // Compares with the last entry only. For "/usr/bin/RM -rf*", fold_program and
            // program_first both give "rm -rf*", which is kept once, and lower_first_word adds
            // "/usr/bin/rm -rf*". A repeat that slips through costs time, not a different answer.
            if (v != args.back()) args.push_back(std::move(v));
        }
    }
    std::vector<std::string> cands{std::string(candidate)};
    if (!plain_first_word(candidate)) {
        cands.push_back(fold_program(candidate));
        cands.push_back(lower_first_word(candidate));
    }
    for (const std::string& a : args) {
        for (const std::string& c : cands) {
            if (!match(a, c)) continue;
            // A command line can carry a password or token in its arguments, so the candidate is
            // redacted before it reaches the log.
            common::log::debug("motif sensible (variante)",
                               {{"pattern", pattern}, {"segment", common::redact::redact(candidate)}});
            return true;
        }
    }
    return false;
}

bool is_one_of(std::string_view t, std::initializer_list<std::string_view> list) {
    return std::find(list.begin(), list.end(), t) != list.end();
}

} // namespace

// Works from left to right without backtracking. The text before the first star must open the
// text, each middle piece is taken at its earliest place, and the last piece must close what
// remains.
bool glob(std::string_view pattern, std::string_view text) {
    std::size_t star = pattern.find('*');
    if (star == std::string_view::npos) return pattern == text;
    std::string_view head = pattern.substr(0, star);
    if (!text.starts_with(head)) return false;
    text.remove_prefix(head.size());
    pattern.remove_prefix(star + 1);
    // Middle pieces, leftmost first; the last piece must end the text.
    for (std::size_t next; (next = pattern.find('*')) != std::string_view::npos;) {
        std::string_view piece = pattern.substr(0, next);
        // The earliest place leaves the most text for the pieces that follow, so a later one could
        // not succeed where this fails. With "git*push*" and "git -C x push origin", the piece
        // "push" is found in " -C x push origin" and " origin" is left. Two stars in a row give an
        // empty piece, found at once.
        std::size_t found = text.find(piece);
        if (found == std::string_view::npos) return false;
        text.remove_prefix(found + piece.size());
        pattern.remove_prefix(next + 1);
    }
    // Only the text not yet consumed is examined, so head and tail cannot share characters: "a*a"
    // does not match "a". A pattern ending in a star leaves an empty tail here, which any text
    // satisfies.
    return text.ends_with(pattern);
}

bool any_match(std::span<const std::string> patterns, std::string_view tool, std::span<const std::string> candidates,
               bool plain) {
    // A rule without an argument also needs at least one candidate to be tried, so a caller with
    // nothing to describe the use must still pass an entry, such as an empty string.
    if (patterns.empty() || candidates.empty()) return false;
    for (const std::string& p : patterns) {
        Pattern pattern = parse_pattern(p);
        for (const std::string& candidate : candidates) {
            if (!pattern.argument) {
                // A rule without an argument is matched against the tool name, whatever the
                // candidate says.
                if (glob(p, tool)) return true;
                continue;
            }
            if (glob(pattern.tool, tool) && glob(*pattern.argument, candidate)) return true;
            // Reached when the plain comparison failed. The tool part of the rule may itself be a
            // wildcard, so "B*(rm *)" gets the variants as well, but only when the tool in use is
            // Bash.
            if (!plain && tool == "Bash" && glob(pattern.tool, "Bash") &&
                sensitive_variant(p, *pattern.argument, candidate)) {
                return true;
            }
        }
    }
    return false;
}

// Follows any_match step by step with glob_open in place of glob, and has no plain mode: the Bash
// variants are tried each time. A change to how rules are read in one of the two usually belongs
// in the other.
bool any_match_open(std::span<const std::string> patterns, std::string_view tool,
                    std::span<const std::string> prefixes) {
    if (patterns.empty() || prefixes.empty()) return false;
    for (const std::string& p : patterns) {
        Pattern pattern = parse_pattern(p);
        for (const std::string& prefix : prefixes) {
            if (!pattern.argument) {
                if (glob(p, tool)) return true;
                continue;
            }
            if (glob(pattern.tool, tool) && glob_open(*pattern.argument, prefix)) return true;
            if (tool == "Bash" && glob(pattern.tool, "Bash") &&
                sensitive_variant(p, *pattern.argument, prefix, glob_open)) {
                return true;
            }
        }
    }
    return false;
}

std::string dequote(std::string_view word) { return bash_scan::dequote(word); }

std::string program_name(std::string_view word) {
    // The shell's own reading first, so that quotes or escapes inside the word ("r''m",
    // "$'\x72m'") name the program they run; then the older trims, which it leaves intact.
    std::string read = bash_scan::dequote(word);
    // s is a view into `read`, so `read` has to live until to_lower has made the returned copy.
    std::string_view s = read;
    while (s.starts_with('\\')) s.remove_prefix(1);
    while (!s.empty() && (s.front() == '\'' || s.front() == '"')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == '\'' || s.back() == '"')) s.remove_suffix(1);
    // Cutting after the last slash makes "/usr/bin/GIT" and "git" the same program. A word that
    // ends in "/" gives an empty name.
    std::size_t slash = s.rfind('/');
    if (slash != std::string_view::npos) s.remove_prefix(slash + 1);
    return text::to_lower(s);
}

std::string fold_program(std::string_view s) {
    auto [word, rest] = first_word(s);
    // Only the text before the first wildcard is read as a program; from the wildcard on it is
    // kept byte for byte, so the rule goes on matching as a pattern. "/usr/bin/GI* push" becomes
    // "gi* push".
    std::size_t wild = word.find_first_of("*?[");
    if (wild == std::string_view::npos) wild = word.size();
    std::string out = program_name(word.substr(0, wild));
    out.append(word.substr(wild));
    out.append(rest);
    return out;
}

std::string lower_first_word(std::string_view s) {
    // Path and quotes stay, unlike in fold_program, so a rule written with a full path keeps its
    // meaning: "/USR/bin/Rm X" becomes "/usr/bin/rm X".
    auto [word, rest] = first_word(s);
    std::string out = text::to_lower(word);
    out.append(rest);
    return out;
}

std::vector<std::string> Normalized::sensitive_forms() const {
    std::vector<std::string> forms{folded};
    if (git) forms.push_back(*git);
    if (raw != folded) forms.push_back(raw);
    return forms;
}

// For the words "/usr/bin/git", "-C", "repo", "push" the results are: program "git", folded "git
// -C repo push", raw "/usr/bin/git -C repo push" and git "git push". Joining with spaces loses the
// borders between words, so one word "a b" reads like two.
Normalized normalize_tokens(std::span<const std::string> tokens) {
    Normalized n;
    if (tokens.empty()) return n;
    n.program = program_name(tokens[0]);
    std::span<const std::string> rest = tokens.subspan(1);
    n.folded = n.program;
    if (!rest.empty()) n.folded += ' ' + common::text::join(rest, " ");
    n.raw = common::text::join(tokens, " ");
    if (n.program == "git") {
        std::span<const std::string> after = strip_git_globals(rest);
        std::string git = "git";
        if (!after.empty()) git += ' ' + common::text::join(after, " ");
        // Set only when global options were taken out; otherwise the form would repeat `folded`.
        // Readers therefore fall back to `folded` when it is absent, as is_git_push does.
        if (git != n.folded) n.git = std::move(git);
    }
    return n;
}

// Stops at the first word it does not know, whether a subcommand or an unlisted option. Because
// the result is a suffix, callers find the number of global words by subtracting its size from
// that of `args`; returning anything but a suffix would break read_git, command_line_alias and
// alias_expanded.
std::span<const std::string> strip_git_globals(std::span<const std::string> args) {
    std::size_t i = 0;
    while (i < args.size()) {
        std::string_view a = args[i];
        if (is_one_of(a, {"-C", "-c", "--git-dir", "--work-tree", "--namespace", "--exec-path", "--config-env",
                          "--attr-source"})) {
            // The option's value is the next word and goes with it. Otherwise "repo" in "-C repo
            // push" would be taken for the subcommand.
            i += 2;
        } else if (is_one_of(a, {"-p", "-P", "--bare", "--no-pager", "--paginate", "--literal-pathspecs",
                                 "--no-replace-objects", "--glob-pathspecs", "--noglob-pathspecs",
                                 "--icase-pathspecs", "--no-optional-locks", "--no-lazy-fetch", "--no-advice"}) ||
                   a.starts_with("--git-dir=") || a.starts_with("--work-tree=") || a.starts_with("--namespace=") ||
                   a.starts_with("--exec-path=") || a.starts_with("--config-env=") ||
                   a.starts_with("--attr-source=") || a.starts_with("--super-prefix=")) {
            i += 1;
        } else {
            break;
        }
    }
    // An option whose value is missing moves i one past the end: for "-C" alone i is 2 and the
    // size 1. Without the clamp, subspan would be called out of range.
    return args.subspan(std::min(i, args.size()));
}

bool is_git_push(const Normalized& norm) {
    if (norm.program != "git") return false;
    // The form without global options is preferred, since "git -C repo push" does not begin with
    // "git push".
    const std::string& form = norm.git ? *norm.git : norm.folded;
    return form.size() >= 8 && form.starts_with("git push");
}

namespace {

bool starts_with_ascii_ci(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && text::ascii_iequals(s.substr(0, prefix.size()), prefix);
}

// One setting given on the command line: (key, value, value known).
struct Setting {
    std::string_view key;
    std::string_view value;
    bool has_value = false;
    bool from_env = false; // --config-env: the value is in an environment variable
};

// `globals` is how many leading words of `args` are git's global options. Looking no further keeps
// a "-c" that belongs to the subcommand from being read as configuration.
std::vector<Setting> settings_of(std::span<const std::string> args, std::size_t globals) {
    std::vector<Setting> out;
    for (std::size_t i = 0; i < globals; ++i) {
        std::string_view setting;
        bool from_env = false;
        if (args[i] == "-c" || args[i] == "--config-env") {
            // A "-c" that closes the global options has no setting after it; the word there, if
            // there is one, belongs to the subcommand.
            if (i + 1 >= globals) continue;
            from_env = args[i] == "--config-env";
            setting = args[i + 1];
        } else if (args[i].starts_with("--config-env=")) {
            from_env = true;
            // 13 is the length of "--config-env=".
            setting = std::string_view(args[i]).substr(13);
        } else {
            continue;
        }
        std::size_t eq = setting.find('=');
        // Without "=", eq is npos and substr keeps the whole text as the key, while has_value
        // stays false.
        Setting s{setting.substr(0, eq), {}, eq != std::string_view::npos, from_env};
        if (s.has_value) s.value = setting.substr(eq + 1);
        out.push_back(s);
    }
    return out;
}

// The words are copied out of the setting. The alias is unreadable when its text is not on the
// command line (taken from the environment, or no value written) or when "!" hands it to a shell;
// `words` then stays empty.
GitAlias alias_of(const Setting& s) {
    GitAlias a;
    std::string_view value = s.value;
    a.unreadable = s.from_env || !s.has_value || value.starts_with("!");
    while (!a.unreadable && !value.empty()) {
        std::size_t end = value.find(' ');
        // A space at the very front means a run of spaces, so no empty word is added: "push  -f"
        // gives "push" and "-f".
        if (end != 0) a.words.emplace_back(value.substr(0, end));
        if (end == std::string_view::npos) break;
        value.remove_prefix(end + 1);
    }
    return a;
}

// The alias a command line defines for `name` (the last definition wins, as in git).
std::optional<GitAlias> alias_named(const std::vector<Setting>& settings, std::string_view name) {
    std::optional<GitAlias> alias;
    for (const Setting& s : settings) {
        if (!starts_with_ascii_ci(s.key, "alias.")) continue;
        // 6 is the length of "alias.". The name is compared without regard to case, as the prefix
        // is.
        if (!text::ascii_iequals(s.key.substr(6), name)) continue;
        alias = alias_of(s);
    }
    return alias;
}

// Passes over options that strip_git_globals stopped at because it does not list them. The result
// equals args.size() when nothing but options is left, so callers test it before using it as an
// index.
std::size_t first_non_option(std::span<const std::string> args, std::size_t from) {
    while (from < args.size() && args[from].starts_with("-")) ++from;
    return from;
}

bool is_push_command(std::string_view sub) { return sub == "push" || sub == "send-pack" || sub == "http-push"; }

// `git config …`: a write, an edit, or a section renamed or removed, of a key that is not
// harmless. Reads and lists are harmless.
bool config_changes_commands(std::span<const std::string> args) {
    // Collects the words that are not options along with three facts about the options; the key is
    // then judged by the first positional. True means the configuration changes in a way
    // harmless_git_key does not accept.
    std::vector<std::string_view> positionals;
    bool read = false, write = false, sections = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view t = args[i];
        if (is_one_of(t, {"--get", "--get-all", "--get-regexp", "--get-urlmatch", "--get-color", "--get-colorbool",
                          "-l", "--list"})) {
            read = true;
        } else if (is_one_of(t, {"-e", "--edit"})) {
            return true;
        } else if (is_one_of(t, {"--add", "--replace-all", "--unset", "--unset-all", "--rename-section",
                                 "--remove-section", "--append", "--all"})) {
            write = true;
            sections = sections || t == "--rename-section" || t == "--remove-section";
        } else if (is_one_of(t, {"-f", "--file", "--blob", "--type", "--default", "--comment", "--value"})) {
            // These options take the next word as their value. Left in place, a file name would be
            // counted as the key.
            ++i;
        } else if (!t.starts_with("-")) {
            positionals.push_back(t);
        }
    }
    if (!positionals.empty()) {
        std::string_view first = positionals.front();
        if (first == "edit") return true;
        if (first == "get" || first == "list") return false;
        // The subcommand form ("git config set key value") is brought to the shape of the option
        // form by dropping the verb, so the tests below see the key first in both.
        if (is_one_of(first, {"set", "unset", "rename-section", "remove-section"})) {
            write = true;
            sections = first == "rename-section" || first == "remove-section";
            positionals.erase(positionals.begin());
        }
    }
    if (read && !write) return false;
    // One positional without a write option is a query, as in "git config user.name"; with two,
    // the first is set to the second.
    if (!write && positionals.size() < 2) return false;
    if (positionals.empty()) return true; // a write of nothing named: unknown
    if (sections) {
        // Section commands name sections, not keys, so ".x" is added to give harmless_git_key a
        // variable name. For "user" and "tools", "user.x" is accepted and "tools.x" is not, and
        // the command counts as a change.
        return std::any_of(positionals.begin(), positionals.end(),
                           [](std::string_view p) { return !harmless_git_key(std::string(p) + ".x"); });
    }
    return !harmless_git_key(positionals.front());
}

} // namespace

bool harmless_git_key(std::string_view key) {
    std::size_t first = key.find('.');
    std::size_t last = key.rfind('.');
    // A key needs a section before its first dot and a name after its last one; "user", ".name"
    // and "user." are all refused.
    if (first == std::string_view::npos || first == 0 || last + 1 >= key.size()) return false;
    std::string section = text::to_lower(key.substr(0, first));
    static constexpr std::string_view sections[] = {"user", "author", "committer", "color", "advice", "i18n",
                                                    "column", "init",  "log",       "status", "grep",   "blame"};
    // These sections are accepted whole, with any variable and any subsection. Outside them a key
    // has to be on the exact list below, without a subsection.
    if (std::find(std::begin(sections), std::end(sections), section) != std::end(sections)) return true;
    if (first != last) return false; // a subsection: remotes, drivers, url rewrites…
    // Both parts are lowered before the lookup, so the entries in `keys` have to be written in
    // lower case: "core.quotePath" is found as "core.quotepath".
    std::string name = section + "." + text::to_lower(key.substr(last + 1));
    static constexpr std::string_view keys[] = {
        "core.quotepath",   "core.autocrlf",  "core.safecrlf",      "core.eol",           "core.filemode",
        "core.ignorecase",  "core.precomposeunicode", "core.longpaths", "core.abbrev",    "core.whitespace",
        "core.commentchar", "safe.directory", "commit.gpgsign",     "tag.gpgsign",        "gc.auto",
        "maintenance.auto", "diff.noprefix",  "diff.renames",       "diff.algorithm",     "diff.mnemonicprefix",
        "diff.colormoved",  "diff.relative",  "merge.conflictstyle", "pull.rebase",       "pull.ff",
        "fetch.prune",      "rebase.autosquash", "rebase.autostash", "feature.manyfiles", "index.version"};
    return std::find(std::begin(keys), std::end(keys), name) != std::end(keys);
}

bool names_git_command_variable(std::string_view word) {
    static constexpr std::string_view names[] = {"GIT_CONFIG",        "GIT_EXEC_PATH",       "GIT_SSH",
                                                 "GIT_ASKPASS",       "SSH_ASKPASS",         "GIT_EDITOR",
                                                 "GIT_SEQUENCE_EDITOR", "EDITOR",            "VISUAL",
                                                 "GIT_EXTERNAL_DIFF", "GIT_PROXY_COMMAND",   "GIT_TEMPLATE_DIR"};
    for (std::string_view n : names) {
        if (!word.starts_with(n)) continue;
        std::string_view rest = word.substr(n.size());
        // A name also covers longer ones that continue with "_" or a capital, so "GIT_SSH" answers
        // for "GIT_SSH_COMMAND=x" and "GIT_CONFIG" for "GIT_CONFIG_COUNT". Other endings do not
        // match, and the loop goes on to the next name.
        if (rest.empty() || rest.front() == '=' || rest.front() == '_' || (rest.front() >= 'A' && rest.front() <= 'Z'))
            return true;
    }
    return false;
}

bool protected_destination(std::string_view refspec) {
    std::size_t colon = refspec.rfind(':');
    // In "HEAD:main" the destination is "main"; without a colon the whole text serves as the
    // destination.
    std::string_view dest = colon == std::string_view::npos ? refspec : refspec.substr(colon + 1);
    if (dest.find('*') != std::string_view::npos) return true;
    // git completes a partial name under refs/: "heads/main" is refs/heads/main.
    if (starts_with_ascii_ci(dest, "refs/")) dest.remove_prefix(5);
    // The two prefixes come off one after the other, so "refs/heads/Main", "heads/Main" and "Main"
    // all reach main_branch as "Main".
    if (starts_with_ascii_ci(dest, "heads/")) dest.remove_prefix(6);
    return main_branch(dest);
}

std::optional<GitRun> read_git(std::span<const std::string> tokens) {
    if (tokens.empty()) return std::nullopt;
    std::string program = program_name(tokens[0]);
    GitRun run;
    run.tokens.push_back("git");
    // tokens and origin are kept the same length throughout: each insertion or removal in one has
    // its twin in the other. For "git-push" reached by path, both "git" and "push" point at word
    // 0.
    run.origin.push_back(0);
    if (program.size() > 4 && program.starts_with("git-")) {
        // git's own commands, reached by path ("/usr/lib/git-core/git-push").
        run.tokens.push_back(program.substr(4));
        run.origin.push_back(0);
    } else if (program != "git") {
        return std::nullopt;
    }
    for (std::size_t i = 1; i < tokens.size(); ++i) {
        run.tokens.push_back(tokens[i]);
        run.origin.push_back(static_cast<std::ptrdiff_t>(i));
    }
    std::span<const std::string> args = std::span<const std::string>(run.tokens).subspan(1);
    // Counts the leading global words. `args` leaves out "git", so an index into it is one lower
    // than the same word's index in run.tokens; hence the 1 added for `sub`.
    std::size_t globals = args.size() - strip_git_globals(args).size();
    std::vector<Setting> settings = settings_of(args, globals);
    for (const Setting& s : settings) {
        if (!starts_with_ascii_ci(s.key, "alias.") && !harmless_git_key(s.key)) run.doubt = true;
    }
    for (std::size_t i = 0; i < globals; ++i)
        if (args[i].starts_with("--exec-path=")) run.doubt = true; // git's commands taken from elsewhere

    // Aliases, chains included; git's own push commands win over an alias of the same name.
    std::vector<std::string> seen;
    std::size_t sub = 1 + first_non_option(args, globals);
    for (;;) {
        if (sub >= run.tokens.size()) break;
        std::string name = text::to_lower(run.tokens[sub]);
        // Tested before the aliases are looked up, so that a command line defining "alias.push"
        // cannot hide a push.
        if (is_push_command(name)) break;
        auto alias = alias_named(settings, name);
        if (!alias) break;
        // An alias met a second time would expand without end, and 16 expansions are taken as the
        // limit. Where expansion stops early the real subcommand is unknown, so doubt is set.
        if (alias->unreadable || std::find(seen.begin(), seen.end(), name) != seen.end() || seen.size() >= 16) {
            run.doubt = true;
            break;
        }
        seen.push_back(name);
        run.tokens.erase(run.tokens.begin() + static_cast<std::ptrdiff_t>(sub));
        run.origin.erase(run.origin.begin() + static_cast<std::ptrdiff_t>(sub));
        run.tokens.insert(run.tokens.begin() + static_cast<std::ptrdiff_t>(sub), alias->words.begin(),
                          alias->words.end());
        // For "git -c 'alias.p=push -f' p main", word 3 is replaced by two words: tokens end in
        // "push", "-f", "main" and origin reads 0, 1, 2, -1, -1, 4.
        run.origin.insert(run.origin.begin() + static_cast<std::ptrdiff_t>(sub), alias->words.size(), -1);
        while (sub < run.tokens.size() && run.tokens[sub].starts_with("-")) ++sub;
    }
    if (sub < run.tokens.size()) {
        std::string name = text::to_lower(run.tokens[sub]);
        // Rewritten to "push" so that a caller has one name to test for. The subcommand's origin
        // entry stays as it was.
        if (name == "send-pack" || name == "http-push") run.tokens[sub] = "push";
        if (name == "config" &&
            config_changes_commands(std::span<const std::string>(run.tokens).subspan(sub + 1)))
            run.doubt = true;
    }
    return run;
}

std::optional<GitAlias> command_line_alias(std::span<const std::string> args) {
    std::size_t globals = args.size() - strip_git_globals(args).size();
    std::size_t sub = first_non_option(args, globals);
    if (sub >= args.size()) return std::nullopt;
    // Looks up one level only; following a chain of aliases is left to read_git.
    return alias_named(settings_of(args, globals), args[sub]);
}

std::optional<std::vector<std::string>> alias_expanded(std::span<const std::string> tokens) {
    if (tokens.empty()) return std::nullopt;
    std::span<const std::string> args = tokens.subspan(1);
    auto alias = command_line_alias(args);
    if (!alias || alias->unreadable) return std::nullopt;
    // Turns the suffix length into an index into `tokens`. For "git", "-c", "alias.p=push -f",
    // "p", "main", two words are left out of five, so sub is 3.
    std::size_t sub = tokens.size() - strip_git_globals(args).size();
    while (sub < tokens.size() && tokens[sub].starts_with("-")) ++sub;
    std::vector<std::string> out(tokens.begin(), tokens.begin() + static_cast<std::ptrdiff_t>(sub));
    out.insert(out.end(), alias->words.begin(), alias->words.end());
    // Skips the alias word itself. That word exists: command_line_alias returned an alias, so it
    // found a subcommand inside `args`.
    out.insert(out.end(), tokens.begin() + static_cast<std::ptrdiff_t>(sub) + 1, tokens.end());
    return out;
}

bool main_branch(std::string_view name) {
    // 11 is the length of "refs/heads/". The prefix is compared exactly; the branch name after it
    // is compared in any case.
    if (name.size() > 10 && name.starts_with("refs/heads/")) name.remove_prefix(11);
    std::string lower = text::to_lower(name);
    return lower == "main" || lower == "master" || lower == "production";
}

std::optional<std::string> workspace_branch(const std::filesystem::path& workspace) {
    struct stat st{};
    std::filesystem::path git = workspace / ".git";
    // lstat does not follow a link, so a ".git" that is a link gives no branch, and neither does a
    // ".git" that is a plain file, as linked worktrees have.
    if (::lstat(git.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    // O_NOFOLLOW refuses a HEAD that is a link, and O_NONBLOCK keeps open from waiting when HEAD
    // is a named pipe with no writer.
    common::UniqueFd fd(::open((git / "HEAD").c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    // Type and size are taken from the open descriptor, so they describe the same file the loop
    // below reads. 512 bytes is also the size of the buffer.
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 512) return std::nullopt;
    char buf[512];
    std::size_t len = 0;
    // read may return fewer bytes than asked, so it is repeated until end of file or a full
    // buffer. The bound holds even if the file grows after fstat.
    while (len < sizeof buf) {
        ssize_t n = ::read(fd.get(), buf + len, sizeof buf - len);
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        len += static_cast<std::size_t>(n);
    }
    std::string_view content(buf, len);
    if (!text::is_valid_utf8(content)) return std::nullopt;
    content = text::trim(content);
    constexpr std::string_view prefix = "ref: refs/heads/";
    // A detached HEAD holds a commit id instead of this prefix and gives no branch.
    if (!content.starts_with(prefix)) return std::nullopt;
    return std::string(content.substr(prefix.size()));
}

} // namespace dudove::permissions

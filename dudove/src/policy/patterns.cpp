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

struct Pattern {
    std::string_view tool;
    std::optional<std::string_view> argument;
};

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
    if (star == std::string_view::npos) return pattern.starts_with(prefix);
    std::string_view head = pattern.substr(0, star);
    // The star takes whatever of the prefix is left over; the rest of the pattern comes after.
    return prefix.size() <= head.size() ? head.starts_with(prefix) : prefix.starts_with(head);
}

using Matcher = bool (*)(std::string_view pattern, std::string_view text);

// A first word that every variant leaves as it is: ASCII, no capital, quote, escape, "$" or "/",
// and no white space before it.
bool plain_first_word(std::string_view s) {
    if (s.empty() || s[0] == ' ' || s[0] == '\t') return false;
    for (char c : s) {
        if (c == ' ' || c == '\t') return true;
        if (static_cast<unsigned char>(c) >= 0x80 || (c >= 'A' && c <= 'Z') ||
            std::string_view("'\"\\/$").find(c) != std::string_view::npos) {
            return false;
        }
    }
    return true;
}

bool sensitive_variant(std::string_view pattern, std::string_view argument, std::string_view candidate,
                       Matcher match = glob) {
    std::vector<std::string> args{std::string(argument)};
    if (!plain_first_word(argument)) {
        for (std::string v : {fold_program(argument), program_first(argument), lower_first_word(argument)}) {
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
        std::size_t found = text.find(piece);
        if (found == std::string_view::npos) return false;
        text.remove_prefix(found + piece.size());
        pattern.remove_prefix(next + 1);
    }
    return text.ends_with(pattern);
}

bool any_match(std::span<const std::string> patterns, std::string_view tool, std::span<const std::string> candidates,
               bool plain) {
    if (patterns.empty() || candidates.empty()) return false;
    for (const std::string& p : patterns) {
        Pattern pattern = parse_pattern(p);
        for (const std::string& candidate : candidates) {
            if (!pattern.argument) {
                if (glob(p, tool)) return true;
                continue;
            }
            if (glob(pattern.tool, tool) && glob(*pattern.argument, candidate)) return true;
            if (!plain && tool == "Bash" && glob(pattern.tool, "Bash") &&
                sensitive_variant(p, *pattern.argument, candidate)) {
                return true;
            }
        }
    }
    return false;
}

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
    std::string_view s = read;
    while (s.starts_with('\\')) s.remove_prefix(1);
    while (!s.empty() && (s.front() == '\'' || s.front() == '"')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == '\'' || s.back() == '"')) s.remove_suffix(1);
    std::size_t slash = s.rfind('/');
    if (slash != std::string_view::npos) s.remove_prefix(slash + 1);
    return text::to_lower(s);
}

std::string fold_program(std::string_view s) {
    auto [word, rest] = first_word(s);
    std::size_t wild = word.find_first_of("*?[");
    if (wild == std::string_view::npos) wild = word.size();
    std::string out = program_name(word.substr(0, wild));
    out.append(word.substr(wild));
    out.append(rest);
    return out;
}

std::string lower_first_word(std::string_view s) {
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
        if (git != n.folded) n.git = std::move(git);
    }
    return n;
}

std::span<const std::string> strip_git_globals(std::span<const std::string> args) {
    std::size_t i = 0;
    while (i < args.size()) {
        std::string_view a = args[i];
        if (is_one_of(a, {"-C", "-c", "--git-dir", "--work-tree", "--namespace", "--exec-path", "--config-env",
                          "--attr-source"})) {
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
    return args.subspan(std::min(i, args.size()));
}

bool is_git_push(const Normalized& norm) {
    if (norm.program != "git") return false;
    const std::string& form = norm.git ? *norm.git : norm.folded;
    return form.size() >= 8 && form.starts_with("git push");
}

std::optional<GitAlias> command_line_alias(std::span<const std::string> args) {
    std::size_t globals = args.size() - strip_git_globals(args).size();
    std::size_t sub = globals;
    while (sub < args.size() && args[sub].starts_with("-")) ++sub;
    if (sub >= args.size()) return std::nullopt;
    const std::string subcommand = text::to_lower(args[sub]);
    std::optional<GitAlias> alias;
    for (std::size_t i = 0; i < globals; ++i) {
        std::string_view setting;
        bool from_env = false; // --config-env: the value is in an environment variable
        if (args[i] == "-c" || args[i] == "--config-env") {
            if (i + 1 >= globals) continue;
            from_env = args[i] == "--config-env";
            setting = args[i + 1];
        } else if (args[i].starts_with("--config-env=")) {
            from_env = true;
            setting = std::string_view(args[i]).substr(13);
        } else {
            continue;
        }
        if (!setting.starts_with("alias.")) continue;
        std::size_t eq = setting.find('=');
        std::string_view name = setting.substr(6, eq == std::string_view::npos ? std::string_view::npos : eq - 6);
        if (text::to_lower(name) != subcommand) continue;
        GitAlias a; // a later definition replaces an earlier one, as in git
        std::string_view value = eq == std::string_view::npos ? std::string_view{} : setting.substr(eq + 1);
        a.unreadable = from_env || eq == std::string_view::npos || value.starts_with("!");
        while (!a.unreadable && !value.empty()) {
            std::size_t end = value.find(' ');
            if (end != 0) a.words.emplace_back(value.substr(0, end));
            if (end == std::string_view::npos) break;
            value.remove_prefix(end + 1);
        }
        alias = std::move(a);
    }
    return alias;
}

std::optional<std::vector<std::string>> alias_expanded(std::span<const std::string> tokens) {
    if (tokens.empty()) return std::nullopt;
    std::span<const std::string> args = tokens.subspan(1);
    auto alias = command_line_alias(args);
    if (!alias || alias->unreadable) return std::nullopt;
    std::size_t sub = tokens.size() - strip_git_globals(args).size();
    while (sub < tokens.size() && tokens[sub].starts_with("-")) ++sub;
    std::vector<std::string> out(tokens.begin(), tokens.begin() + static_cast<std::ptrdiff_t>(sub));
    out.insert(out.end(), alias->words.begin(), alias->words.end());
    out.insert(out.end(), tokens.begin() + static_cast<std::ptrdiff_t>(sub) + 1, tokens.end());
    return out;
}

bool main_branch(std::string_view name) {
    if (name.size() > 10 && name.starts_with("refs/heads/")) name.remove_prefix(11);
    std::string lower = text::to_lower(name);
    return lower == "main" || lower == "master" || lower == "production";
}

std::optional<std::string> workspace_branch(const std::filesystem::path& workspace) {
    struct stat st{};
    std::filesystem::path git = workspace / ".git";
    if (::lstat(git.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    common::UniqueFd fd(::open((git / "HEAD").c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 512) return std::nullopt;
    char buf[512];
    std::size_t len = 0;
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
    if (!content.starts_with(prefix)) return std::nullopt;
    return std::string(content.substr(prefix.size()));
}

} // namespace dudove::permissions

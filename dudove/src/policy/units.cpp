#include "policy/units.hpp"

#include <algorithm>
#include <array>

#include "policy/bash_scan.hpp"
#include "common/text.hpp"
#include "policy/protected.hpp"

namespace dudove::permissions {
namespace {

namespace text = common::text;

// find sub-commands that hold a find of their own nest; past this depth they are not expanded
// (the scanner that runs beside this splitter reports such a line as unread).
constexpr int max_find_depth = 16;

constexpr std::array<std::string_view, 5> hard_words{".claude", ".mcp.json", ".kestrune-agents", "dudove.json",
                                                     "secrets.json"};
constexpr std::array<std::string_view, 14> hard_programs{".",    "sh",    "zsh",    "ksh",   "csh",
                                                         "bash", "dash",  "fish",   "tcsh",  "eval",
                                                         "doas", "xargs", "source", "busybox"};

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_name_char(char c) { return is_ascii_alpha(c) || (c >= '0' && c <= '9') || c == '_'; }
// Characters that continue a file name without any quoting.
bool is_file_char(char c) { return is_name_char(c) || c == '.' || c == '-'; }

// Whether `word` occurs in `text` as a name of its own: a name that goes on with more plain name
// characters on either side is another file (".claude-templates", ".mcp.json.example",
// "my-secrets.json"). Letters before it that follow a "$" are a parameter, possibly empty.
bool names(std::string_view text, std::string_view word) {
    for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
        std::size_t end = at + word.size();
        if (end < text.size() && is_file_char(text[end])) continue;
        if (at == 0 || !is_file_char(text[at - 1])) return true;
        std::size_t j = at;
        while (j > 0 && is_name_char(text[j - 1])) --j;
        if (j < at && j > 0 && text[j - 1] == '$') return true;
    }
    return false;
}

bool ends_token(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || std::string_view(";|&()<>'\"`").find(c) != std::string_view::npos;
}

// The text with the agent's own workspace, named by its absolute path, set apart: it is no
// protected folder, although it lies in the daemon home. A path that climbs out of it ("/..")
// keeps its full text.
std::string without_own_workspace(std::string_view text, std::string_view workspace) {
    while (workspace.size() > 1 && workspace.ends_with('/')) workspace.remove_suffix(1);
    if (workspace.size() <= 1) return std::string(text);
    std::string out;
    std::size_t from = 0;
    for (std::size_t at = text.find(workspace); at != std::string_view::npos; at = text.find(workspace, at + 1)) {
        std::size_t end = at + workspace.size();
        if (end < text.size() && is_file_char(text[end])) continue;
        if (at > 0 && (is_file_char(text[at - 1]) || text[at - 1] == '/')) continue;
        std::size_t stop = end;
        while (stop < text.size() && !ends_token(text[stop])) ++stop;
        std::string_view rest = text.substr(end, stop - end);
        bool climbs = false;
        for (std::size_t d = rest.find("/.."); d != std::string_view::npos; d = rest.find("/..", d + 1))
            if (d + 3 == rest.size() || rest[d + 3] == '/') climbs = true;
        if (climbs || at < from) continue;
        out.append(text.substr(from, at - from));
        out += '\x01';
        from = end;
    }
    out.append(text.substr(from));
    return out;
}

// "source" and "." of a plain relative path inside the workspace run a file of the workspace,
// like "./file" does.
bool sources_workspace_file(std::string_view raw) {
    std::vector<std::string_view> words;
    for (std::size_t start = 0; start <= raw.size() && words.size() < 3;) {
        std::size_t end = raw.find(' ', start);
        if (end == std::string_view::npos) end = raw.size();
        if (end > start) words.push_back(raw.substr(start, end - start));
        start = end + 1;
    }
    if (words.size() < 2) return false;
    std::string_view file = words[1] == "--" ? (words.size() > 2 ? words[2] : std::string_view{}) : words[1];
    if (file.empty() || file.starts_with('/') || file.starts_with('-')) return false;
    for (char c : file)
        if (!is_file_char(c) && c != '/' && c != '+' && c != '@' && c != '%' && c != ',' && c != ':') return false;
    std::size_t start = 0;
    while (start <= file.size()) {
        std::size_t end = file.find('/', start);
        if (end == std::string_view::npos) end = file.size();
        if (file.substr(start, end - start) == "..") return false;
        start = end + 1;
    }
    return true;
}

bool is_assignment(std::string_view t) {
    std::size_t eq = t.find('=');
    if (eq == std::string_view::npos || eq == 0) return false;
    if (!is_ascii_alpha(t[0]) && t[0] != '_') return false;
    return std::all_of(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(eq), is_name_char);
}

bool is_separator(std::string_view s, std::size_t i) {
    switch (s[i]) {
    case '\n': case '\r': case '(': case ')': case ';': case '`': case '{': case '|': case '}':
        return true;
    case '&':
        return !((i > 0 && (s[i - 1] == '<' || s[i - 1] == '>')) ||
                 (i + 1 < s.size() && (s[i + 1] == '<' || s[i + 1] == '>')));
    default:
        return false;
    }
}

std::vector<std::string> split_white(std::string_view s) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    std::size_t start = std::string_view::npos;
    while (pos < s.size()) {
        std::size_t at = pos;
        bool white = text::is_white_space(text::next_scalar(s, pos));
        if (white && start != std::string_view::npos) {
            out.emplace_back(s.substr(start, at - start));
            start = std::string_view::npos;
        } else if (!white && start == std::string_view::npos) {
            start = at;
        }
    }
    if (start != std::string_view::npos) out.emplace_back(s.substr(start));
    return out;
}

void expand(std::string_view segment, std::vector<Unit>& out, int depth);

// Skips what only prefixes the command (assignments, keywords, wrappers and their options).
// Answers the index of the command word; an `env -S` line is handed back through `split`.
std::size_t command_start(const std::vector<std::string>& tokens, std::optional<std::string>& split) {
    std::size_t i = 0;
    while (i < tokens.size()) {
        const std::string& t = tokens[i];
        std::string p = program_name(t);
        if (is_assignment(t) || t == "!" || t == "-") {
            ++i;
            continue;
        }
        if (p == "if" || p == "do" || p == "then" || p == "else" || p == "elif" || p == "while" || p == "until" ||
            p == "coproc" || p == "noglob" || p == "nocorrect") {
            ++i;
            continue;
        }
        if (p == "repeat") {
            i += 2;
            continue;
        }
        const bash_scan::OptionTable* wrapper = bash_scan::wrapper_options(p);
        if (!wrapper) return i;
        bash_scan::Options opts = bash_scan::parse_options(tokens, i + 1, *wrapper);
        if (p == "env") {
            for (const bash_scan::ParsedOption& o : opts.found) {
                if (o.name != "-S" && o.name != "--split-string") continue;
                // The split string is a command line of its own, the remaining words after it.
                std::vector<std::string> line{o.value.value_or("")};
                line.insert(line.end(), tokens.begin() + static_cast<std::ptrdiff_t>(std::min(opts.next, tokens.size())),
                            tokens.end());
                split = common::text::join(line, " ");
                return tokens.size();
            }
        }
        std::size_t j = opts.next;
        if ((p == "timeout" || p == "gtimeout") && j < tokens.size()) ++j; // the duration
        i = j;
    }
    return i;
}

void expand(std::string_view segment, std::vector<Unit>& out, int depth) {
    std::vector<std::string> tokens = split_white(segment);
    std::optional<std::string> split;
    std::size_t i = command_start(tokens, split);
    std::span<const std::string> command = std::span<const std::string>(tokens).subspan(std::min(i, tokens.size()));
    out.push_back(Unit{std::string(segment), normalize_tokens(command)});
    if (split && depth < max_find_depth) {
        expand(*split, out, depth + 1);
        return;
    }
    if (out.back().norm.program != "find" || depth >= max_find_depth) return;
    for (const std::string& sub : find_subcommands(tokens)) expand(sub, out, depth + 1);
}

} // namespace

bool Unit::is_hard(std::span<const std::string> extra_words, std::string_view own_workspace) const {
    std::string lower = text::to_lower(text);
    if (!own_workspace.empty()) lower = without_own_workspace(lower, text::to_lower(own_workspace));
    for (std::string_view w : hard_words)
        if (names(lower, w)) return true;
    for (const std::string& w : extra_words)
        if (names(lower, w)) return true;
    if ((norm.program == "source" || norm.program == ".") && sources_workspace_file(norm.raw)) return false;
    return std::find(hard_programs.begin(), hard_programs.end(), norm.program) != hard_programs.end();
}

std::optional<std::vector<std::string>> open_forms(const bash_scan::Unit& unit) {
    std::vector<std::string> tokens;
    bool open = false;
    // Words the shell expands are read as written ("echo $PATH" is echo and "$PATH"): only where
    // what runs is not known yet, a command word or git before its subcommand, is the rest open.
    const bool git = !unit.words.empty() && program_name(unit.words.front().text) == "git";
    for (const bash_scan::Word& w : unit.words) {
        if (w.expands && !git && !tokens.empty()) break;
        if (w.expands) {
            tokens.push_back(w.text.substr(0, std::min(w.expands_at.value_or(0), w.text.size())));
            open = true;
            break;
        }
        tokens.push_back(w.text);
    }
    if (!open && unit.xargs) {
        tokens.emplace_back(); // the arguments xargs adds
        open = true;
    }
    if (!open) return std::nullopt;
    Normalized norm = normalize_tokens(tokens);
    std::vector<std::string> forms = norm.sensitive_forms();
    if (norm.program == "git") {
        // Before its subcommand, an unknown word may be any option of git ("-$c" as "-c x"): the
        // subcommand itself is unknown.
        std::span<const std::string> known = std::span<const std::string>(tokens).subspan(1, tokens.size() - 2);
        std::span<const std::string> rest = strip_git_globals(known);
        if (std::all_of(rest.begin(), rest.end(), [](const std::string& t) { return t.starts_with("-"); }))
            forms.emplace_back("git ");
    }
    return forms;
}

std::vector<std::string> segments(std::string_view line) {
    // Only a backslash right before a line feed continues the line: before a carriage return it
    // quotes that character, as bash reads it.
    std::string_view joined = line;
    std::string clean;
    clean.reserve(joined.size());
    for (std::size_t i = 0; i < joined.size(); ++i) {
        if (joined[i] == '\\' && i + 1 < joined.size() && joined[i + 1] == '\n') {
            clean += ' ';
            ++i;
        } else {
            clean += joined[i];
        }
    }
    std::vector<std::string> out;
    std::string_view s = clean;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= s.size(); ++i) {
        if (i < s.size() && !is_separator(s, i)) continue;
        std::string_view piece = text::trim(s.substr(start, i - start));
        if (!piece.empty()) out.emplace_back(piece);
        start = i + 1;
    }
    return out;
}

void expand_into(std::string_view segment, std::vector<Unit>& out) { expand(segment, out, 0); }

std::vector<std::string> find_subcommands(std::span<const std::string> tokens) {
    std::vector<std::string> subs;
    std::optional<std::vector<std::string>> open;
    auto finish = [&] {
        if (open && !open->empty()) subs.push_back(common::text::join(*open, " ") + " {}");
        open.reset();
    };
    for (const std::string& t : tokens) {
        if (t == "-exec" || t == "-execdir" || t == "-ok" || t == "-okdir") {
            finish();
            open.emplace();
        } else if (t == "-delete") {
            subs.push_back("rm {}");
        } else if (open) {
            open->push_back(t);
        }
    }
    finish();
    return subs;
}

std::vector<Unit> bash_units(std::string_view command) {
    std::vector<Unit> out;
    for (const std::string& segment : segments(command)) expand_into(segment, out);
    return out;
}

std::vector<std::string> extra_hard_words(const std::filesystem::path& workspace) {
    auto layout = dudove_layout(workspace);
    if (!layout) return {};
    return {text::to_lower(text::utf8_lossy(layout->daemon_home.string()))};
}

bool is_git_push(const Unit& unit) { return is_git_push(unit.norm); }

std::optional<Unit> bash_trigger(std::string_view command, const std::filesystem::path& workspace,
                                 std::span<const std::string> sensitive_patterns) {
    std::vector<std::string> extra = extra_hard_words(workspace);
    for (Unit& unit : bash_units(command)) {
        if (unit.is_hard(extra) || is_git_push(unit) ||
            any_match(sensitive_patterns, "Bash", unit.norm.sensitive_forms(), false)) {
            return std::move(unit);
        }
    }
    return std::nullopt;
}

} // namespace dudove::permissions

#include "policy/classify.hpp"

#include <fnmatch.h>

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "policy/bash_scan.hpp"
#include "common/log.hpp"
#include "common/redact.hpp"
#include "common/text.hpp"
#include "policy/cards.hpp"
#include "policy/patterns.hpp"
#include "policy/shell_paths.hpp"
#include "policy/units.hpp"
#include "base/checks.hpp"
#include "base/host.hpp"

namespace dudove::permissions {
namespace {

namespace fs = std::filesystem;
namespace text = common::text;
namespace log = common::log;
using Json = nlohmann::json;

bool is_file_tool(std::string_view tool) {
    return tool == "Write" || tool == "Edit" || tool == "MultiEdit" || tool == "NotebookEdit";
}

bool is_browser_act(std::string_view short_name) {
    static constexpr std::array<std::string_view, 6> acts{"browser_key",    "browser_fill",   "browser_type",
                                                          "browser_click",  "browser_upload", "browser_click_text"};
    return std::find(acts.begin(), acts.end(), short_name) != acts.end();
}

std::string path_text(const fs::path& p) { return text::utf8_lossy(p.string()); }

std::vector<std::string> texts_of(std::span<const bash_scan::Word> words) {
    std::vector<std::string> out;
    out.reserve(words.size());
    for (const auto& w : words) out.push_back(w.text);
    return out;
}

std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) {
        if (!out.empty()) out += ' ';
        out += w;
    }
    return out;
}

// The scanner's reading of a command, as a unit the hard rules and patterns judge: the words
// with their quoting removed.
Unit unit_of(const bash_scan::Unit& u) {
    std::vector<std::string> words = texts_of(u.words);
    return Unit{joined(words), normalize_tokens(words)};
}

std::vector<std::string_view> pieces_of(std::string_view t) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start <= t.size()) {
        std::size_t end = t.find('/', start);
        if (end == std::string_view::npos) end = t.size();
        out.push_back(t.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

bool has_wildcard(std::string_view piece) { return piece.find_first_of("*?[") != std::string_view::npos; }

bool fnmatches(std::string_view pattern, std::string_view name) {
    return ::fnmatch(std::string(pattern).c_str(), std::string(name).c_str(), FNM_PERIOD | FNM_CASEFOLD) == 0;
}

// A wildcard piece the shell would match against a hard name ("~/.cl?ude", "secret?.json").
// Dotted names need an explicit leading dot; the others a piece that does not begin with "*", so
// that "*.json" or "*" alone stay ordinary.
bool piece_names_hard_word(std::string_view piece) {
    static constexpr std::array<std::string_view, 5> names{".claude", ".mcp.json", ".kestrune-agents", "dudove.json",
                                                           "secrets.json"};
    if (!has_wildcard(piece)) return false;
    for (std::string_view n : names) {
        if (!n.starts_with('.') && piece.starts_with('*')) continue;
        if (fnmatches(piece, n)) return true;
    }
    return false;
}

// Whether the leading pieces of an absolute path pattern match the daemon home's components.
bool pattern_reaches(std::string_view pattern, std::string_view home) {
    if (!pattern.starts_with('/') || !has_wildcard(pattern)) return false;
    std::vector<std::string_view> want = pieces_of(home), have = pieces_of(pattern);
    if (have.size() < want.size()) return false;
    for (std::size_t i = 0; i < want.size(); ++i)
        if (!fnmatches(have[i], want[i])) return false;
    return true;
}

// Brace spellings one line may make the classifier read, and their bytes together; past either
// the line is a doubt.
struct SpellingBudget {
    std::size_t spellings = 8192;
    std::size_t bytes = 1 << 20;
};

// A word the shell expands (wildcards, braces) may still spell a hard word: judged on what it can
// expand to. `budget` counts down what the line may still produce.
bool glob_names_hard_word(const bash_scan::Word& w, std::span<const std::string> extra, std::string_view workspace,
                          SpellingBudget& budget) {
    if (!w.glob) return false;
    std::vector<std::string> spellings;
    if (w.text.find('{') != std::string::npos) {
        // Too many to read: a doubt.
        if (!expand_braces(w.text, spellings, BraceLimits{std::min<std::size_t>(1024, budget.spellings), budget.bytes}))
            return true;
    } else {
        spellings.push_back(w.text);
    }
    std::size_t bytes = 0;
    for (const std::string& spelling : spellings) bytes += spelling.size();
    if (spellings.size() > budget.spellings || bytes > budget.bytes) return true;
    budget.spellings -= spellings.size();
    budget.bytes -= bytes;
    for (const std::string& spelling : spellings) {
        std::string lower = text::to_lower(spelling);
        Unit literal{lower, {}};
        if (literal.is_hard(extra, workspace)) return true;
        for (std::string_view piece : pieces_of(lower))
            if (piece_names_hard_word(piece)) return true;
        for (const std::string& home : extra)
            if (pattern_reaches(lower, home)) return true;
    }
    return false;
}

std::vector<std::string> split_words(std::string_view s) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= s.size(); ++i) {
        if (i < s.size() && s[i] != ' ') continue;
        if (i > start) out.emplace_back(s.substr(start, i - start));
        start = i + 1;
    }
    return out;
}

struct Segment {
    std::string text;
    std::vector<std::string> candidates;
};

// What the strict classifier reads of a shell line. Hard units and an unreadable line are
// decided here; the segments go on to the patterns.
struct ShellReading {
    bool sensitive = false;
    std::vector<Segment> segments;       // one per unit of the coarse cut
    std::vector<Segment> shell_segments; // one per command the shell itself would run
    // Forms of the known beginnings of commands whose rest is only known when the line runs.
    std::vector<std::string> open_forms;
};

// Pieces of the coarse cut one line may hold (quoted separators cut too); past it the line is a
// doubt, as a line the scanner cannot read whole.
constexpr std::size_t max_cut_units = 4096;

// The line with what the shell skips as comments blanked out.
std::string without_comments(std::string_view command, const bash_scan::Scan& scan) {
    std::string out(command);
    for (auto [from, to] : scan.comments)
        for (std::size_t i = from; i < to && i < out.size(); ++i) out[i] = ' ';
    return out;
}

ShellReading read_shell(std::string_view command, const fs::path& workspace, const PathContext& ctx) {
    ShellReading r;
    std::vector<std::string> extra = extra_hard_words(workspace);
    const std::string own = path_text(workspace);
    auto hard_rule = [&](std::string_view segment) {
        log::info("segment Bash sensible (règle dure)", {{"segment", common::redact::redact(segment)}});
        r.sensitive = true;
        return r;
    };
    // The coarse cut ignores quoting; the scanner reads the line as the shell does, so a command
    // spelled with quotes, escapes or wrappers is judged like the program it runs.
    bash_scan::Scan scan = bash_scan::scan(command);
    // Comments run nothing: once the scanner has read the whole line, they are left out of the cut.
    std::vector<std::string> pieces = segments(scan.complete ? without_comments(command, scan) : std::string(command));
    std::vector<Unit> units;
    for (const std::string& piece : pieces) {
        if (units.size() > max_cut_units) break;
        expand_into(piece, units);
    }
    if (units.size() > max_cut_units) {
        log::info("ligne Bash lue en partie seulement (imbrication, longueur ou guillemet)",
                  {{"tool", "Bash"}, {"len", command.size()}});
        r.sensitive = true;
        return r;
    }
    for (const Unit& u : units) {
        // xargs runs the command after it, which the scanner lists and judges in its place.
        bool looked_through = scan.complete && u.norm.program == "xargs";
        Unit judged = looked_through ? Unit{u.text, {}} : u;
        if (!judged.is_hard(extra, own)) continue;
        log::info("segment Bash sensible (règle dure)", {{"segment", common::redact::redact(u.text)}});
        r.sensitive = true;
        return r;
    }
    if (!scan.complete) {
        log::info("ligne Bash lue en partie seulement (imbrication, longueur ou guillemet)",
                  {{"tool", "Bash"}, {"len", command.size()}});
        r.sensitive = true;
        return r;
    }
    // A shell, eval or xargs the scanner looked through still runs: "bash<<<x" is bash.
    for (const std::string& name : scan.looked_through) {
        if (name == "xargs") continue;
        Unit u{name, normalize_tokens(std::vector<std::string>{name})};
        if (!u.is_hard(extra)) continue;
        log::info("segment Bash sensible (règle dure)", {{"segment", common::redact::redact(command)}});
        r.sensitive = true;
        return r;
    }
    SpellingBudget budget;
    // Every word the shell reads, redirection targets included, spelled as the shell spells it.
    for (const bash_scan::Word& w : scan.words) {
        Unit literal{text::to_lower(w.text), {}};
        if (literal.is_hard(extra, own) || glob_names_hard_word(w, extra, own, budget)) return hard_rule(w.text);
    }
    // The daemon's own files (its state, the other agents, this agent's control files) reached
    // by a relative path, a glob or a spliced name, and paths only the running process resolves.
    if (auto reached = daemon_file_reached(scan, ctx)) return hard_rule(*reached);
    // With no sandbox to mask them, the owner's secrets are the owner's to hand out.
    if (auto reached = owner_file_reached(scan, ctx, true)) return hard_rule(reached->what);
    bool git_line = false;
    for (const bash_scan::Unit& su : scan.units) {
        Unit u = unit_of(su);
        if (u.is_hard(extra, own)) {
            log::info("segment Bash sensible (règle dure)", {{"segment", common::redact::redact(u.text)}});
            r.sensitive = true;
            return r;
        }
        Segment segment{u.norm.folded, u.norm.sensitive_forms()};
        // git is judged as what it runs: aliases expanded, "git-push" as "git push"; a command
        // or configuration handed to it is not read here.
        std::vector<std::string> words = texts_of(su.words);
        if (auto run = read_git(words)) {
            git_line = true;
            if (run->doubt) return hard_rule(u.text);
            if (run->tokens != words) {
                for (std::string& form : normalize_tokens(run->tokens).sensitive_forms())
                    segment.candidates.push_back(std::move(form));
            }
        }
        r.shell_segments.push_back(std::move(segment));
        if (auto open = open_forms(su)) r.open_forms.insert(r.open_forms.end(), open->begin(), open->end());
    }
    if (git_line) {
        for (const bash_scan::Word& w : scan.words)
            if (names_git_command_variable(w.text)) return hard_rule(w.text);
    }
    for (const Unit& u : units) {
        Segment segment{u.norm.folded, u.norm.sensitive_forms()};
        if (auto run = read_git(split_words(u.norm.raw)); run && !run->doubt) {
            for (std::string& form : normalize_tokens(run->tokens).sensitive_forms())
                segment.candidates.push_back(std::move(form));
        }
        r.segments.push_back(std::move(segment));
    }
    if (r.segments.empty()) r.segments.push_back(Segment{"", {""}});
    return r;
}

std::vector<std::string> without(std::span<const std::string> list, std::string_view entry) {
    std::vector<std::string> out;
    for (const auto& p : list)
        if (p != entry) out.push_back(p);
    return out;
}

} // namespace

std::string_view class_name(Class c) { return c == Class::Free ? "Free" : "Sensitive"; }

Class classify_with(const Guard& guard, std::string_view tool_in, const Json& input, const fs::path& workspace,
                    std::span<const std::string> free_patterns, std::span<const std::string> sensitive_patterns) {
    const std::string tool(tool_in == "Monitor" ? std::string_view("Bash") : tool_in);
    std::vector<std::string> trimmed;
    std::span<const std::string> sensitive = sensitive_patterns;
    if (tool.size() > 20 && tool.starts_with(own_tool_prefix)) {
        std::string_view short_name = std::string_view(tool).substr(own_tool_prefix.size());
        if (short_name == "team_send" || short_name == "lead_send" || short_name == "peer_send" ||
            short_name == "chief_send") {
            trimmed = without(sensitive_patterns, "mcp__*send*");
            sensitive = trimmed;
        } else if (short_name == "memory_remove") {
            trimmed = without(sensitive_patterns, "mcp__*remove*");
            sensitive = trimmed;
        } else if (is_browser_act(short_name)) {
            return classify_browser(tool, digest(tool, input), free_patterns);
        }
    }

    const std::string digest_text = digest(tool, input);
    PathContext ctx = PathContext::prepare(guard, workspace);
    if (read_targets_hit(ctx, tool, input)) return Class::Sensitive;
    if (is_file_tool(tool) && write_target_hit(ctx, tool, digest_text)) return Class::Sensitive;

    std::vector<Segment> segments;
    std::vector<Segment> shell_segments;
    std::vector<std::string> open_forms;
    if (tool == "Bash") {
        ShellReading reading = read_shell(digest_text, workspace, ctx);
        if (reading.sensitive) return Class::Sensitive;
        segments = std::move(reading.segments);
        shell_segments = std::move(reading.shell_segments);
        open_forms = std::move(reading.open_forms);
    } else {
        Segment s{digest_text, {digest_text}};
        if (is_file_tool(tool)) {
            if (auto p = input_path(digest_text, workspace, ctx.home)) {
                s.candidates.push_back(path_text(normalize(*p)));
                if (auto real = resolve_real(*p)) s.candidates.push_back(path_text(*real));
            }
        }
        segments.push_back(std::move(s));
    }

    const std::string command = tool == "Bash" ? common::redact::redact(digest_text) : std::string{};
    auto is_free = [&](const Segment& s) {
        std::string t[] = {s.text};
        return any_match(free_patterns, tool, t, true);
    };
    if (!free_patterns.empty() && std::all_of(segments.begin(), segments.end(), is_free) &&
        std::all_of(shell_segments.begin(), shell_segments.end(), is_free)) {
        log::debug("libre (exception)", {{"tool", tool}, {"command", command}});
        return Class::Free;
    }
    auto is_sensitive = [&](const Segment& s) { return any_match(sensitive, tool, s.candidates, false); };
    if (std::any_of(segments.begin(), segments.end(), is_sensitive) ||
        std::any_of(shell_segments.begin(), shell_segments.end(), is_sensitive) ||
        any_match_open(sensitive, tool, open_forms)) {
        log::info("demande sensible (motif)", {{"tool", tool}, {"command", command}});
        return Class::Sensitive;
    }
    log::debug("libre", {{"tool", tool}, {"command", command}});
    return Class::Free;
}

bool known_tool(std::string_view tool) {
    static constexpr std::array<std::string_view, 17> tools{
        "Bash",  "Read",    "Edit",     "Glob",     "Grep",      "Task",      "LS",           "Write",       "Agent",
        "Skill", "Monitor", "WebFetch", "MultiEdit", "WebSearch", "TodoWrite", "NotebookEdit", "NotebookRead"};
    if (std::find(tools.begin(), tools.end(), tool) != tools.end()) return true;
    return tool.size() > 5 && tool.starts_with("mcp__");
}

std::optional<std::string> network_host(std::string_view tool, const Json& input) {
    if (tool != "SandboxNetworkAccess" || !input.is_object()) return std::nullopt;
    auto it = input.find("host");
    if (it == input.end() || !it->is_string()) return std::nullopt;
    std::string raw = it->get<std::string>();
    std::string_view h = text::trim(raw);
    while (h.ends_with('.')) h.remove_suffix(1);
    std::string host(h);
    for (char& c : host)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (host.find('*') != std::string::npos || base::host::is_local_or_private_host(host) ||
        !base::host::validate_host(host)) {
        return std::nullopt;
    }
    return host;
}

Class classify_browser(std::string_view tool, std::string_view key, std::span<const std::string> free_patterns) {
    if (key.empty()) return Class::Sensitive;
    std::string_view short_name = tool;
    if (short_name.starts_with(own_tool_prefix)) short_name.remove_prefix(own_tool_prefix.size());
    Json parsed = Json::parse(key, nullptr, false);
    bool shaped = parsed.is_array() && parsed.size() == 6 &&
                  std::all_of(parsed.begin(), parsed.end(), [](const Json& e) { return e.is_string(); }) &&
                  parsed[0] == "browser-v2" && parsed[1] == short_name;
    if (!shaped) {
        log::warn("navigateur: forme de règle inattendue — action demandée", {{"tool", tool}});
        return Class::Sensitive;
    }
    std::string rule = std::string(tool) + "(" + std::string(key) + ")";
    if (std::find(free_patterns.begin(), free_patterns.end(), rule) == free_patterns.end()) return Class::Sensitive;
    log::debug("navigateur: action couverte par une règle « Toujours »", {{"tool", tool}});
    return Class::Free;
}

} // namespace dudove::permissions

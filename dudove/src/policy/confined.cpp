// Shell commands under the sandbox. The sandbox already keeps writes inside the workspace, so only
// what it cannot stop asks the owner: the agent's own sensitive patterns, recursive deletions that
// reach outside the workspace or wipe it, and pushes that force, delete, mirror or land on a main
// branch. The line is read with the shell-line scanner; a line it cannot read whole is never free.
#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "policy/bash_scan.hpp"
#include "common/log.hpp"
#include "common/redact.hpp"
#include "common/text.hpp"
#include "policy/cards.hpp"
#include "policy/classify.hpp"
#include "policy/patterns.hpp"
#include "policy/shell_paths.hpp"
#include "policy/units.hpp"

namespace dudove::permissions {
namespace {

namespace fs = std::filesystem;
namespace log = common::log;
using bash_scan::Word;
using Json = nlohmann::json;

constexpr std::string_view reason_pattern = "motif sensible";
constexpr std::string_view reason_rm = "rm récursif hors workspace ou du workspace entier";
constexpr std::string_view reason_push = "git push forcé, en masse ou vers une branche principale";
constexpr std::string_view reason_git = "git lancé avec une commande ou une configuration non lue";
constexpr std::string_view reason_unread = "ligne lue en partie seulement (imbrication, longueur ou guillemet)";

std::vector<std::string> word_texts(std::span<const Word> words) {
    std::vector<std::string> out;
    out.reserve(words.size());
    for (const auto& w : words) out.push_back(w.text);
    return out;
}

// ---- Recursive deletions ----------------------------------------------------------------------

bool is_recursive_option(std::string_view a) {
    if (a.starts_with("--")) {
        // GNU rm takes any unambiguous prefix of --recursive ("--rec").
        return a.size() >= 3 && std::string_view("--recursive").starts_with(a);
    }
    return a.starts_with("-") && a.find_first_of("rR") != std::string_view::npos;
}

// A name made only of wildcards and dots ("*", ".*", "*.*", "?*", "[a-z]*") takes everything
// in its folder.
bool takes_everything(std::string_view name) {
    bool star = false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c == '*') {
            star = true;
        } else if (c == '[') {
            std::size_t close = name.find(']', i + 2);
            if (close == std::string_view::npos) return false;
            i = close;
        } else if (c != '?' && c != '.') {
            return false;
        }
    }
    return star;
}

// A symbolic link the line makes: a path through it leads where it points, which the file system
// cannot tell before the line runs ("ln -s .. up && rm -rf up/").
struct Link {
    fs::path at;
    std::optional<fs::path> to; // none when the target is only known when the line runs
};

struct Links {
    std::vector<Link> made;
    bool unknown = false; // a link made where the line cannot tell
};

std::string base_name_of(std::string_view t) {
    while (t.size() > 1 && t.ends_with('/')) t.remove_suffix(1);
    std::size_t slash = t.rfind('/');
    return std::string(slash == std::string_view::npos ? t : t.substr(slash + 1));
}

// `ln -s` (GNU options anywhere, -t/--target-directory, -r/--relative) and `mv`/`cp` of a link
// already made by the line.
void note_links(Links& links, const bash_scan::Unit& u, const Bases& bases, const std::optional<fs::path>& home) {
    const bool ln = u.name == "ln";
    if (!ln && u.name != "mv" && u.name != "cp") return;
    bool symbolic = false, relative = false, options_done = false;
    std::optional<Word> dir;
    std::vector<Word> positional;
    auto args = u.args();
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& t = args[i].text;
        if (options_done || t.size() < 2 || !t.starts_with('-')) {
            positional.push_back(args[i]);
            continue;
        }
        if (t == "--") {
            options_done = true;
        } else if (t.starts_with("--")) {
            std::string_view name = std::string_view(t).substr(0, t.find('='));
            if (name.size() >= 4 && std::string_view("--symbolic").starts_with(name)) symbolic = true;
            if (name.size() >= 5 && std::string_view("--relative").starts_with(name)) relative = true;
            bool target = name.size() >= 4 && std::string_view("--target-directory").starts_with(name);
            bool valued = target || (name.size() >= 4 && std::string_view("--suffix").starts_with(name));
            if (valued && t.find('=') == std::string::npos && i + 1 < args.size()) ++i;
            if (target) {
                Word w = args[i];
                if (t.find('=') != std::string::npos) w.text = t.substr(t.find('=') + 1);
                dir = w;
            }
        } else {
            for (std::size_t k = 1; k < t.size(); ++k) {
                char c = t[k];
                if (c == 's') symbolic = true;
                if (c == 'r') relative = true;
                if (c != 't' && c != 'S') continue;
                Word w = args[i];
                if (k + 1 < t.size()) w.text = t.substr(k + 1);
                else if (i + 1 < args.size()) w = args[++i];
                if (c == 't') dir = w;
                break;
            }
        }
    }
    if (ln && !symbolic) return;
    auto paths_of = [&](const Word& w) -> std::optional<std::vector<fs::path>> {
        if (w.expands || w.glob) return std::nullopt;
        bool rel = !w.text.starts_with('/') && !w.text.starts_with('~');
        if (rel && bases.unknown) return std::nullopt;
        std::vector<fs::path> out;
        for (const fs::path& b : rel ? bases.folders : std::vector<fs::path>{bases.folders.front()}) {
            auto p = input_path(w.text, b, home);
            if (!p) return std::nullopt;
            out.push_back(normalize(*p));
        }
        return out;
    };
    // (source, places the link may be made at) pairs: "ln a b" makes b, or b/a when b is a folder.
    auto inside = [](const Word& folder, const Word& source) -> std::optional<Word> {
        std::string name = base_name_of(source.text);
        if (name.empty() || name == "." || name == ".." || name == "/") return std::nullopt;
        return Word{folder.text + "/" + name, {}, folder.expands || source.expands, folder.glob || source.glob, false};
    };
    std::vector<std::pair<Word, std::vector<Word>>> pairs;
    if (dir) {
        for (const Word& p : positional)
            if (auto w = inside(*dir, p)) pairs.push_back({p, {*w}});
    } else if (positional.size() == 1 && ln) {
        if (auto w = inside(Word{".", {}, false, false, false}, positional[0])) pairs.push_back({positional[0], {*w}});
    } else if (positional.size() >= 2) {
        const Word& last = positional.back();
        for (std::size_t k = 0; k + 1 < positional.size(); ++k) {
            std::vector<Word> places{last};
            if (auto w = inside(last, positional[k])) places.push_back(*w);
            pairs.push_back({positional[k], std::move(places)});
        }
    }
    for (const auto& [source, places] : pairs) {
        std::vector<std::optional<fs::path>> targets;
        if (ln) {
            if (source.expands || source.glob) targets.push_back(std::nullopt);
            else targets.push_back(fs::path(source.text));
        } else {
            // A link the line made, moved or copied elsewhere, keeps its target.
            auto from = paths_of(source);
            if (!from) continue;
            for (const Link& l : links.made)
                if (std::find(from->begin(), from->end(), l.at) != from->end()) targets.push_back(l.to);
            if (targets.empty()) continue;
        }
        for (const Word& place : places) {
            auto at = paths_of(place);
            if (!at) {
                links.unknown = true;
                continue;
            }
            for (const fs::path& a : *at) {
                for (const auto& to : targets) {
                    std::optional<fs::path> where;
                    if (to && ln) {
                        // A relative target is read from the link's folder, or with -r from the
                        // current one.
                        auto p = input_path(to->string(), relative ? bases.folders.front() : a.parent_path(), home);
                        if (p) where = normalize(*p);
                    } else if (to) {
                        where = to;
                    }
                    bool known = std::any_of(links.made.begin(), links.made.end(),
                                             [&](const Link& l) { return l.at == a && l.to == where; });
                    if (!known) links.made.push_back(Link{a, where});
                }
            }
        }
    }
}

struct RmJudge {
    const fs::path& workspace;
    const std::optional<fs::path>& home;
    const Bases& bases;
    const Links& links;

    // The path with a link the line makes in its folders followed; none when the link leads
    // somewhere only known when the line runs.
    std::optional<std::vector<fs::path>> through_links(const fs::path& p) const {
        std::vector<fs::path> out{p};
        for (std::size_t k = 0; k < out.size() && out.size() <= 64; ++k) {
            for (const Link& l : links.made) {
                if (!path_starts_with(out[k], l.at)) continue;
                if (!l.to) return std::nullopt;
                fs::path next = *l.to / out[k].lexically_relative(l.at);
                next = normalize(next);
                if (std::find(out.begin(), out.end(), next) == out.end()) out.push_back(next);
            }
        }
        return out;
    }

    // Whether deleting `target` recursively reaches outside the workspace or wipes it.
    bool hits(std::string target, bool glob) const {
        while (!target.empty() && target.back() == '/') target.pop_back();
        std::string_view bare = target;
        while (bare.starts_with("./")) bare.remove_prefix(2);
        if (bare == "*" || bare == ".*" || bare == "*.*") return true;
        if (target.empty()) target = "/";
        bool relative = !target.starts_with('/') && !target.starts_with('~');
        if (relative && bases.unknown) return true; // read from a folder the line moved to
        for (const fs::path& base : relative ? bases.folders : std::vector<fs::path>{workspace}) {
            auto p = input_path(target, base, home);
            if (!p) return true; // "~user" or an unknown home: every doubt is a hit
            if (outside_or_whole(normalize(*p), normalize(workspace), glob)) return true;
            auto linked = through_links(normalize(*p));
            if (!linked) return true;
            for (const fs::path& l : *linked)
                if (outside_or_whole(l, normalize(workspace), glob)) return true;
            auto real = resolve_real(*p);
            auto real_ws = resolve_real(workspace);
            if (real && real_ws && outside_or_whole(*real, *real_ws, glob)) return true;
        }
        return false;
    }

    static bool outside_or_whole(const fs::path& p, const fs::path& ws, bool glob) {
        if (p == ws || !path_starts_with(p, ws)) return true;
        if (!glob) return false;
        // The first name under the workspace decides whether the glob sweeps the whole of it.
        auto rel = p.lexically_relative(ws);
        return !rel.empty() && takes_everything(rel.begin()->string());
    }
};

// rm targets one line may make the classifier look up.
constexpr std::size_t max_line_targets = 4096;

bool rm_hits(const bash_scan::Unit& unit, const fs::path& workspace, const std::optional<fs::path>& home,
             const Bases& bases, const Links& links, std::size_t& budget) {
    auto args = unit.args();
    // An option only known when the line runs ("-$x") may be -r.
    bool recursive = std::any_of(args.begin(), args.end(), [](const Word& w) {
        return is_recursive_option(w.text) || (w.expands && w.text.starts_with("-"));
    });
    // Arguments xargs adds are unknown: they may hold the options and the targets.
    if (unit.xargs) return true;
    if (!recursive) return false;
    if (links.unknown) return true;
    RmJudge judge{workspace, home, bases, links};
    bool options_done = false;
    for (const Word& w : args) {
        if (!options_done && w.text == "--") {
            options_done = true;
            continue;
        }
        if (!options_done && w.text.starts_with("-")) continue;
        if (w.expands) return true; // only known when the line runs
        std::vector<std::string> targets{w.text};
        if (w.glob && w.text.find('{') != std::string::npos) {
            targets.clear();
            if (!expand_braces(w.text, targets, BraceLimits{std::min<std::size_t>(1024, budget), budget * 64}))
                return true;
        }
        // Each target is looked up on disk: a line naming more than the budget is a doubt.
        if (targets.size() > budget) return true;
        budget -= targets.size();
        for (std::string& t : targets) {
            if (t.find("{}") == std::string::npos || unit.found_under.empty()) {
                if (judge.hits(t, w.glob)) return true;
                continue;
            }
            // find's "{}" stands for what it finds under each starting point: every entry there
            // when nothing narrows its expression.
            for (const Word& root : unit.found_under) {
                if (root.expands) return true;
                std::string under = t;
                for (std::size_t at; (at = under.find("{}")) != std::string::npos;)
                    under.replace(at, 2, root.text + (unit.found_all ? "/*" : "/x"));
                if (judge.hits(under, w.glob || root.glob || unit.found_all)) return true;
            }
        }
    }
    return false;
}

// ---- Pushes -----------------------------------------------------------------------------------

constexpr std::array<std::string_view, 8> risky_long{"--force",    "--force-with-lease", "--force-if-includes",
                                                     "--branches", "--mirror",           "--delete",
                                                     "--all",      "--prune"};
constexpr std::array<std::string_view, 6> push_long_values{"--repo", "--exec", "--push-option", "--receive-pack",
                                                           "--recurse-submodules", "--signed"};

bool is_risky_option(std::string_view o) {
    if (o.starts_with("--force")) return true;
    if (o.starts_with("--")) {
        std::string_view name = o.substr(0, o.find('='));
        // git takes unambiguous prefixes of long options: "--forc", "--mirr".
        return name.size() >= 3 && std::any_of(risky_long.begin(), risky_long.end(),
                                               [&](std::string_view r) { return r.starts_with(name); });
    }
    return o.find_first_of("fd") != std::string_view::npos;
}

// The long push options that take the next word as their value, abbreviations included.
bool takes_value(std::string_view o) {
    if (o.find('=') != std::string_view::npos) return false;
    if (o == "--repo" || o == "--exec" || o == "--push-option" || o == "--receive-pack") return true;
    if (o.size() < 4) return false;
    int matches = 0;
    bool value = false;
    for (std::string_view v : push_long_values)
        if (v.starts_with(o)) ++matches, value = v != "--signed";
    return matches == 1 && value;
}

struct PushWords {
    std::vector<const Word*> options;
    std::vector<const Word*> positionals;
};

PushWords push_words(std::span<const Word> after_push) {
    PushWords p;
    for (std::size_t i = 0; i < after_push.size(); ++i) {
        const Word& w = after_push[i];
        const std::string& t = w.text;
        if (t.starts_with("-")) {
            p.options.push_back(&w);
            bool short_value = !t.starts_with("--") && t.ends_with('o');
            if ((t == "-o" || short_value || takes_value(t)) && i + 1 < after_push.size()) ++i;
            continue;
        }
        p.positionals.push_back(&w);
    }
    return p;
}

bool is_directing_global(std::string_view a) {
    return a == "-C" || a == "--git-dir" || a == "--work-tree" || a.starts_with("--git-dir=") ||
           a.starts_with("--work-tree=");
}

// Global options that may change which repository, remote or command a push reaches.
bool is_config_global(std::string_view a) {
    return a == "-c" || a == "--config-env" || a.starts_with("--config-env=") || a == "--exec-path" ||
           a.starts_with("--exec-path=") || a == "--namespace" || a.starts_with("--namespace=");
}

struct PushCheck {
    const fs::path& workspace;
    bool line_directed;

    // Sensitive when the unit is a risky push, or an implicit one whose target is uncertain or
    // a main branch; or when git is handed a command or configuration not read here.
    bool hits(const bash_scan::Unit& unit) const {
        auto run = read_git(word_texts(unit.words));
        if (!run) return false;
        if (run->doubt) return true;
        // What git runs, aliases expanded, each word keeping the flags it was read with.
        std::vector<Word> words;
        for (std::size_t i = 1; i < run->tokens.size(); ++i) {
            std::ptrdiff_t from = run->origin[i];
            Word w = from > 0 ? unit.words[static_cast<std::size_t>(from)] : Word{};
            w.text = run->tokens[i];
            words.push_back(std::move(w));
        }
        std::vector<std::string> args = word_texts(words);
        std::span<const std::string> rest = strip_git_globals(args);
        std::size_t globals = args.size() - rest.size();

        std::vector<Word> walk(words.begin() + static_cast<std::ptrdiff_t>(globals), words.end());
        std::size_t k = 0;
        while (k < walk.size() && !walk[k].text.empty() && walk[k].text.starts_with("-")) ++k;
        // A global option or the subcommand only known when the line runs may make any git
        // command a push ("git pu$@sh"); a folder for -C or --git-dir only aims it elsewhere.
        for (std::size_t i = 0; i < std::min(globals + k + 1, words.size()); ++i) {
            if (!words[i].expands) continue;
            bool folder = i > 0 && is_directing_global(args[i - 1]) && !args[i - 1].starts_with("--git-dir=") &&
                          !args[i - 1].starts_with("--work-tree=");
            if (!folder) return true;
        }
        // Arguments xargs adds are unknown: they may name the push, its options and refspecs.
        if (unit.xargs && (k >= walk.size() || walk[k].text == "push")) return true;
        if (k >= walk.size() || walk[k].text != "push") return false;

        PushWords p = push_words(std::span<const Word>(walk).subspan(k + 1));
        bool risky = std::any_of(p.options.begin(), p.options.end(),
                                 [](const Word* w) { return is_risky_option(w->text) || w->expands; });
        bool implicit = p.positionals.size() <= 1;
        for (std::size_t i = 1; i < p.positionals.size(); ++i) {
            const Word& ref = *p.positionals[i];
            const std::string& r = ref.text;
            if (ref.glob) risky = true; // expanded by the shell into refspecs not written here
            if (ref.expands || r == "@" || r == "HEAD") implicit = true;
            if (!r.empty() && (r.starts_with("+") || r.starts_with(":"))) risky = true;
            if (protected_destination(r)) risky = true;
        }
        bool directed = line_directed || std::any_of(args.begin(), args.end(), is_directing_global);
        // With configuration given on the command line (-c, --config-env…) the remote and the
        // branch pushed are uncertain: treated like a push aimed elsewhere.
        for (std::size_t i = 0; i < globals; ++i)
            if (is_config_global(args[i])) directed = true;
        if (directed) return risky || implicit;
        if (risky) return true;
        if (!implicit) return false;
        auto branch = workspace_branch(workspace);
        return branch && main_branch(*branch);
    }
};

void log_sensitive(std::string_view tool, std::string_view reason, std::string_view command) {
    log::info("commande confinée : validation",
              {{"tool", tool}, {"reason", reason}, {"command", common::redact::redact(command)}});
}

} // namespace

Class classify_confined(const Guard& guard, std::string_view tool, const Json& input, const fs::path& workspace,
                        std::span<const std::string> free_patterns, std::span<const std::string> sensitive_patterns) {
    if (tool != "Bash" && tool != "Monitor")
        return classify_with(guard, tool, input, workspace, free_patterns, sensitive_patterns);
    const std::string command = digest(tool, input);

    bash_scan::Scan scan = bash_scan::scan(command);
    std::vector<Normalized> forms;
    forms.reserve(scan.units.size());
    for (const auto& u : scan.units) forms.push_back(normalize_tokens(word_texts(u.words)));

    auto folded_free = [&](const Normalized& n) {
        std::string c[] = {n.folded};
        return any_match(free_patterns, "Bash", c, true);
    };
    if (scan.complete && !free_patterns.empty() && !forms.empty() &&
        std::all_of(forms.begin(), forms.end(), folded_free)) {
        log::debug("libre (exception, bac à sable actif)",
                   {{"tool", tool}, {"command", common::redact::redact(command)}});
        return Class::Free;
    }

    // A git command is also matched as what git runs (aliases expanded, "git-push" as "git push").
    for (const auto& u : scan.units) {
        auto run = read_git(word_texts(u.words));
        if (run && run->tokens != word_texts(u.words)) forms.push_back(normalize_tokens(run->tokens));
    }
    std::string whole[] = {command};
    bool matched = any_match(sensitive_patterns, "Bash", whole, false) ||
                   std::any_of(forms.begin(), forms.end(), [&](const Normalized& n) {
                       return any_match(sensitive_patterns, "Bash", n.sensitive_forms(), false);
                   }) ||
                   std::any_of(scan.units.begin(), scan.units.end(), [&](const bash_scan::Unit& u) {
                       auto open = open_forms(u);
                       return open && any_match_open(sensitive_patterns, "Bash", *open);
                   });
    if (matched) {
        log_sensitive(tool, reason_pattern, command);
        return Class::Sensitive;
    }
    if (!scan.complete) {
        log_sensitive(tool, reason_unread, command);
        return Class::Sensitive;
    }
    // The sandbox masks the owner's secrets; another folder's ".env*", a history, a place of the
    // owner's it cannot know of stay the owner's call, each logged with the rule that found it.
    if (auto reached = owner_file_reached(scan, PathContext::prepare(guard, workspace), false)) {
        log::info("commande confinée : validation",
                  {{"tool", tool}, {"reason", owner_rule_reason(reached->rule)}, {"path", common::redact::redact(reached->what)},
                   {"command", common::redact::redact(command)}});
        return Class::Sensitive;
    }
    // Links first: a loop may delete through a link made later in the line.
    Bases every{{workspace}, false};
    for (const auto& u : scan.units) follow(every, u, guard.home);
    Links links;
    for (int pass = 0; pass < 2; ++pass)
        for (const auto& u : scan.units) note_links(links, u, every, guard.home);
    Bases bases{{workspace}, false};
    std::size_t targets = max_line_targets;
    for (const auto& u : scan.units) {
        follow(bases, u, guard.home);
        if (u.name == "rm" && rm_hits(u, workspace, guard.home, bases, links, targets)) {
            log_sensitive(tool, reason_rm, command);
            return Class::Sensitive;
        }
    }
    bool directed = command.find("GIT_DIR=") != std::string::npos ||
                    command.find("GIT_WORK_TREE=") != std::string::npos ||
                    std::any_of(scan.units.begin(), scan.units.end(), [](const bash_scan::Unit& u) {
                        return u.name == "cd" || u.name == "pushd" || u.name == "popd" || u.name == "chdir";
                    });
    // git handed a command to run, or configuration that may redirect it: not read here.
    bool git_line = false;
    for (const auto& u : scan.units) {
        auto run = read_git(word_texts(u.words));
        if (!run) continue;
        git_line = true;
        if (run->doubt) {
            log_sensitive(tool, reason_git, command);
            return Class::Sensitive;
        }
    }
    if (git_line && std::any_of(scan.words.begin(), scan.words.end(),
                                [](const Word& w) { return names_git_command_variable(w.text); })) {
        log_sensitive(tool, reason_git, command);
        return Class::Sensitive;
    }
    PushCheck push{workspace, directed};
    for (const auto& u : scan.units) {
        if (push.hits(u)) {
            log_sensitive(tool, reason_push, command);
            return Class::Sensitive;
        }
    }
    log::debug("libre (bac à sable actif)", {{"tool", tool}, {"command", common::redact::redact(command)}});
    return Class::Free;
}

} // namespace dudove::permissions

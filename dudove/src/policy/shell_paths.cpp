#include "policy/shell_paths.hpp"

#include <fnmatch.h>

#include <algorithm>
#include <array>
#include <unordered_set>

#include "common/text.hpp"

namespace dudove::permissions {
namespace {

namespace text = common::text;
using bash_scan::Word;

constexpr std::size_t max_bases = 16;
// Brace spellings and path pieces one line may make the classifier read; past them the line is
// a doubt.
constexpr std::size_t max_spellings = 8192;
constexpr std::size_t max_lookups = 16384; // file-system look-ups one line may cost
constexpr std::size_t max_piece = 4096;
constexpr std::size_t max_tree_entries = 200'000; // entries the trees of one line's recursive readers may cost

// Stands for an expansion inside a piece until it is judged: it may hold anything, "/" and a
// leading "." included.
constexpr char expansion = '\x01';

// Names that only the daemon gives its files: a piece whose folder is unknown is judged by them.
constexpr std::array<std::string_view, 22> daemon_names{
    "agent.json",       "tasks.json",        "sessions.json",    "queue.json",       "queue.journal", "proactive.json",
    "task-runs.jsonl",  "dudove.json",       "secrets.json",     "state.db",         "state.db-wal",
    "state.db-shm",     "accounts.json",     "skills-sync.json", "skill-usage.json", "chief-queue.json",
    "chief-cards.json", "chief-outbox.json", "chief-inbox.json", "chief-notices.json", "chief-accords.json",
    ".kestrune-agents"};

bool changes_folder(std::string_view name) {
    return name == "cd" || name == "pushd" || name == "popd" || name == "chdir";
}

bool is_param_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_param_char(char c) { return is_param_start(c) || (c >= '0' && c <= '9'); }

// The text with every expansion the scanner kept ("$x", "${…}", "$()", "`…`") replaced by the
// expansion mark. A literal "$" left by quoting is read as one too: a doubt either way.
std::string marked(std::string_view t) {
    std::string out;
    out.reserve(t.size());
    for (std::size_t i = 0; i < t.size(); ++i) {
        char c = t[i];
        if (c == '`') {
            std::size_t close = t.find('`', i + 1);
            i = close == std::string_view::npos ? t.size() : close;
            out += expansion;
            continue;
        }
        if (c != '$' || i + 1 >= t.size()) {
            out += c;
            continue;
        }
        char n = t[i + 1];
        if (n == '(' || n == '{') {
            char open = n, close = n == '(' ? ')' : '}';
            int depth = 0;
            std::size_t k = i + 1;
            for (; k < t.size(); ++k) {
                if (t[k] == open) ++depth;
                else if (t[k] == close && --depth == 0) break;
            }
            i = std::min(k, t.size());
            out += expansion;
        } else if (is_param_start(n)) {
            std::size_t k = i + 1;
            while (k < t.size() && is_param_char(t[k])) ++k;
            i = k - 1;
            out += expansion;
        } else if ((n >= '0' && n <= '9') || std::string_view("!#$*-?@").find(n) != std::string_view::npos) {
            ++i;
            out += expansion;
        } else {
            out += c;
        }
    }
    return out;
}

// Characters no path of a command line is likely to hold, but code and options put around one:
// quotes, brackets of calls, separators of lists and assignments.
bool cuts_pieces(char c) {
    switch (c) {
    case ' ': case '\t': case '\n': case '\r': case '\v': case '\f': case '"': case '\'': case '`': case '(':
    case ')': case ';': case ',': case '=': case '<': case '>': case '|': case '&': case '+': case ':': case '{':
    case '}':
        return true;
    default:
        return false;
    }
}

bool has_wildcard_or_expansion(std::string_view piece) {
    return piece.find_first_of("*?[") != std::string_view::npos || piece.find(expansion) != std::string_view::npos;
}

// Whether one piece of a path pattern may name `name`. An expansion may hold a leading dot; a
// wildcard written in the line may not, unless the line turns dotglob on.
bool piece_matches(std::string_view piece, std::string_view name, bool dotglob) {
    if (!has_wildcard_or_expansion(piece)) return text::ascii_iequals(piece, name);
    bool expands = piece.find(expansion) != std::string_view::npos;
    std::string pattern(piece);
    std::replace(pattern.begin(), pattern.end(), expansion, '*');
    int flags = FNM_CASEFOLD | (expands || dotglob ? 0 : FNM_PERIOD);
    return ::fnmatch(pattern.c_str(), std::string(name).c_str(), flags) == 0;
}

std::vector<std::string> components_of(const fs::path& p) {
    std::vector<std::string> out;
    for (const fs::path& c : p.relative_path()) {
        std::string s = c.string();
        if (!s.empty() && s != ".") out.push_back(std::move(s));
    }
    return out;
}

// The daemon's side of the check, prepared once per line: each daemon home and the agent folder,
// as written and resolved.
struct Daemon {
    struct Home {
        std::vector<std::string> home;
        std::vector<std::string> agent; // the agent folder's components when it lies in this home
    };
    std::vector<Home> homes;
    bool dotglob = false;

    // Whether the pattern (absolute components) names a daemon file, or, when it was written
    // relative, a folder above one.
    bool reaches(const std::vector<std::string>& c, bool relative) const {
        return std::any_of(homes.begin(), homes.end(), [&](const Home& h) { return reaches(c, relative, h); });
    }

    bool reaches(const std::vector<std::string>& c, bool relative, const Home& h) const {
        const std::size_t n = h.home.size();
        for (std::size_t i = 0; i < std::min(c.size(), n); ++i)
            if (!piece_matches(c[i], h.home[i], dotglob)) return false;
        if (c.size() < n) return relative; // a folder above the home, reached from the workspace
        if (c.size() == n) return true;
        const std::string& next = c[n];
        if (!has_wildcard_or_expansion(next) && text::ascii_iequals(next, "skills")) return false;
        if (has_wildcard_or_expansion(next) || !text::ascii_iequals(next, "agents")) return true; // the daemon's state
        if (c.size() == n + 1) return true;                                           // every agent
        const bool own = h.agent.size() == n + 2 && !has_wildcard_or_expansion(c[n + 1]) &&
                         text::ascii_iequals(c[n + 1], h.agent[n + 1]);
        if (!own) return true; // another agent's folder
        if (c.size() == n + 2) return false;
        return std::ranges::any_of(AGENT_CONTROL_FILES,
                                   [&](const ControlFile& f) { return piece_matches(c[n + 2], f.name, dotglob); });
    }

    // A piece read from an unknown folder: judged by the names only the daemon uses. A piece
    // made of wildcards alone names nothing in particular.
    bool names_daemon_file(const std::vector<std::string>& pieces) const {
        for (const std::string& p : pieces) {
            if (p.empty() || p.find_first_not_of(std::string("*?") + expansion) == std::string::npos) continue;
            for (std::string_view name : daemon_names) {
                bool dotted = name.starts_with('.');
                if (!dotted && (p.front() == '*' || p.front() == expansion)) continue;
                if (piece_matches(p, name, dotglob)) return true;
            }
        }
        return false;
    }
};

Daemon::Home home_of(const fs::path& home, const fs::path& agent) {
    Daemon::Home h{components_of(home), {}};
    std::vector<std::string> a = components_of(agent);
    if (path_starts_with(agent, home)) h.agent = std::move(a);
    return h;
}

// Cuts a piece at "/" (empty and "." pieces dropped).
std::vector<std::string> split_path(std::string_view t) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= t.size()) {
        std::size_t end = t.find('/', start);
        if (end == std::string_view::npos) end = t.size();
        std::string_view piece = t.substr(start, end - start);
        if (!piece.empty() && piece != ".") out.emplace_back(piece);
        start = end + 1;
    }
    return out;
}

// Joins `pieces` onto `base` lexically. None when a ".." follows a wildcard piece: where it
// leads depends on the files present.
std::optional<std::vector<std::string>> joined(std::vector<std::string> base, const std::vector<std::string>& pieces) {
    bool wild = false;
    for (const std::string& p : pieces) {
        if (p == "..") {
            if (wild) return std::nullopt;
            if (!base.empty()) base.pop_back();
            continue;
        }
        wild = wild || has_wildcard_or_expansion(p);
        base.push_back(p);
    }
    return base;
}

// /proc/self, /proc/thread-self, /proc/<pid> and /dev/fd name the process that opens them: read
// here they would be the daemon's.
bool process_piece(const std::vector<std::string>& c) {
    if (c.size() >= 2 && c[0] == "dev") return c[1] == "fd";
    if (c.size() < 2 || c[0] != "proc") return false;
    const std::string& p = c[1];
    return p == "self" || p == "thread-self" || has_wildcard_or_expansion(p) ||
           std::all_of(p.begin(), p.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

fs::path path_of(const std::vector<std::string>& c) {
    fs::path p("/");
    for (const std::string& s : c) p /= s;
    return p;
}

class Reader {
public:
    Reader(const bash_scan::Scan& scan, const PathContext& ctx) : scan_(scan), ctx_(ctx) {
        bases_.folders.push_back(normalize(ctx.workspace));
        for (const bash_scan::Unit& u : scan.units) follow(bases_, u, ctx.home);
        for (const fs::path& h : ctx.daemon_homes) {
            daemon_.homes.push_back(home_of(normalize(h), ctx.agent_normalized));
        }
        for (const fs::path& h : ctx.homes_resolved) daemon_.homes.push_back(home_of(h, ctx.agent_resolved));
        for (const Word& w : scan.words)
            if (w.text == "dotglob") daemon_.dotglob = true;
    }

    std::optional<std::string> first_hit() {
        for (const fs::path& b : bases_.folders) folder_bases_.push_back(components_of(b));
        if (ctx_.home) home_base_.push_back(components_of(normalize(*ctx_.home)));
        for (const Word& w : scan_.words) {
            if (w.glob && w.text.find('{') != std::string::npos) {
                std::vector<std::string> spellings;
                if (!expand_into_vec(w.text, spellings) || spellings.size() > budget_) return w.text;
                budget_ -= spellings.size();
                for (const std::string& s : spellings)
                    if (text_hits(s)) return hit_;
            } else if (text_hits(w.text)) {
                return hit_;
            }
        }
        for (const std::string& body : scan_.bodies)
            if (text_hits(body)) return hit_;
        return std::nullopt;
    }

private:
    const bash_scan::Scan& scan_;
    const PathContext& ctx_;
    Bases bases_;
    Daemon daemon_;
    std::size_t budget_ = max_spellings;
    std::size_t lookups_ = 0;
    std::vector<std::vector<std::string>> folder_bases_, home_base_;
    std::unordered_set<std::string> seen_;
    std::string hit_;

    bool text_hits(std::string_view t) {
        std::string m = marked(t);
        std::size_t start = 0;
        for (std::size_t i = 0; i <= m.size(); ++i) {
            if (i < m.size() && !cuts_pieces(m[i])) continue;
            if (i > start && piece_hits(std::string_view(m).substr(start, i - start))) {
                hit_ = std::string(t.substr(0, std::min<std::size_t>(t.size(), 200)));
                return true;
            }
            start = i + 1;
        }
        return false;
    }

    bool piece_hits(std::string_view piece) {
        if (piece.size() > max_piece) return true; // too long to be read as a path
        if (!seen_.insert(std::string(piece)).second) return false;
        const bool absolute = piece.starts_with('/');
        const bool from_home = piece == "~" || piece.starts_with("~/");
        const bool relative = !absolute && !from_home;
        std::vector<std::string> pieces = split_path(from_home ? piece.substr(1) : piece);
        // The folder the piece is read from is unknown: an expansion first, "~user", a move the
        // line makes that cannot be followed, an unknown home.
        bool unknown = piece.front() == expansion || (piece.front() == '~' && !from_home) ||
                       (relative && bases_.unknown) || (from_home && !ctx_.home);
        if (unknown) return daemon_.names_daemon_file(pieces);
        if (relative && pieces.empty()) return false;

        static const std::vector<std::vector<std::string>> root{{}};
        const auto& bases = absolute ? root : from_home ? home_base_ : folder_bases_;
        const bool slash = piece.find('/') != std::string_view::npos;
        const bool climbs = std::find(pieces.begin(), pieces.end(), "..") != pieces.end();
        for (std::size_t k = 0; k < bases.size(); ++k) {
            const auto& base = bases[k];
            auto c = joined(base, pieces);
            if (!c) return true;
            // Below the workspace the written path reaches nothing of the daemon; only links may.
            bool below_workspace = relative && k == 0 && !climbs;
            if (!below_workspace && (process_piece(*c) || daemon_.reaches(*c, relative))) return true;
            if (!slash && !absolute) continue; // a bare name: only the folder it is read from matters
            // The base's own folders were compared in both their written and resolved forms: links
            // can only hide in the pieces past the part the path shares with the base.
            std::size_t from = 0;
            if (relative) {
                while (from < std::min(base.size(), c->size()) && base[from] == (*c)[from]) ++from;
            }
            if (resolved_hits(*c, relative, from)) return true;
        }
        return false;
    }

    // Whether a literal piece the path walks through, from `from` on, is a symbolic link. The
    // walk stops at the first name that does not exist: nothing below it can be a link yet.
    std::optional<bool> link_on_the_way(const std::vector<std::string>& c, std::size_t from) {
        std::string p;
        for (std::size_t i = 0; i < from; ++i) p.append("/").append(c[i]);
        for (std::size_t i = from; i < c.size() && !has_wildcard_or_expansion(c[i]); ++i) {
            if (++lookups_ > max_lookups) return std::nullopt;
            p.append("/").append(c[i]);
            std::error_code ec;
            fs::file_status st = fs::symlink_status(p, ec);
            if (ec || !fs::exists(st)) return false;
            if (fs::is_symlink(st)) return true;
        }
        return false;
    }

    // The same path with the links of its literal folders resolved: a workspace link may lead
    // into the daemon's home or into /proc. `from`: the pieces before it are the base folder's,
    // whose own links the daemon's homes were resolved against already.
    bool resolved_hits(const std::vector<std::string>& c, bool relative, std::size_t from) {
        auto link = link_on_the_way(c, from);
        if (!link) return true; // too many look-ups for one line: a doubt
        if (!*link) return false;
        std::size_t literal = 0;
        while (literal < c.size() && !has_wildcard_or_expansion(c[literal])) ++literal;
        std::vector<std::string> head(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(literal));
        fs::path p = path_of(head);
        auto real = resolve_real(p);
        if (!real) return real.error() == ResolveError::Dangling;
        // A link on the way may lead into /proc, which would answer for the daemon.
        if (*real != p && process_relative(p)) return true;
        std::vector<std::string> rest(c.begin() + static_cast<std::ptrdiff_t>(literal), c.end());
        auto r = joined(components_of(*real), rest);
        return !r || daemon_.reaches(*r, relative);
    }
};

// Reads a line's words as paths, against the owner's files rather than the daemon's.
class OwnerReader {
public:
    OwnerReader(const bash_scan::Scan& scan, const PathContext& ctx, bool secrets)
        : scan_(scan), ctx_(ctx), secrets_(secrets) {
        bases_.folders.push_back(normalize(ctx.workspace));
        for (const bash_scan::Unit& u : scan.units) follow(bases_, u, ctx.home);
        for (const Word& w : scan.words)
            if (w.text == "dotglob") dotglob_ = true;
        // Under the sandbox, only what it does not mask.
        for (const ProtectedEntry& e : ctx.protected_normalized)
            if (secrets || !e.masked) roots_.push_back(components_of(e.root));
    }

    std::optional<OwnerReach> first_hit() {
        for (const Word& w : scan_.words) {
            std::vector<std::string> spellings;
            // Braces past what is read here are cut at their commas instead: each name still counts.
            if (w.glob && w.text.find('{') != std::string::npos && expand_into_vec(w.text, spellings) &&
                spellings.size() <= budget_) {
                budget_ -= spellings.size();
            } else {
                spellings.assign(1, w.text);
            }
            for (const std::string& t : spellings)
                if (auto rule = text_hits(t))
                    return OwnerReach{w.text.substr(0, std::min<std::size_t>(w.text.size(), 200)), *rule};
        }
        for (std::size_t k = 1; k < bases_.folders.size(); ++k)
            if (place_hits(components_of(bases_.folders[k]))) return OwnerReach{bases_.folders[k].string(), OwnerRule::Place};
        for (const bash_scan::Unit& u : scan_.units)
            if (auto hit = tree_hit(u)) return OwnerReach{*hit, OwnerRule::Tree};
        return std::nullopt;
    }

private:
    const bash_scan::Scan& scan_;
    const PathContext& ctx_;
    bool secrets_;
    bool dotglob_ = false;
    Bases bases_;
    std::vector<std::vector<std::string>> roots_;
    std::size_t budget_ = max_spellings;
    std::size_t lookups_ = 0;
    std::size_t tree_budget_ = max_tree_entries;
    std::unordered_set<std::string> seen_;

    std::optional<OwnerRule> text_hits(std::string_view t) {
        std::string m = marked(t);
        std::size_t start = 0;
        for (std::size_t i = 0; i <= m.size(); ++i) {
            if (i < m.size() && !cuts_pieces(m[i])) continue;
            if (i > start)
                if (auto rule = piece_hits(std::string_view(m).substr(start, i - start))) return rule;
            start = i + 1;
        }
        return std::nullopt;
    }

    // The last name of a piece, with its expansions read as wildcards.
    static std::string name_of(const std::vector<std::string>& pieces) {
        std::string name = pieces.empty() ? std::string() : pieces.back();
        std::replace(name.begin(), name.end(), expansion, '*');
        return name;
    }

    bool secret_root_hit(const std::vector<std::string>& c) const {
        return std::ranges::any_of(roots_, [&](const std::vector<std::string>& r) {
            if (c.size() < r.size()) return false;
            for (std::size_t i = 0; i < r.size(); ++i)
                if (!piece_matches(c[i], r[i], dotglob_)) return false;
            return true;
        });
    }

    // Programs that read the whole tree below the folders they are given, or below the current
    // one when given none.
    static bool reads_trees(const bash_scan::Unit& u) {
        static constexpr std::array<std::string_view, 15> walkers{"rg", "ag", "ack", "find", "fd", "fdfind", "tree",
                                                                  "du", "tar", "bsdtar", "zip", "rsync", "scp", "cp",
                                                                  "7z"};
        if (std::ranges::find(walkers, u.name) != walkers.end()) return true;
        if (u.name != "grep" && u.name != "egrep" && u.name != "fgrep" && u.name != "zgrep" && u.name != "ls")
            return false;
        const char letter = u.name == "ls" ? 'R' : 'r';
        return std::ranges::any_of(u.args(), [&](const Word& w) {
            const std::string& t = w.text;
            if (t.starts_with("--")) return t.starts_with("--recursive") || t.starts_with("--dereference-recursive") ||
                                            t.starts_with("--directories=recurse");
            return t.size() > 1 && t.front() == '-' &&
                   (t.find(letter) != std::string::npos || t.find('R') != std::string::npos);
        });
    }

    // A recursive reader over a folder whose tree holds a link out reads where the link leads.
    std::optional<std::string> tree_hit(const bash_scan::Unit& u) {
        if (!reads_trees(u)) return std::nullopt;
        if (bases_.unknown) return u.name;
        auto folder = [](const fs::path& p) -> std::optional<fs::path> {
            std::error_code ec;
            auto real = resolve_real(p);
            if (!real || !fs::is_directory(*real, ec)) return std::nullopt;
            return *real;
        };
        std::vector<fs::path> trees;
        for (const Word& w : u.args()) {
            if (w.expands || w.glob || w.text.empty() || w.text.starts_with('-')) continue;
            for (const fs::path& b : bases_.folders)
                if (auto p = input_path(w.text, b, ctx_.home))
                    if (auto f = folder(*p)) trees.push_back(*f);
        }
        // Given no folder, the tree read is the current one.
        if (trees.empty())
            for (const fs::path& b : bases_.folders)
                if (auto f = folder(b)) trees.push_back(*f);
        for (const fs::path& t : trees)
            if (own_place(ctx_, t) && tree_links_outside(ctx_, t, tree_budget_)) return u.name;
        return std::nullopt;
    }

    // Where the path lies, as it resolves: a folder of the owner's outside the agent's own is the
    // owner's to hand out.
    bool place_hits(const std::vector<std::string>& c) {
        std::vector<std::string> literal;
        for (const std::string& p : c) {
            if (has_wildcard_or_expansion(p)) break;
            literal.push_back(p);
        }
        if (++lookups_ > max_lookups) return true;
        return reads_outside(ctx_, path_of(literal), !secrets_);
    }

    std::optional<OwnerRule> piece_hits(std::string_view piece) {
        if (piece.size() > max_piece) return OwnerRule::Place;
        if (!seen_.insert(std::string(piece)).second) return std::nullopt;
        const bool absolute = piece.starts_with('/');
        const bool from_home = piece == "~" || piece.starts_with("~/");
        const bool relative = !absolute && !from_home;
        std::vector<std::string> pieces = split_path(from_home ? piece.substr(1) : piece);
        if (pieces.empty()) return std::nullopt;
        const std::string name = name_of(pieces);
        // Where it lies is unknown: the name alone decides, as if it were outside the workspace.
        bool unknown = piece.front() == expansion || (piece.front() == '~' && !from_home) ||
                       (relative && bases_.unknown) || (from_home && !ctx_.home);
        if (unknown) return may_name_owner_file(name) ? std::optional(OwnerRule::Named) : std::nullopt;
        std::vector<std::vector<std::string>> bases;
        if (absolute) bases.emplace_back();
        else if (from_home) bases.push_back(components_of(normalize(*ctx_.home)));
        else
            for (const fs::path& b : bases_.folders) bases.push_back(components_of(b));
        // Only a name that may be one has its folders looked at on disk.
        const bool owner_name = may_name_owner_file(name);
        const bool climbs = std::ranges::find(pieces, "..") != pieces.end();
        for (std::size_t k = 0; k < bases.size(); ++k) {
            const auto& base = bases[k];
            auto c = joined(base, pieces);
            if (!c) return OwnerRule::Place;
            // Read by the daemon, these would name its own process, not the one that runs the line.
            if (process_piece(*c)) return OwnerRule::Process;
            if (secret_root_hit(*c)) return OwnerRule::Secret;
            // A relative path is placed from the workspace: the folders the line moves to are
            // judged themselves, and a piece read against a move it makes itself would be wrong.
            if (owner_name) {
                std::vector<std::string> literal = *c;
                for (std::string& p : literal) std::replace(p.begin(), p.end(), expansion, '*');
                if (names_owner_file(path_of(literal), ctx_.workspace, ctx_.home)) return OwnerRule::Named;
            }
            if (!relative || k == 0) {
                if (place_hits(*c)) return OwnerRule::Place;
                // The kernel takes ".." after the links before it: "o/../x" with "o" a link out
                // lies beside where "o" leads, not in the workspace.
                if (climbs) {
                    std::vector<std::string> written = base;
                    for (const std::string& p : pieces) {
                        if (has_wildcard_or_expansion(p)) break;
                        written.push_back(p);
                    }
                    if (auto physical = physical_hit(written)) return physical;
                }
            }
        }
        return std::nullopt;
    }

    // The written path ("..", links and all) as the kernel resolves it.
    std::optional<OwnerRule> physical_hit(const std::vector<std::string>& written) {
        if (++lookups_ > max_lookups) return OwnerRule::Place;
        fs::path p("/");
        for (const std::string& s : written) p /= s;
        if (process_relative(p)) return OwnerRule::Process;
        auto real = resolve_real(p);
        if (!real) return real.error() == ResolveError::Dangling ? std::optional(OwnerRule::Place) : std::nullopt;
        if (secret_root_hit(components_of(*real))) return OwnerRule::Secret;
        if (reads_outside(ctx_, *real, !secrets_)) return OwnerRule::Place;
        if (names_owner_file(*real, ctx_.workspace, ctx_.home)) return OwnerRule::Named;
        return std::nullopt;
    }
};

} // namespace

std::optional<OwnerReach> owner_file_reached(const bash_scan::Scan& scan, const PathContext& ctx, bool secrets) {
    return OwnerReader(scan, ctx, secrets).first_hit();
}

std::string_view owner_rule_reason(OwnerRule rule) {
    switch (rule) {
    case OwnerRule::Named: return "fichier .env ou historique hors du dossier de travail";
    case OwnerRule::Secret: return "secret du propriétaire";
    case OwnerRule::Place: return "lecture hors des dossiers de l'agent";
    case OwnerRule::Process: return "chemin propre au processus (/proc, /dev/fd)";
    case OwnerRule::Tree: return "lecture récursive d'un arbre où un lien mène dehors";
    }
    return "lecture hors des dossiers de l'agent";
}

void follow(Bases& b, const bash_scan::Unit& u, const std::optional<fs::path>& home) {
    auto move_to = [&](const Word& w) {
        if (b.unknown) return;
        if (w.expands || w.glob || w.text == "-" || w.text.empty()) {
            b.unknown = true;
            return;
        }
        std::vector<fs::path> next = b.folders;
        for (const fs::path& from : b.folders) {
            auto p = input_path(w.text, from, home);
            if (!p) {
                b.unknown = true;
                return;
            }
            next.push_back(normalize(*p));
        }
        b.folders = std::move(next);
        if (b.folders.size() > max_bases) b.unknown = true;
    };
    if (u.chdir) move_to(*u.chdir);
    if (!changes_folder(u.name)) return;
    if (u.name == "popd") {
        b.unknown = true;
        return;
    }
    auto args = u.args();
    std::size_t k = 0;
    while (k < args.size() && args[k].text.size() > 1 && args[k].text.starts_with('-') && args[k].text != "--") ++k;
    if (k < args.size() && args[k].text == "--") ++k;
    if (k >= args.size()) {
        // A bare cd goes home; a bare pushd swaps with a folder the line does not show.
        if (u.name == "pushd" || !home) b.unknown = true;
        else move_to(Word{home->string(), {}, false, false, false});
        return;
    }
    if (u.name == "pushd" && args[k].text.starts_with('+')) b.unknown = true;
    else move_to(args[k]);
}

std::optional<std::string> daemon_file_reached(const bash_scan::Scan& scan, const PathContext& ctx) {
    return Reader(scan, ctx).first_hit();
}

} // namespace dudove::permissions

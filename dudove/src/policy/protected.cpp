/*
 * Decides whether the paths named in a tool's input may be read or written by an agent's pass;
 * true from read_targets_hit or write_target_hit means the use is not plainly allowed.
 * PathContext::prepare computes the protected and owned places once, both lexically cleaned and
 * with links resolved. A read target is then bounded in size, spelled out by expand_braces, put
 * through the ordered checks of expansion_hit, and for searches followed by a walk of the tree.
 * Comparisons pair like with like, normalized with normalized and resolved with resolved, since
 * either form alone can miss a link.
 */
#include "policy/protected.hpp"

#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "claude/claude_cli.hpp"
#include "common/claude_paths.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "base/home.hpp"

namespace dudove::permissions {

namespace {

// Bounds applied before the costly work: long_or_wild_up tests the length and the number of "{"
// before anything is expanded. The cap on spellings is needed as well, because 32 groups of two
// alternatives would already make 2^32 of them.
constexpr std::size_t kMaxTargetBytes = 4096;
constexpr std::size_t kMaxBraces = 32;
constexpr std::size_t kMaxExpansions = 1024;
// Entries one use's searches may make the classifier look at for links; past it the use is a doubt.
constexpr std::size_t kMaxTreeEntries = 200'000;

// One text for each reason a use is turned down. expansion_hit returns one of these views as its
// answer, so they have to be constants with static storage, and read_targets_hit logs whichever it
// gets.
constexpr std::string_view kLogLongOrWildUp = "chemin démesuré ou `..` après un joker";
constexpr std::string_view kLogTooManyBraces = "trop de variantes d'accolades";
constexpr std::string_view kLogBracesUp = "accolades qui remontent (`..`)";
constexpr std::string_view kLogDaemonHome = "accès au home d'dudove hors dossier de l'agent";
constexpr std::string_view kLogRootOverHome = "racine de recherche au-dessus d'un home d'dudove";
constexpr std::string_view kLogOwnerSecret = "secret du propriétaire ou transcript d'un autre projet";
constexpr std::string_view kLogRootOverSecret = "racine de recherche au-dessus d'un secret du propriétaire";
constexpr std::string_view kLogOwnerFile = "historique ou .env hors du dossier de travail de l'agent";
constexpr std::string_view kLogProcess = "chemin propre au processus (/proc, /dev/fd) : jugé par le propriétaire";
constexpr std::string_view kLogOutside = "lecture hors des dossiers de l'agent : jugée par le propriétaire";
constexpr std::string_view kLogWrite = "écriture sensible (hors workspace, lien pendant ou .claude)";
constexpr std::string_view kLogTreeTooLarge = "arbre trop grand pour en chercher tous les liens : la suite est laissée au bac à sable";

// The meaningful components: a trailing "/" (empty name) and "." say nothing about where a path
// leads.
std::vector<fs::path> components(const fs::path& p) {
    std::vector<fs::path> out;
    for (const fs::path& c : p) {
        if (c.empty() || c == ".") continue;
        out.push_back(c);
    }
    return out;
}

bool has_glob_char(std::string_view piece) {
    // "{" counts as a wildcard, so literal_root ends before a brace group and a ".." after one is
    // seen by long_or_wild_up.
    return piece.find_first_of("*?[{") != std::string_view::npos;
}

// A file name, or a wildcard piece that may spell one: `sample` stands for what it must match.
bool name_like(std::string_view name, std::string_view sample, bool prefix) {
    std::string lower = common::text::to_lower(name);
    // Literal test first: ".env.local" begins with ".env" and ".zsh_history" ends with "_history".
    // The name is lowered beforehand, so `sample` has to be given in lower case.
    if (prefix ? lower.starts_with(sample) : lower.ends_with(sample)) return true;
    if (!has_glob_char(lower)) return false;
    // A wildcard must still spell the leading dot, as the shell and the file tools ask.
    const std::string probe = prefix ? std::string(sample) : ".bash" + std::string(sample);
    // The name is the pattern here and the probe is the text, so this asks whether the wildcard
    // could spell a guarded name. ".e*" matches ".env" and ".b*" matches ".bash_history", while
    // "*env" matches neither because of the leading dot. fnmatch returns 0 for a match.
    return ::fnmatch(lower.c_str(), probe.c_str(), FNM_PERIOD) == 0;
}

// A path in its resolved form, or lexically cleaned when it cannot be resolved.
fs::path resolved_or_normalized(const fs::path& p) {
    auto r = resolve_real(p);
    return r ? *r : normalize(p);
}

fs::path formed(const fs::path& p, PathForm form) {
    return form == PathForm::Normalized ? normalize(p) : resolved_or_normalized(p);
}

// The agent's own folder and each home's "skills" folder are exempt; the rest of a home counts as
// secret. All three arguments have to be in the same form, or an exemption would not be
// recognised.
bool dudove_secrets_in(const fs::path& p, const std::vector<fs::path>& homes, const fs::path& agent) {
    if (path_starts_with(p, agent)) return false;
    return std::ranges::any_of(homes, [&](const fs::path& h) {
        return path_starts_with(p, h) && !path_starts_with(p, h / "skills");
    });
}

// Each path normalized, then each resolved where that succeeds.
std::vector<fs::path> target_forms(const std::vector<fs::path>& paths) {
    // Both forms are kept because a search root may be spelled through a link or by the real path;
    // covers() compares its own two forms with every entry here.
    std::vector<fs::path> out;
    for (const fs::path& p : paths) out.push_back(normalize(p));
    for (const fs::path& p : paths) {
        if (auto r = resolve_real(p)) out.push_back(*r);
    }
    return out;
}

// Asks the reverse of a plain prefix test: whether a target lies at or below the root, so that a
// search from the root would reach it. Root "/home/u" covers the target "/home/u/.ssh". A root
// that cannot be read as a path, or that ends in a dangling link, is answered true, since where it
// leads is unknown.
bool covers(std::string_view root, const fs::path& workspace, const std::optional<fs::path>& home,
            const std::vector<fs::path>& targets) {
    auto r = input_path(root, workspace, home);
    if (!r) return true;
    std::vector<fs::path> forms{normalize(*r)};
    auto real = resolve_real(*r);
    if (real) forms.push_back(*real);
    else if (real.error() == ResolveError::Dangling) return true;
    for (const fs::path& t : targets) {
        for (const fs::path& f : forms) {
            if (path_starts_with(t, f)) return true;
        }
    }
    return false;
}

bool secrets_in_forms(const fs::path& path, const std::vector<fs::path>& homes_normalized,
                      const fs::path& agent_normalized, const std::vector<fs::path>& homes_resolved,
                      const fs::path& agent_resolved) {
    if (dudove_secrets_in(normalize(path), homes_normalized, agent_normalized)) return true;
    // The lexical form is tested first, then the real one, each against lists in its own form. A
    // dangling link counts as a hit; a path that cannot be resolved for another reason has only
    // the lexical answer.
    auto real = resolve_real(path);
    if (!real) return real.error() == ResolveError::Dangling;
    return dudove_secrets_in(*real, homes_resolved, agent_resolved);
}

// Brings the roots and their exceptions into one form together. If only the roots were resolved, a
// path inside an exception reached through a link would look protected.
std::vector<ProtectedEntry> formed_list(const std::vector<ProtectedEntry>& list, PathForm form) {
    std::vector<ProtectedEntry> out;
    for (const ProtectedEntry& e : list) {
        ProtectedEntry f{formed(e.root, form), {}, e.masked};
        for (const fs::path& x : e.exceptions) f.exceptions.push_back(formed(x, form));
        out.push_back(std::move(f));
    }
    return out;
}

// The entries the sandbox masks as well.
std::vector<ProtectedEntry> masked_only(const std::vector<ProtectedEntry>& list) {
    std::vector<ProtectedEntry> out;
    for (const ProtectedEntry& e : list)
        if (e.masked) out.push_back(e);
    return out;
}

// `path` has to be in the form the list was built in. An exception lifts only its own entry: the
// loop goes on, and another entry that covers the same path can still hit.
bool hits_formed(const fs::path& path, const std::vector<ProtectedEntry>& list) {
    for (const ProtectedEntry& e : list) {
        if (!path_starts_with(path, e.root)) continue;
        bool excepted =
            std::ranges::any_of(e.exceptions, [&](const fs::path& x) { return path_starts_with(path, x); });
        if (!excepted) return true;
    }
    return false;
}

// The read targets of a use: its path fields, then every glob value, a relative one placed under
// the input's "path".
std::vector<std::string> read_targets(std::string_view tool, const nlohmann::json& input) {
    std::vector<std::string> targets = path_fields(input);
    if (!input.is_object()) return targets;
    const nlohmann::json* base = nullptr;
    if (auto it = input.find("path"); it != input.end() && it->is_string()) base = &*it;
    auto add_glob = [&](const char* key) {
        auto it = input.find(key);
        if (it == input.end() || !it->is_string()) return;
        const std::string& v = it->get_ref<const std::string&>();
        // A glob beginning with "/" or "~" already says where it starts and is kept as written,
        // even when "path" is given.
        bool relative = v.empty() || (v.front() != '/' && v.front() != '~');
        if (base && relative) {
            std::string dir = base->get<std::string>();
            while (!dir.empty() && dir.back() == '/') dir.pop_back();
            targets.push_back(dir + "/" + v);
        } else {
            targets.push_back(v);
        }
    };
    add_glob("glob");
    // The "pattern" field is taken for a path only when the tool is Glob; for another tool it is
    // not treated as one.
    if (tool == "Glob") add_glob("pattern");
    return targets;
}

bool long_or_wild_up(std::string_view t) {
    if (t.size() > kMaxTargetBytes) return true;
    if (static_cast<std::size_t>(std::ranges::count(t, '{')) > kMaxBraces) return true;
    bool after_wild = false;
    std::size_t start = 0;
    while (start <= t.size()) {
        std::size_t end = t.find('/', start);
        if (end == std::string_view::npos) end = t.size();
        std::string_view piece = t.substr(start, end - start);
        if (after_wild && piece == "..") return true;
        if (has_glob_char(piece)) after_wild = true;
        // Starting again one past the slash, together with the "<=" in the loop test, examines the
        // last piece once and then ends, even when the text finishes with "/".
        start = end + 1;
    }
    return false;
}

bool has_dotdot(const fs::path& p) {
    return std::ranges::any_of(p, [](const fs::path& c) { return c == ".."; });
}

// Expects a normalized path, whose first component is "/" when it is absolute. Such names mean
// something different in each process: resolved here, they would describe the process doing the
// check and not the one that later opens the path. "/proc/self/environ" and "/proc/12" count,
// "/proc/meminfo" and "/proc" do not.
bool names_process(const fs::path& normalized) {
    auto it = normalized.begin();
    if (it == normalized.end() || *it != "/") return false;
    if (++it == normalized.end()) return false;
    if (*it == "dev") {
        return ++it != normalized.end() && (*it == "fd" || *it == "stdin" || *it == "stdout" || *it == "stderr");
    }
    if (*it != "proc") return false;
    if (++it == normalized.end()) return false;
    const std::string piece = it->string();
    // A wildcard in this place could match a process number or "self", so it is treated like one.
    return piece == "self" || piece == "thread-self" || has_glob_char(piece) ||
           (!piece.empty() && std::ranges::all_of(piece, [](char c) { return c >= '0' && c <= '9'; }));
}

// The first check one expansion fails, if any.
std::optional<std::string_view> expansion_hit(const PathContext& ctx, std::string_view target,
                                              const std::string& e) {
    // long_or_wild_up sees the ".." in "{a,..}/x" only as part of a piece with braces. After
    // expansion it shows as "../x", and a ".." in a target that used braces is turned down here.
    if (target.find('{') != std::string_view::npos && has_dotdot(fs::path(e))) return kLogBracesUp;
    auto p = input_path(e, ctx.workspace, ctx.home);
    // No path means "~name", or "~" when no home is known. Where it leads cannot be said, so it
    // counts as a hit.
    if (!p) return kLogDaemonHome;
    // Has to come before the checks that call resolve_real: fs::canonical would follow
    // "/proc/self" to this process and return an answer that is useless for the one that opens the
    // path.
    if (process_relative(*p)) return kLogProcess;
    if (secrets_in_forms(*p, ctx.homes_normalized, ctx.agent_normalized, ctx.homes_resolved, ctx.agent_resolved))
        return kLogDaemonHome;
    std::string root = literal_root(e);
    if (covers(root, ctx.workspace, ctx.home, ctx.home_targets)) return kLogRootOverHome;
    if (!ctx.protected_list.empty()) {
        if (hits_formed(normalize(*p), ctx.protected_normalized)) return kLogOwnerSecret;
        auto real = resolve_real(*p);
        if (!real && real.error() == ResolveError::Dangling) return kLogOwnerSecret;
        if (real && hits_formed(*real, ctx.protected_resolved)) return kLogOwnerSecret;
    }
    if (covers(root, ctx.workspace, ctx.home, ctx.root_targets)) return kLogRootOverSecret;
    if (names_owner_file(*p, ctx.workspace, ctx.home)) return kLogOwnerFile;
    // The root is asked about, not the full spelling: a path still holding "*" would normally not
    // exist, and reads_outside answers false for what does not exist.
    if (auto from = input_path(root, ctx.workspace, ctx.home); !from || reads_outside(ctx, *from)) return kLogOutside;
    return std::nullopt;
}

// Both arguments have to be in the same form. The loop covers every component of the target, those
// of the workspace included, so a workspace that itself lies under ".claude" accepts no write. The
// names are compared without regard to case.
bool write_pair_fails(const fs::path& target, const fs::path& workspace) {
    if (!path_starts_with(target, workspace)) return true;
    for (const fs::path& c : target) {
        if (common::text::ascii_iequals(c.native(), ".claude")) return true;
    }
    return common::text::ascii_iequals(target.filename().native(), ".mcp.json");
}

} // namespace

// Names are relative to the home folder, and Guard::protected_list joins them to it. A longer name
// such as ".config/gh" covers that folder and leaves the rest of ".config" alone. The table is
// static, so the returned span and the names in it stay valid for the whole run.
std::span<const OwnerSecret> owner_secret_table() {
    static constexpr OwnerSecret table[] = {
        {".ssh", true}, {".aws", true}, {".gnupg", true}, {".config/gh", true}, {".kestrune", true},
        {".netrc", false}, {".docker/config.json", false}, {".claude.json", false}, {".git-credentials", false},
        {".npmrc", false}, {".pypirc", false}, {".kube", true}, {".config/gcloud", true}, {".azure", true},
        {".codex", true}, {".zsh_history", false}, {".bash_history", false},
        // Browsers' profiles: cookies, saved logins, sessions.
        {".config/google-chrome", true}, {".config/google-chrome-beta", true},
        {".config/google-chrome-unstable", true}, {".config/chromium", true}, {".config/BraveSoftware", true},
        {".config/microsoft-edge", true}, {".config/microsoft-edge-beta", true},
        {".config/microsoft-edge-dev", true}, {".mozilla", true}, {"snap/firefox", true}, {"snap/chromium", true},
        // Keyrings, password stores and the tokens of other tools.
        {".local/share/keyrings", true}, {".password-store", true}, {".pgpass", false}, {".vault-token", false},
        {".config/rclone", true},
        // Mail clients' saved passwords, more browsers (Chromium-based ones, flatpak apps' profiles),
        // key files of other tools and editors' secret stores.
        {".thunderbird", true}, {"snap/thunderbird", true}, {".config/vivaldi", true},
        {".config/vivaldi-snapshot", true}, {".config/opera", true}, {".var/app", true}, {".config/sops", true},
        {".my.cnf", false}, {".mylogin.cnf", false}, {".cargo/credentials.toml", false}, {".cargo/credentials", false},
        {".config/Code/User/globalStorage", true}, {".config/VSCodium/User/globalStorage", true},
        {".config/Cursor/User/globalStorage", true}, {".config/JetBrains", true},
    };
    return table;
}

std::vector<fs::path> owner_ticket_caches() {
    // Kerberos names its usual file cache after the user id, so effective id 1000 gives
    // "krb5cc_1000". These files lie outside the home, which is why the table above cannot hold
    // them.
    const std::string name = "krb5cc_" + std::to_string(::geteuid());
    return {fs::path("/tmp") / name, fs::path("/var/tmp") / name};
}

const std::vector<std::string_view>& owner_secrets() {
    // Built on the first call and shared afterwards. The views point at the static table's own
    // text.
    static const std::vector<std::string_view> names = [] {
        std::vector<std::string_view> out;
        for (const OwnerSecret& s : owner_secret_table()) out.push_back(s.name);
        return out;
    }();
    return names;
}

// Judges the name alone, with no regard to the folder it is in; names_owner_file adds the place.
bool may_name_owner_file(std::string_view name) {
    return name_like(name, ".env", true) || name_like(name, "_history", false);
}

// Inside the workspace no name counts. Outside it a ".env" name counts anywhere, while a
// "_history" name counts only below the home, so without a known home histories are not matched.
bool names_owner_file(const fs::path& path, const fs::path& workspace, const std::optional<fs::path>& home) {
    auto judged = [&](const fs::path& p, const fs::path& ws, const std::optional<fs::path>& h) {
        if (path_starts_with(p, ws)) return false;
        const std::string name = p.filename().string();
        if (name_like(name, ".env", true)) return true;
        return h && path_starts_with(p, *h) && name_like(name, "_history", false);
    };
    const std::optional<fs::path> home_normal = home ? std::optional(normalize(*home)) : std::nullopt;
    if (judged(normalize(path), normalize(workspace), home_normal)) return true;
    // Second pass with links followed. A workspace link to "~/.bash_history" is inside the
    // workspace by its spelling and passes the first test, but its real path is below the home and
    // is caught here. Workspace and home are resolved too, to keep the comparison in one form.
    auto real = resolve_real(path);
    if (!real) return false;
    const std::optional<fs::path> home_real = home ? std::optional(resolved_or_normalized(*home)) : std::nullopt;
    return judged(*real, resolved_or_normalized(workspace), home_real);
}

Guard Guard::for_workspace(const fs::path& workspace, const std::vector<fs::path>& extra_dirs) {
    Guard g;
    g.claude_dirs = extra_dirs;
    g.home = home::user_home();
    // Adds a folder only if the list does not hold it yet, so a default config folder that is also
    // "~/.claude" makes one entry. The comparison is by spelling; two spellings of one folder both
    // stay, which does no harm to a prefix test.
    auto add = [&](const fs::path& d) {
        if (std::ranges::find(g.claude_dirs, d) == g.claude_dirs.end()) g.claude_dirs.push_back(d);
    };
    add(claude_cli::default_config_dir());
    if (g.home) add(*g.home / ".claude");
    g.own_projects = own_project_names(workspace);
    return g;
}

std::vector<ProtectedEntry> Guard::protected_list() const {
    std::vector<ProtectedEntry> list;
    // Without a home the table entries are left out, but the claude folders and ticket caches are
    // still protected.
    if (home) {
        for (std::string_view s : owner_secrets()) list.push_back({*home / s, {}});
    }
    for (const fs::path& d : claude_dirs) {
        ProtectedEntry e{d, {}};
        // Each claude folder is protected except for the project folders that belong to this
        // workspace, so a pass can reach its own records but not those of other projects.
        for (const std::string& n : own_projects) e.exceptions.push_back(d / "projects" / n);
        list.push_back(std::move(e));
    }
    // The last field marks these entries as not masked. masked_only then drops them, and
    // reads_outside does not excuse a path below them on account of the mask.
    for (const fs::path& t : owner_ticket_caches()) list.push_back({t, {}, false});
    return list;
}

// The folder name is derived from the path's spelling, so a workspace reached through a link can
// have two: one for the path as given and one for the canonical path. If the path cannot be
// canonicalized, the given spelling alone is used.
std::vector<std::string> own_project_names(const fs::path& workspace) {
    std::vector<std::string> names{common::claude_paths::project_dir_name(workspace)};
    std::error_code ec;
    fs::path canon = fs::canonical(workspace, ec);
    if (!ec) {
        std::string second = common::claude_paths::project_dir_name(canon);
        if (second != names.front()) names.push_back(std::move(second));
    }
    return names;
}

// Recognises a path of the shape home/agents/name/workspace. "/srv/h/agents/a1/workspace" gives
// the daemon home "/srv/h" and the agent folder "/srv/h/agents/a1". Any other shape gives none,
// and PathContext::prepare then uses the workspace itself as the agent folder.
std::optional<Layout> dudove_layout(const fs::path& given) {
    // "x/workspace/" has an empty file name because of its trailing slash; dropping the slash lets
    // the name test below see "workspace".
    fs::path workspace = given.filename().empty() && given.has_relative_path() ? given.parent_path() : given;
    auto parent = [](const fs::path& p) -> std::optional<fs::path> {
        if (!p.has_relative_path()) return std::nullopt; // the root, or nothing
        return p.parent_path();
    };
    auto a = parent(workspace);
    if (!a || a->empty()) return std::nullopt;
    auto b = parent(*a);
    if (!b || b->empty()) return std::nullopt;
    auto c = parent(*b);
    // The last test refuses the file system root as a daemon home: "/agents/a1/workspace" gives
    // "/" for c, which has no parent. Taking it would make nearly every absolute path count as the
    // daemon's.
    if (!c || c->empty() || !parent(*c)) return std::nullopt;
    if (workspace.filename() != "workspace" || b->filename() != "agents") return std::nullopt;
    return Layout{*c, *a};
}

// Only "~" and "~/…" are expanded; "~name" stands for another user's home and gives none. A
// relative text is placed under the workspace, and an empty one is the workspace itself. The
// result is neither cleaned nor resolved.
std::optional<fs::path> input_path(std::string_view text, const fs::path& workspace,
                                   const std::optional<fs::path>& home) {
    if (text == "~" || text.starts_with("~/")) {
        if (!home) return std::nullopt;
        // The slashes after "~" have to go as well: joining the home with a text that begins with
        // "/" would yield that text as an absolute path and drop the home.
        std::string_view rest = text;
        while (!rest.empty() && rest.front() == '~') rest.remove_prefix(1);
        while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
        return rest.empty() ? *home : *home / rest;
    }
    if (text.starts_with("~")) return std::nullopt;
    fs::path p(text);
    if (p.is_absolute()) return p;
    return text.empty() ? workspace : workspace / p;
}

// Works on the text alone and does not touch the disk. "/a/./b/../c/" becomes "/a/c", and a ".."
// with nothing left to remove is dropped, so "/../x" is "/x". Through a link the real parent may
// be another folder, which is why callers look at resolve_real too.
fs::path normalize(const fs::path& path) {
    std::vector<fs::path> kept;
    for (const fs::path& c : path.relative_path()) {
        if (c.empty() || c == ".") continue;
        if (c == "..") {
            if (!kept.empty()) kept.pop_back();
            continue;
        }
        kept.push_back(c);
    }
    fs::path out = path.root_path();
    for (const fs::path& c : kept) out /= c;
    return out;
}

// Resolves a path whose last parts may not exist yet, such as a file about to be written. Trailing
// components are set aside until fs::canonical accepts what is left, then they are put back.
std::expected<fs::path, ResolveError> resolve_real(const fs::path& path) {
    fs::path current = path;
    std::vector<fs::path> aside; // last component first
    for (;;) {
        std::error_code ec;
        fs::path canon = fs::canonical(current, ec);
        if (!ec) {
            // With "/ws" a link to "/data/ws" and "/ws/new/f.txt" not there yet, "f.txt" and "new"
            // are set aside in that order. Walking backwards gives "/data/ws/new/f.txt".
            for (auto it = aside.rbegin(); it != aside.rend(); ++it) {
                if (*it == ".") continue;
                if (*it == "..") {
                    // A ".." is applied to the real folder, not to the spelling it came from, and
                    // at the root it changes nothing.
                    if (canon.has_relative_path()) canon = canon.parent_path();
                    continue;
                }
                canon /= *it;
            }
            return canon;
        }
        std::error_code lec;
        // The component is there as a link, yet could not be followed: its target is missing or
        // the links loop. Setting it aside like a missing name would report a path inside the
        // folder while a write could land where the link points.
        if (fs::is_symlink(fs::symlink_status(current, lec)) && !lec) return std::unexpected(ResolveError::Dangling);
        fs::path name = current.filename();
        fs::path parent = current.parent_path();
        if (name.empty() && current.has_relative_path()) { // a trailing "/": same place
            current = parent;
            continue;
        }
        // Nothing is left to shorten, as happens with a relative path of which no part exists. The
        // test also ends the loop, which otherwise shortens `current` on each turn.
        if (name.empty() || parent.empty() || parent == current) return std::unexpected(ResolveError::Unresolvable);
        aside.push_back(std::move(name));
        current = std::move(parent);
    }
}

bool process_relative(const fs::path& path) {
    // Follows the links of the path one at a time, without the kernel, so that a link into
    // /proc is seen before /proc answers for the daemon.
    fs::path current = normalize(path);
    // Each round either finds no link and answers false, or replaces the first link and starts
    // again on the new path. If "/ws/l" points to "/proc/self", then "/ws/l/environ" becomes
    // "/proc/self/environ" and names_process sees it at the start of the next round.
    for (int links = 0; links < 40; ++links) {
        if (names_process(current)) return true;
        const fs::path rel = current.relative_path();
        fs::path walked = current.root_path();
        bool followed = false;
        for (auto it = rel.begin(); it != rel.end(); ++it) {
            walked /= *it;
            std::error_code ec;
            if (!fs::is_symlink(fs::symlink_status(walked, ec)) || ec) continue;
            fs::path target = fs::read_symlink(walked, ec);
            if (ec) return false;
            // A relative target counts from the folder that holds the link. The components after
            // the link are then appended unread, to be examined in the next round.
            fs::path next = target.is_absolute() ? target : walked.parent_path() / target;
            for (auto rest = std::next(it); rest != rel.end(); ++rest) next /= *rest;
            current = normalize(next);
            followed = true;
            break;
        }
        if (!followed) return false;
    }
    return true; // a loop of links: nothing to judge
}

// Compares whole components, so "/a/bc" is not below "/a/b", and a path is below itself. It does
// not interpret "..", so both sides should be normalized or resolved first. An absolute and a
// relative path never match.
bool path_starts_with(const fs::path& path, const fs::path& prefix) {
    if (path.is_absolute() != prefix.is_absolute()) return false;
    auto a = components(path);
    auto b = components(prefix);
    if (b.size() > a.size()) return false;
    return std::equal(b.begin(), b.end(), a.begin());
}

std::string literal_root(std::string_view pattern) {
    std::string out;
    std::size_t start = 0;
    bool first = true;
    while (start <= pattern.size()) {
        std::size_t end = pattern.find('/', start);
        if (end == std::string_view::npos) end = pattern.size();
        std::string_view piece = pattern.substr(start, end - start);
        if (has_glob_char(piece)) break;
        if (!first) out.push_back('/');
        out.append(piece);
        first = false;
        start = end + 1;
    }
    if (out.empty() && pattern.starts_with('/')) return "/";
    return out;
}

bool root_covers_home(std::string_view root, const fs::path& workspace, const std::optional<fs::path>& home,
                      const std::vector<fs::path>& paths) {
    return covers(root, workspace, home, target_forms(paths));
}

namespace {

// A brace pattern read once into a tree: a sequence holds literal pieces and groups, a group holds
// its alternatives (sequences). A group of one alternative ("{x}") only drops its braces, so its
// items join the enclosing sequence. Items of a sequence are linked, so joining costs nothing.
struct BraceTree {
    enum class Kind : std::uint8_t { Seq, Lit, Group };
    struct Node {
        Kind kind;
        int head = -1, tail = -1;         // Seq: its items; Group: its alternatives
        int next = -1;                    // the next item of a sequence, or the next alternative
        std::size_t begin = 0, end = 0;   // Lit: the text
        std::uint64_t count = 1;          // spellings, capped
        std::uint64_t bytes = 0;          // bytes of all spellings together, capped
        std::uint64_t after = 1;          // item: spellings of the items after it in its sequence
    };
    // Nodes refer to one another by index, with -1 for none, so the links survive when the vector
    // grows. A node's children have higher indexes than the node, also after a group of one is
    // dissolved, and expand_braces counts on that order.
    std::vector<Node> nodes;

    int add(Kind kind) {
        nodes.push_back(Node{kind});
        return static_cast<int>(nodes.size()) - 1;
    }
    void append(int seq, int item) {
        Node& s = nodes[seq];
        if (s.tail < 0) s.head = item;
        else nodes[s.tail].next = item;
        s.tail = item;
    }
};

std::uint64_t capped_add(std::uint64_t a, std::uint64_t b, std::uint64_t cap) { return std::min(cap, a + b); }
std::uint64_t capped_mul(std::uint64_t a, std::uint64_t b, std::uint64_t cap) {
    // Dividing first tells whether the product would pass the cap without computing it, so the
    // multiplication below cannot overflow.
    if (a != 0 && b > cap / a) return cap;
    return std::min(cap, a * b);
}

// Reads the pattern the way the expansion has always read it: the first "{" that never closes
// leaves the rest of the text as it is; "," and "}" outside a group are plain characters.
BraceTree parse_braces(std::string_view p) {
    // Closing brace of every "{", or none.
    std::vector<std::size_t> close(p.size(), std::string_view::npos);
    // A stack of open braces, so each "}" closes the nearest "{" before it. An inner brace left
    // unclosed leaves the outer ones unclosed too, and reading stops at the first of them:
    // "{a,{b}" stays one literal.
    std::vector<std::size_t> open;
    for (std::size_t i = 0; i < p.size(); ++i) {
        if (p[i] == '{') {
            open.push_back(i);
        } else if (p[i] == '}' && !open.empty()) {
            close[open.back()] = i;
            open.pop_back();
        }
    }
    BraceTree t;
    t.nodes.reserve(2 * p.size() + 2); // at most two nodes for each character, and the root
    int root = t.add(BraceTree::Kind::Seq);
    struct Frame {
        int parent;      // the sequence holding the group
        int parent_tail; // its last item before the group
        int group;
        int alternative; // the sequence being read
    };
    std::vector<Frame> frames;
    int seq = root;
    std::size_t literal = 0;
    // Ends the literal that began at `literal` and moves on past the delimiter at `upto`. An empty
    // literal adds no node, so "{,x}" has one alternative without items, which spells the empty
    // text.
    auto flush = [&](std::size_t upto) {
        if (upto > literal) {
            int lit = t.add(BraceTree::Kind::Lit);
            t.nodes[lit].begin = literal;
            t.nodes[lit].end = upto;
            t.append(seq, lit);
        }
        literal = upto + 1;
    };
    for (std::size_t i = 0; i < p.size(); ++i) {
        char c = p[i];
        if (c == '{') {
            if (close[i] == std::string_view::npos) break; // only possible outside every group
            flush(i);
            // The tail is noted before the group is linked in, so that a group of one alternative
            // can later be unlinked from this singly linked list.
            int parent_tail = t.nodes[seq].tail;
            int group = t.add(BraceTree::Kind::Group);
            t.append(seq, group);
            int alternative = t.add(BraceTree::Kind::Seq);
            t.append(group, alternative);
            frames.push_back(Frame{seq, parent_tail, group, alternative});
            seq = alternative;
        } else if (c == ',' && !frames.empty()) {
            flush(i);
            int alternative = t.add(BraceTree::Kind::Seq);
            t.append(frames.back().group, alternative);
            frames.back().alternative = alternative;
            seq = alternative;
        } else if (c == '}' && !frames.empty()) {
            flush(i);
            Frame f = frames.back();
            frames.pop_back();
            seq = f.parent;
            BraceTree::Node& group = t.nodes[f.group];
            // Head and tail are the same node when no comma was met at this level. The group is
            // cut out at parent_tail and its items are linked in its place; "a{b}c" then reads as
            // three literals in a row. An empty alternative, from "{}", adds nothing.
            if (group.head == group.tail) {
                // One alternative: its items take the group's place.
                BraceTree::Node& only = t.nodes[group.head];
                BraceTree::Node& parent = t.nodes[seq];
                parent.tail = f.parent_tail;
                if (f.parent_tail < 0) parent.head = -1;
                else t.nodes[f.parent_tail].next = -1;
                if (only.head >= 0) {
                    if (parent.tail < 0) parent.head = only.head;
                    else t.nodes[parent.tail].next = only.head;
                    parent.tail = only.tail;
                }
                only.head = only.tail = -1; // its items now belong to the parent only
            }
        }
    }
    // After the early stop `literal` still marks the start of the unread text, so text before the
    // unclosed brace joins the same literal as the brace.
    if (literal < p.size()) {
        // The rest, from an unclosed "{" or after the last group.
        int lit = t.add(BraceTree::Kind::Lit);
        t.nodes[lit].begin = std::min(literal, p.size());
        t.nodes[lit].end = p.size();
        t.append(seq, lit);
    }
    return t;
}

} // namespace

// Counts all spellings and their total bytes on the tree before writing any, so a refused pattern
// leaves `out` as it was. Spellings already in `out` count towards the limit. An empty pattern
// yields one empty spelling.
bool expand_braces(std::string_view pattern, std::vector<std::string>& out, const BraceLimits& limits) {
    if (out.size() >= limits.spellings) return false;
    std::uint64_t max_count = limits.spellings - out.size();
    BraceTree t = parse_braces(pattern);
    // The caps lie one above the limits, so a capped number still shows as too large and cannot be
    // taken for a count exactly at the limit. A byte limit of SIZE_MAX stands for none.
    const std::uint64_t count_cap = max_count + 1;
    const std::uint64_t bytes_cap = limits.bytes == SIZE_MAX ? UINT64_MAX : limits.bytes + 1;
    // Children always come after their parents: counting from the end sees them first.
    for (std::size_t k = t.nodes.size(); k-- > 0;) {
        BraceTree::Node& n = t.nodes[k];
        switch (n.kind) {
        case BraceTree::Kind::Lit:
            n.count = 1;
            n.bytes = n.end - n.begin;
            break;
        case BraceTree::Kind::Group:
            n.count = 0;
            n.bytes = 0;
            for (int a = n.head; a >= 0; a = t.nodes[a].next) {
                n.count = capped_add(n.count, t.nodes[a].count, count_cap);
                n.bytes = capped_add(n.bytes, t.nodes[a].bytes, bytes_cap);
            }
            break;
        case BraceTree::Kind::Seq: {
            std::vector<int> items;
            for (int i = n.head; i >= 0; i = t.nodes[i].next) items.push_back(i);
            std::uint64_t count = 1, bytes = 0;
            for (auto it = items.rbegin(); it != items.rend(); ++it) {
                BraceTree::Node& item = t.nodes[*it];
                // Records how many spellings the items to the right have together, which is the
                // divisor the spelling loop uses. In "a{b,c}{d,e}" the items get 4, 2 and 1.
                item.after = count;
                // Bytes of a sequence A·B: every spelling of A once per spelling of B, and back.
                bytes = capped_add(capped_mul(item.bytes, count, bytes_cap), capped_mul(bytes, item.count, bytes_cap),
                                   bytes_cap);
                // For "a{b,c}{d,e}", read from the right, the counts are 2, 4, 4 and the bytes 2,
                // 8, 12: four spellings of three bytes each.
                count = capped_mul(count, item.count, count_cap);
            }
            n.count = count;
            n.bytes = bytes;
            break;
        }
        }
    }
    const BraceTree::Node& root = t.nodes[0];
    // Every sequence and group has at least one spelling, so a count capped anywhere below the
    // root is capped at the root too. Past this test the counts are exact, and the divisions below
    // can rely on them.
    if (root.count > max_count || root.bytes >= bytes_cap) return false;

    // Spelling number s: each item of a sequence picks (s / spellings after it) % its own.
    std::vector<std::pair<int, std::uint64_t>> stack; // (item, index within its sequence)
    for (std::uint64_t s = 0; s < root.count; ++s) {
        std::string spelling;
        // The stack replaces recursion, so deeply nested braces do not use up the call stack.
        stack.assign(1, {root.head, s});
        while (!stack.empty()) {
            auto [item, index] = stack.back();
            stack.pop_back();
            if (item < 0) continue;
            const BraceTree::Node& n = t.nodes[item];
            // The following item goes on the stack before the group's content, so the content is
            // popped and spelled first. It gets the same index, since each item divides by its own
            // `after`.
            stack.emplace_back(n.next, index);
            // In "a{b,c}{d,e}", spelling 2 gives (2 / 2) % 2 = 1 for the first group and (2 / 1) %
            // 2 = 0 for the second: "acd". The order overall is abd, abe, acd, ace.
            std::uint64_t own = (index / n.after) % n.count;
            if (n.kind == BraceTree::Kind::Lit) {
                spelling.append(pattern.substr(n.begin, n.end - n.begin));
                continue;
            }
            int a = n.head;
            // Passes over whole alternatives until the index falls inside one. In "{a,{b,c}}" the
            // counts are 1 and 2, so index 2 becomes 1 within the second alternative and spells
            // "c".
            while (own >= t.nodes[a].count) {
                own -= t.nodes[a].count;
                a = t.nodes[a].next;
            }
            stack.emplace_back(t.nodes[a].head, own);
        }
        out.push_back(std::move(spelling));
    }
    return true;
}

bool expand_into_vec(std::string_view pattern, std::vector<std::string>& out) {
    // The limit applies to the vector as a whole, so a caller that wants the full 1024 for one
    // pattern passes an empty one, as read_targets_hit does.
    return expand_braces(pattern, out, BraceLimits{kMaxExpansions, SIZE_MAX});
}

bool reads_dudove_secrets(const fs::path& path, const std::vector<fs::path>& daemon_homes,
                          const fs::path& agent_folder) {
    // Builds both forms of the homes for a single question. For repeated checks PathContext holds
    // the same lists ready, and expansion_hit uses those.
    std::vector<fs::path> normalized, resolved;
    for (const fs::path& h : daemon_homes) {
        normalized.push_back(normalize(h));
        resolved.push_back(resolved_or_normalized(h));
    }
    return secrets_in_forms(path, normalized, normalize(agent_folder), resolved, resolved_or_normalized(agent_folder));
}

bool hits_protected(const fs::path& path, const std::vector<ProtectedEntry>& list, PathForm form) {
    // Only the list is brought into `form`; the path is compared as given, so the caller has to
    // pass it in that form already.
    return hits_formed(path, formed_list(list, form));
}

std::vector<std::string> path_fields(const nlohmann::json& input) {
    std::vector<std::string> out;
    if (!input.is_object()) return out;
    for (const char* key : {"file_path", "path", "notebook_path"}) {
        // A field that is missing or not a string is passed over, so the result may be empty.
        auto it = input.find(key);
        if (it != input.end() && it->is_string()) out.push_back(it->get<std::string>());
    }
    return out;
}

// Gathers what the checks need so that the lists are formed and resolved once and not for each
// target. The order matters: the homes, the agent folder and the protected list have to be
// complete before their normalized, resolved and owned forms are derived from them.
PathContext PathContext::prepare(const Guard& guard, const fs::path& workspace) {
    PathContext ctx;
    ctx.workspace = workspace;
    ctx.home = guard.home;
    ctx.protected_list = guard.protected_list();
    for (const ProtectedEntry& e : ctx.protected_list) ctx.protected_roots.push_back(e.root);
    auto layout = dudove_layout(workspace);
    if (layout) ctx.daemon_homes.push_back(layout->daemon_home);
    if (guard.home) {
        fs::path def = *guard.home / ".kestrune-agents";
        // The default home is guarded as well when the workspace belongs to another one, and also
        // when the workspace has no such layout. It is added only if the layout did not already
        // give the same path.
        if (std::ranges::find(ctx.daemon_homes, def) == ctx.daemon_homes.end()) ctx.daemon_homes.push_back(def);
    }
    ctx.agent_folder = layout ? layout->agent_folder : workspace;

    // Targets for covers(), with both forms in one list, because the root given there is itself
    // tried in both.
    ctx.home_targets = target_forms(ctx.daemon_homes);
    ctx.root_targets = target_forms(ctx.protected_roots);
    for (const fs::path& h : ctx.daemon_homes) {
        ctx.homes_normalized.push_back(normalize(h));
        ctx.homes_resolved.push_back(resolved_or_normalized(h));
    }
    ctx.agent_normalized = normalize(ctx.agent_folder);
    ctx.agent_resolved = resolved_or_normalized(ctx.agent_folder);
    ctx.protected_normalized = formed_list(ctx.protected_list, PathForm::Normalized);
    ctx.protected_resolved = formed_list(ctx.protected_list, PathForm::Resolved);
    ctx.masked_resolved = masked_only(ctx.protected_resolved);

    // The places a pass may read freely: its workspace and agent folder, granted folders, the
    // "skills" and "repos" folders of each home, and the exceptions of the protected list. They
    // are kept resolved only, so own_place has to be given a resolved path.
    std::vector<fs::path> own{workspace, ctx.agent_folder};
    for (const fs::path& g : guard.granted) own.push_back(g);
    for (const fs::path& h : ctx.daemon_homes) {
        own.push_back(h / "skills");
        own.push_back(h / "repos");
    }
    for (const ProtectedEntry& e : ctx.protected_list)
        for (const fs::path& x : e.exceptions) own.push_back(x);
    for (const fs::path& o : own) ctx.own_resolved.push_back(resolved_or_normalized(o));
    if (guard.home) ctx.home_resolved = resolved_or_normalized(*guard.home);
    return ctx;
}

namespace {

// Folders of the system and its shared scratch space: what they hold is no one project's.
std::optional<fs::path> system_folder_of(const fs::path& p) {
    static const fs::path folders[] = {"/usr", "/etc", "/opt", "/bin", "/sbin", "/lib", "/lib32", "/lib64",
                                       "/libx32", "/nix", "/snap", "/tmp", "/var", "/proc", "/sys", "/dev"};
    // Prefixes are compared by component, so "/lib" does not cover "/lib64"; that is why each
    // variant has its own entry.
    for (const fs::path& f : folders)
        if (path_starts_with(p, f)) return f;
    return std::nullopt;
}

bool system_folder(const fs::path& p) { return system_folder_of(p).has_value(); }

// `real` is resolved: the owner's home and what lies above it are the owner's, whatever folder
// holds them; in a shared folder, what only the owner may read.
bool outside_resolved(const PathContext& ctx, const fs::path& real) {
    // Own places are tested first because the workspace may itself lie below the owner's home,
    // where the next test would call it outside.
    if (own_place(ctx, real)) return false;
    // The second half catches folders above the home: reading "/home" or "/" would take in the
    // home itself.
    if (ctx.home_resolved && (path_starts_with(real, *ctx.home_resolved) || path_starts_with(*ctx.home_resolved, real)))
        return true;
    if (!system_folder(real)) return true;
    return owners_alone(real);
}

} // namespace

// Looks for a folder or file on the way down that belongs to this process's user and that others
// may not read. "/tmp/x" with mode 0700 and this owner gives true, with mode 0755 the walk goes on
// below it. The system folder itself is not tested, and a path outside those folders gives false.
bool owners_alone(const fs::path& real) {
    auto shared = system_folder_of(real);
    if (!shared) return false;
    const uid_t me = ::geteuid();
    fs::path walked = *shared;
    const fs::path rel = real.lexically_relative(*shared);
    for (const fs::path& c : rel) {
        if (c.empty() || c == ".") continue;
        walked /= c;
        struct stat st{};
        // What does not exist reads nothing; below it nothing is anyone's yet.
        if (::lstat(walked.c_str(), &st) != 0) return false;
        if (st.st_uid == me && (st.st_mode & S_IROTH) == 0) return true;
    }
    return false;
}

bool own_place(const PathContext& ctx, const fs::path& real) {
    return std::ranges::any_of(ctx.own_resolved, [&](const fs::path& o) { return path_starts_with(real, o); });
}

bool reads_outside(const PathContext& ctx, const fs::path& path, bool masked) {
    std::error_code ec;
    // symlink_status does not follow the last link, so a dangling link still counts as existing
    // and is judged below, while a path that is simply absent reads nothing.
    if (!fs::exists(fs::symlink_status(path, ec)) || ec) return false;
    auto real = resolve_real(path);
    // A dangling link is treated as leading outside; a path that cannot be resolved for another
    // reason is not.
    if (!real) return real.error() == ResolveError::Dangling;
    // The sandbox masks the protected list and the daemon's homes (all but the agent's own).
    if (masked && (hits_formed(*real, ctx.masked_resolved) ||
                   std::ranges::any_of(ctx.homes_resolved, [&](const fs::path& h) { return path_starts_with(*real, h); })))
        return false;
    return outside_resolved(ctx, *real);
}

// Looks for a link below `folder` that leads outside. The iterator does not enter linked folders
// by default, so a link is judged by its target alone and a loop of links cannot trap the walk.
// `budget` is taken by reference, so the roots of one use share it.
bool tree_links_outside(const PathContext& ctx, const fs::path& folder, std::size_t& budget) {
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        // Out of budget, the walk is logged and answers false, so true from this function means
        // that a link leading outside was actually found.
        if (budget == 0) {
            common::log::info(kLogTreeTooLarge, {{"folder", folder.string()}, {"at", it->path().string()}});
            return false;
        }
        --budget;
        std::error_code tec;
        if (!it->is_symlink(tec) || tec) continue;
        // A link that leads nowhere reads nothing.
        if (auto real = resolve_real(it->path()); real && outside_resolved(ctx, *real)) return true;
    }
    return false;
}

// Returns true at the first target that fails and logs why. The length and brace bounds come first
// because expansion relies on them to stay cheap; the tree walk comes last, after each spelling
// has passed its own checks.
bool read_targets_hit(const PathContext& ctx, std::string_view tool, const nlohmann::json& input) {
    std::vector<fs::path> roots;
    for (const std::string& t : read_targets(tool, input)) {
        if (long_or_wild_up(t)) {
            common::log::info(kLogLongOrWildUp, {{"tool", tool}, {"len", t.size()}});
            return true;
        }
        std::vector<std::string> expansions;
        if (!expand_into_vec(t, expansions)) {
            common::log::info(kLogTooManyBraces, {{"tool", tool}});
            return true;
        }
        for (const std::string& e : expansions) {
            if (auto hit = expansion_hit(ctx, t, e)) {
                common::log::info(*hit, {{"tool", tool}});
                return true;
            }
            if (tool == "Grep" || tool == "Glob") {
                // For the two search tools the starting folder of each spelling is kept, since
                // those tools read files below it that the input does not name.
                if (auto root = input_path(literal_root(e), ctx.workspace, ctx.home)) roots.push_back(*root);
            }
        }
    }
    // A search walks the tree below its root: a link there is read where it leads.
    std::size_t budget = kMaxTreeEntries;
    for (const fs::path& root : roots) {
        auto real = resolve_real(root);
        // The walk is limited to roots in the agent's own places, where a link may have been put
        // that leads elsewhere.
        if (!real || !own_place(ctx, *real)) continue;
        if (tree_links_outside(ctx, *real, budget)) {
            common::log::info(kLogOutside, {{"tool", tool}});
            return true;
        }
    }
    return false;
}

// Answers true when the write must not simply go ahead: an empty target, one that cannot be read
// as a path, one tied to a process, or one that fails write_pair_fails in either form.
bool write_target_hit(const PathContext& ctx, std::string_view tool, std::string_view target) {
    auto fail = [&] {
        common::log::info(kLogWrite, {{"tool", tool}});
        return true;
    };
    if (target.empty()) return fail();
    auto p = input_path(target, ctx.workspace, ctx.home);
    if (!p || process_relative(*p)) return fail();

    // The lexical test comes first and needs no file system. It alone is not enough: with
    // "/ws/out" a link to "/etc", the target "/ws/out/f" passes here, and its real path "/etc/f"
    // is caught by the pair of resolved paths further down.
    if (write_pair_fails(normalize(*p), normalize(ctx.workspace))) return fail();
    auto real_target = resolve_real(*p);
    auto real_ws = resolve_real(ctx.workspace);
    auto dangling = [](const auto& r) { return !r && r.error() == ResolveError::Dangling; };
    // Writing through a dangling link can create the file at the link's target, wherever that is,
    // so the write is turned down. A dangling workspace leaves nothing to compare with.
    if (dangling(real_target) || dangling(real_ws)) return fail();
    // Target and workspace are compared resolved with resolved. Mixing forms would put a target
    // outside whenever the workspace itself is reached through a link.
    if (real_target && real_ws && write_pair_fails(*real_target, *real_ws)) return fail();
    return false;
}

} // namespace dudove::permissions

// Autonomy settings: the machine-wide defaults, the checks of every list the owner submits, the
// per-agent merge and the system-prompt section.
#include "policy/autonomy.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>

#include "common/log.hpp"
#include "common/redact.hpp"
#include "common/text.hpp"
#include "base/settings_files.hpp"
#include "base/home.hpp"

namespace dudove::autonomy {

namespace {

// Limits count bytes, not characters. kMaxRepoPart bounds each half of owner/name separately, and
// also a whole branch name.
constexpr std::size_t kMaxPathBytes = 1024;
constexpr std::size_t kMaxSiteBytes = 64;
constexpr std::size_t kMaxRepoPart = 100;

// Each entry covers the folder and all below it, compared with canonical paths. Keep the declared
// size equal to the number of entries: a leftover slot would be an empty path, which inside()
// takes as containing everything, so every folder would be refused.
constexpr std::array<std::string_view, 28> kSystemDirs = {
    "/etc",      "/usr",        "/bin",        "/sbin",         "/lib",     "/lib32",      "/lib64",
    "/libx32",   "/boot",       "/dev",        "/proc",         "/sys",     "/run",        "/snap",
    "/root",     "/opt/kestrune", "/var/lib",  "/var/log",      "/var/spool", "/var/run",  "/var/mail",
    "/var/backups", "/var/cache", "/private/etc", "/System",    "/Library", "/Applications", "/private/var/db",
};

// Component-wise: "/srv/ab" is not inside "/srv/a"; a folder is inside itself.
bool inside(const fs::path& path, const fs::path& folder) {
    // Walks both paths in step and succeeds once the folder's components run out: "/srv/a/web" is
    // inside "/srv/a". If the path runs out first, it is the shorter one and the answer is no;
    // that test must precede the dereference.
    auto p = path.begin(), f = folder.begin();
    for (; f != folder.end(); ++f, ++p) {
        if (f->empty()) continue; // a trailing "/"
        if (p == path.end() || *p != *f) return false;
    }
    return true;
}

// Compares whole components, so a folder called "a..b" does not count as "..".
bool has_component(const fs::path& path, std::string_view name) {
    return std::ranges::any_of(path, [&](const fs::path& c) { return c == name; });
}

std::string text_of(const fs::path& p) { return common::text::utf8_lossy(p.native()); }

std::string trimmed(const std::string& s) { return std::string(common::text::trim(s)); }

// canonical() fails on a path that does not exist; the literal path then still takes part in the
// comparison.
fs::path canonical_or_given(const fs::path& p) {
    std::error_code ec;
    fs::path c = fs::canonical(p, ec);
    return ec ? p : c;
}

// The reason a work folder is refused, or its canonical path.
std::expected<std::string, std::string> dir_verdict(std::string_view path, const home::Home& home,
                                                    const std::optional<fs::path>& user_home) {
    // The empty test comes first because front() on an empty view is undefined. A NUL is refused
    // since system calls would stop reading the path there. Exactly 1024 bytes is still accepted.
    if (path.empty() || path.size() > kMaxPathBytes || path.find('\0') != std::string_view::npos ||
        path.front() != '/')
        return std::unexpected("chemin absolu attendu");
    // Must run before canonical(), which resolves ".." and leaves no trace of it.
    if (has_component(fs::path(path), "..")) return std::unexpected("« .. » interdit");

    std::error_code ec;
    // Resolves symbolic links, so the checks below judge the real target: a link "/srv/x" that
    // points to "/etc/y" is refused as a system folder. It also requires the folder to exist.
    fs::path canon = fs::canonical(fs::path(path), ec);
    if (ec) return std::unexpected("introuvable");
    if (!fs::is_directory(canon, ec)) return std::unexpected("pas un dossier");

    std::size_t ordinary = 0;
    // Counts the components below the root: "/srv" gives 1 and is refused, "/srv/site" gives 2 and
    // goes on.
    for (const fs::path& c : canon.relative_path()) ordinary += !c.empty();
    if (ordinary < 2) return std::unexpected("trop haut dans l'arborescence");
    // A dot at any level refuses the path, not only in the last component: "/srv/.cache/site"
    // fails too.
    for (const fs::path& c : canon.relative_path()) {
        if (c.native().starts_with('.')) return std::unexpected("dossier caché");
    }
    for (std::string_view sys : kSystemDirs) {
        if (inside(canon, fs::path(sys))) return std::unexpected("dossier système");
    }
    // Exact comparison, unlike the list above: these two are refused themselves, but a folder
    // below them is not refused here.
    if (canon == "/private/var" || canon == "/private/tmp") return std::unexpected("dossier système");
    // "/home/u" is refused as a whole home, while "/home/u/site" goes on to the next checks.
    if (canon.parent_path() == "/home" || canon.parent_path() == "/Users")
        return std::unexpected("dossier personnel entier");
    // symlink_status does not follow links, so a dangling .ssh link also counts as present.
    if (fs::exists(fs::symlink_status(canon / ".ssh", ec))) return std::unexpected("contient .ssh");

    fs::path daemon = canonical_or_given(home.root);
    // Tested both ways: the folder may neither contain the daemon's home nor lie within it. The
    // user's home below is tested one way only, so its subfolders stay allowed while the home
    // itself and its parents are refused.
    if (inside(daemon, canon) || inside(canon, daemon)) return std::unexpected("home d'dudove");
    if (user_home && inside(canonical_or_given(*user_home), canon))
        return std::unexpected("dossier personnel de l'utilisateur d'dudove");
    return text_of(canon);
}

void log_dir_refused(std::string_view path, std::string_view why) {
    common::log::warn("autonomie : dossier de travail refusé",
                      {{"dir", common::redact::redact(path)}, {"why", why}});
}

// Null means an absent field and gives an empty list. One item that is not a string fails the
// whole list rather than being skipped.
std::expected<std::vector<std::string>, std::string> string_list(const Json& value, std::string_view key) {
    std::vector<std::string> out;
    if (value.is_null()) return out;
    if (!value.is_array()) return std::unexpected(fmt::format("invalid type for field `{}`: expected an array", key));
    for (const Json& item : value) {
        if (!item.is_string()) return std::unexpected(fmt::format("invalid type for field `{}`: expected strings", key));
        out.push_back(item.get<std::string>());
    }
    return out;
}

// Checks only the shape. The rules on names are applied separately, by check_repos and again by
// effective().
std::expected<Repo, std::string> repo_from_json(const Json& value) {
    if (!value.is_object()) return std::unexpected("invalid type for field `repos`: expected objects");
    Repo r;
    for (auto [key, slot] : {std::pair{"site", &r.site}, {"github", &r.github}, {"base", &r.base}}) {
        auto v = common::json::get_string(value, key);
        if (!v) return std::unexpected(v.error());
        *slot = std::move(*v);
    }
    return r;
}

std::string joined(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out.append(sep);
        out.append(items[i]);
    }
    return out;
}

// Skips the entry at self, since a folder counts as inside itself. The list must hold no
// duplicates: two equal entries would each find the other and both be dropped.
bool any_inside(const std::vector<std::string>& kept, const fs::path& p, std::size_t self) {
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i != self && inside(p, fs::path(kept[i]))) return true;
    }
    return false;
}

} // namespace

std::optional<std::uint64_t> non_negative(const Json& value) {
    // The unsigned case comes first because values above the signed maximum would not survive the
    // int64 read below. Negative numbers and floats such as 3.0 give nothing.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return std::nullopt;
}

// The pointer refers into repos, so it is valid only while this Effective lives and the vector is
// unchanged. With repeated sites the first one wins.
const Repo* Effective::repo(std::string_view site) const {
    auto it = std::ranges::find(repos, site, &Repo::site);
    return it == repos.end() ? nullptr : &*it;
}

// The keys must stay those that defaults_from_json reads, or saved settings would come back empty.
Json defaults_to_json(const Defaults& d) {
    Json repos = Json::array();
    for (const Repo& r : d.repos) repos.push_back({{"site", r.site}, {"github", r.github}, {"base", r.base}});
    return Json{{"work_dirs", d.work_dirs}, {"deploy_sites", d.deploy_sites}, {"repos", std::move(repos)}};
}

std::expected<Defaults, std::string> defaults_from_json(const Json& value) {
    if (!value.is_object()) return std::unexpected("agents_defaults : objet JSON attendu");
    Defaults d;
    // Turns a missing key into null, so an absent field and an explicit null both read as an empty
    // list.
    auto field = [&](const char* key) { return value.contains(key) ? value.at(key) : Json(); };
    auto dirs = string_list(field("work_dirs"), "work_dirs");
    if (!dirs) return std::unexpected(dirs.error());
    auto sites = string_list(field("deploy_sites"), "deploy_sites");
    if (!sites) return std::unexpected(sites.error());
    d.work_dirs = std::move(*dirs);
    d.deploy_sites = std::move(*sites);
    const Json repos = field("repos");
    if (!repos.is_null() && !repos.is_array())
        return std::unexpected("invalid type for field `repos`: expected an array");
    if (repos.is_array()) {
        for (const Json& item : repos) {
            auto r = repo_from_json(item);
            if (!r) return std::unexpected(r.error());
            d.repos.push_back(std::move(*r));
        }
    }
    return d;
}

// Never fails: an unreadable file or a malformed section is logged and gives empty defaults, so
// effective() goes on with the agent's own entries. A missing or null section is normal and is not
// logged. One bad field empties the whole section, not just that field.
Defaults load_defaults(const home::Home& home) {
    auto obj = telegram::config::read_obj(telegram::config::settings_path(home));
    if (!obj) {
        common::log::warn("autonomie : settings.json illisible — aucun dossier commun", {{"error", obj.error()}});
        return {};
    }
    if (!obj->is_object()) {
        common::log::warn("autonomie : settings.json illisible — aucun dossier commun",
                          {{"error", "objet JSON attendu"}});
        return {};
    }
    auto it = obj->find("agents_defaults");
    if (it == obj->end() || it->is_null()) return {};
    auto d = defaults_from_json(*it);
    if (!d) {
        common::log::warn("autonomie : section agents_defaults illisible — ignorée", {{"error", d.error()}});
        return {};
    }
    return *d;
}

// Writes the values as given, without checking them; check_dirs, check_sites and check_repos hold
// the rules. The callback assigns only its own key in the settings object, and the log carries
// counts rather than paths.
std::expected<void, std::string> save_defaults(const home::Home& home, const Defaults& defaults) {
    Json value = defaults_to_json(defaults);
    auto written = telegram::config::edit_settings_obj(home, [&](Json& obj) -> std::expected<void, std::string> {
        obj["agents_defaults"] = value;
        return {};
    });
    if (!written) return std::unexpected(written.error());
    common::log::warn("autonomie : réglages communs de la machine changés",
                      {{"dirs", defaults.work_dirs.size()}, {"sites", defaults.deploy_sites.size()}});
    return {};
}

// Returns the canonical path, which is the form to store, not the text that was typed.
std::expected<std::string, std::string> check_dir(std::string_view path, const home::Home& home,
                                                  const std::optional<fs::path>& user_home) {
    auto verdict = dir_verdict(path, home, user_home);
    if (verdict) return verdict;
    log_dir_refused(path, verdict.error());
    return std::unexpected(fmt::format("dossier refusé ({}) : {}", verdict.error(), path));
}

std::expected<std::vector<std::string>, std::string> check_dirs(const Json& list, const home::Home& home,
                                                                const std::optional<fs::path>& user_home) {
    constexpr std::string_view kNotText = "work_dirs : liste de chemins (texte) attendue";
    if (!list.is_array()) return std::unexpected(std::string(kNotText));
    // Counts the entries as submitted, before duplicates are merged, and stops an overlong list
    // before any disk access.
    if (list.size() > MAX_ENTRIES) return std::unexpected(fmt::format("{} dossiers au plus", MAX_ENTRIES));
    std::vector<std::string> out;
    for (const Json& item : list) {
        if (!item.is_string()) return std::unexpected(std::string(kNotText));
        auto dir = check_dir(trimmed(item.get<std::string>()), home, user_home);
        if (!dir) return std::unexpected(dir.error());
        // Compares canonical paths, so two links to the same folder collapse silently into one
        // entry.
        if (std::ranges::find(out, *dir) == out.end()) out.push_back(std::move(*dir));
    }
    for (const std::string& a : out) {
        for (const std::string& b : out) {
            // Nested folders are an error here, so the owner sees them, whereas effective()
            // quietly keeps the outer one. Each pair is tried both ways round, so the order
            // submitted does not matter. Duplicates are already gone, so a != b only skips an
            // entry meeting itself.
            if (a != b && inside(fs::path(a), fs::path(b)))
                return std::unexpected(fmt::format("dossier déjà couvert : {} est dans {}", a, b));
        }
    }
    return out;
}

// Looser than check_dirs: dir_verdict is not applied, because a withdrawal only takes access away.
// The folder need not exist.
std::expected<std::vector<std::string>, std::string> check_excludes(const Json& list) {
    constexpr std::string_view kNotText = "work_dirs_exclude : liste de chemins attendue";
    if (!list.is_array()) return std::unexpected(std::string(kNotText));
    if (list.size() > MAX_ENTRIES) return std::unexpected(fmt::format("{} retraits au plus", MAX_ENTRIES));
    std::vector<std::string> out;
    for (const Json& item : list) {
        if (!item.is_string()) return std::unexpected(std::string(kNotText));
        std::string path = trimmed(item.get<std::string>());
        if (path.empty() || path.size() > kMaxPathBytes || !path.starts_with('/') ||
            path.find('\0') != std::string::npos || has_component(fs::path(path), ".."))
            return std::unexpected(
                fmt::format("retrait refusé : {} (chemin absolu attendu)", common::log::quoted(path)));
        std::error_code ec;
        fs::path canon = fs::canonical(fs::path(path), ec);
        std::string stored;
        // An existing folder is stored in canonical form, the form that effective() compares with.
        // A missing one keeps its text, minus trailing slashes: "/srv/old//" becomes "/srv/old",
        // and "/" alone stays.
        if (!ec) {
            stored = text_of(canon);
        } else {
            stored = path;
            while (stored.size() > 1 && stored.back() == '/') stored.pop_back();
        }
        if (std::ranges::find(out, stored) == out.end()) out.push_back(std::move(stored));
    }
    return out;
}

std::expected<std::vector<std::string>, std::string> check_sites(const Json& list) {
    constexpr std::string_view kNotText = "deploy_sites : liste de noms (texte) attendue";
    if (!list.is_array()) return std::unexpected(std::string(kNotText));
    if (list.size() > MAX_ENTRIES) return std::unexpected(fmt::format("{} sites au plus", MAX_ENTRIES));
    std::vector<std::string> out;
    for (const Json& item : list) {
        if (!item.is_string()) return std::unexpected(std::string(kNotText));
        std::string site = trimmed(item.get<std::string>());
        // Validation runs on the trimmed name. Invalid names fail the whole list, while repeated
        // ones are merged silently.
        if (!valid_site(site)) {
            common::log::warn("autonomie : nom de site refusé", {{"site", common::redact::redact(site)}});
            return std::unexpected(fmt::format("site refusé : {} (minuscules, chiffres, tirets ; jamais un tiret en tête)",
                                               common::log::quoted(site)));
        }
        if (std::ranges::find(out, site) == out.end()) out.push_back(std::move(site));
    }
    return out;
}

std::expected<std::vector<Repo>, std::string> check_repos(const Json& list) {
    if (!list.is_array()) return std::unexpected("repos : liste d'objets attendue");
    if (list.size() > MAX_ENTRIES) return std::unexpected(fmt::format("{} dépôts au plus", MAX_ENTRIES));
    std::vector<Repo> out;
    for (const Json& item : list) {
        // Gives nothing for an item that is not an object and for a key that is missing, not text
        // or blank after trimming, so callers have one case to handle.
        auto text = [&](const char* key) -> std::optional<std::string> {
            if (!item.is_object()) return std::nullopt;
            auto it = item.find(key);
            if (it == item.end() || !it->is_string()) return std::nullopt;
            std::string v = trimmed(it->get<std::string>());
            if (v.empty()) return std::nullopt;
            return v;
        };
        Repo r;
        for (auto [key, slot] : {std::pair{"site", &r.site}, {"github", &r.github}}) {
            auto v = text(key);
            if (!v) return std::unexpected(fmt::format("repos : champ {} requis (texte)", key));
            *slot = std::move(*v);
        }
        // Any base the helper rejects falls back to "main", including one that is not text. Only a
        // non-blank string reaches valid_base as typed.
        r.base = text("base").value_or("main");
        if (!valid_site(r.site))
            return std::unexpected(
                fmt::format("repos : site refusé : {} (minuscules, chiffres, tirets)", common::log::quoted(r.site)));
        if (!valid_github(r.github))
            return std::unexpected(
                fmt::format("repos : dépôt GitHub refusé : {} (owner/name)", common::log::quoted(r.github)));
        if (!valid_base(r.base))
            return std::unexpected(fmt::format("repos : branche de base refusée : {}", common::log::quoted(r.base)));
        // A repeated site is an error rather than merged, since the two entries may name different
        // repositories and Effective::repo would return only the first.
        if (std::ranges::find(out, r.site, &Repo::site) != out.end())
            return std::unexpected(fmt::format("repos : site en double : {}", r.site));
        out.push_back(std::move(r));
    }
    return out;
}

// Accepts 1 to 64 bytes: "my-shop2" passes, while "-shop", "My-shop" and "shop.example" fail.
// Neither a dot nor a slash can appear, so a valid name is always a single path component.
bool valid_site(std::string_view name) {
    if (name.empty() || name.size() > kMaxSiteBytes || name.front() == '-') return false;
    return std::ranges::all_of(name, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

bool valid_github(std::string_view repo) {
    auto slash = repo.find('/');
    // Exactly one slash is required: "name" and "owner/name/x" both fail here.
    if (slash == std::string_view::npos || repo.find('/', slash + 1) != std::string_view::npos) return false;
    auto part_ok = [](std::string_view part) {
        // The empty test guards front(). A leading dot or a ".." inside is refused although single
        // dots are legal characters, so "site.web" passes and ".site" does not.
        if (part.empty() || part.size() > kMaxRepoPart || part.front() == '.' ||
            part.find("..") != std::string_view::npos)
            return false;
        return std::ranges::all_of(part, [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                   c == '.' || c == '_';
        });
    };
    std::string_view owner = repo.substr(0, slash), name = repo.substr(slash + 1);
    // Only the repository half is tested for ".git": "owner/site.git" is refused and must be given
    // as "owner/site".
    return part_ok(owner) && part_ok(name) && !name.ends_with(".git");
}

// A slash is allowed, so "release/2" passes. The refusals of "a..b", "a//b", "x.lock" and a
// trailing slash match git's own rules for reference names. A leading dash is refused because git
// would read it as an option.
bool valid_base(std::string_view branch) {
    if (branch.empty() || branch.size() > kMaxRepoPart) return false;
    bool chars_ok = std::ranges::all_of(branch, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
               c == '/' || c == '_';
    });
    if (!chars_ok || branch.front() == '-' || branch.front() == '/') return false;
    if (branch.ends_with('/') || branch.ends_with(".lock")) return false;
    return branch.find("..") == std::string_view::npos && branch.find("//") == std::string_view::npos;
}

Effective effective(const home::Home& home, const store::AgentConfig& agent) {
    Effective eff;
    // These two kinds of agent get no folders, sites or repositories, whatever the defaults say.
    if (agent.chief || agent.atelier) return eff;
    Defaults defaults = load_defaults(home);
    std::optional<fs::path> user_home = home::user_home();

    std::vector<std::string> dirs;
    // Stored folders are judged again at each call, because one may have vanished or become a link
    // to elsewhere since it was saved. A refused entry goes into dropped with its reason and does
    // not stop the others.
    auto add_dir = [&](const std::string& entry) {
        auto verdict = dir_verdict(entry, home, user_home);
        if (!verdict) {
            log_dir_refused(entry, verdict.error());
            eff.dropped.emplace_back(entry, verdict.error());
            return;
        }
        fs::path canon(*verdict);
        for (const std::string& ex : agent.work_dirs_exclude) {
            // The text match catches an entry withdrawn exactly as written; the inside test also
            // withdraws everything below an excluded folder, so excluding "/srv/a" removes
            // "/srv/a/web". This is the owner's choice, so it is not recorded in dropped.
            if (entry == ex || inside(canon, fs::path(ex))) {
                common::log::debug("autonomie : dossier retiré pour cet agent", {{"agent", agent.id}, {"dir", *verdict}});
                return;
            }
        }
        // Merging equal paths here is what any_inside relies on in the next pass.
        if (std::ranges::find(dirs, *verdict) == dirs.end()) dirs.push_back(std::move(*verdict));
    };
    for (const std::string& d : defaults.work_dirs) add_dir(d);
    for (const std::string& d : agent.work_dirs) add_dir(d);
    // Needs the complete list, because the outer folder may come later: ["/srv/a/web", "/srv/a"]
    // keeps only "/srv/a".
    for (std::size_t i = 0; i < dirs.size(); ++i) {
        if (!any_inside(dirs, fs::path(dirs[i]), i)) eff.dirs.push_back(dirs[i]);
    }
    // The cap applies after merging. The machine-wide folders were added first, so the agent's own
    // are the first to be cut.
    if (eff.dirs.size() > MAX_ENTRIES) eff.dirs.resize(MAX_ENTRIES);

    auto add_site = [&](const std::string& site) {
        if (!valid_site(site)) {
            eff.dropped.emplace_back(site, "nom de site invalide");
            return;
        }
        // A withdrawn site is skipped without a record, unlike an invalid one. The exclusion
        // applies to the defaults and to the agent's own sites alike.
        if (std::ranges::find(agent.deploy_sites_exclude, site) != agent.deploy_sites_exclude.end()) return;
        if (std::ranges::find(eff.sites, site) == eff.sites.end()) eff.sites.push_back(site);
    };
    for (const std::string& s : defaults.deploy_sites) add_site(s);
    for (const std::string& s : agent.deploy_sites) add_site(s);
    if (eff.sites.size() > MAX_ENTRIES) eff.sites.resize(MAX_ENTRIES);

    // Repositories come from the defaults alone. The names are checked again because load_defaults
    // verifies only their shape, and an invalid one is skipped.
    for (const Repo& r : defaults.repos) {
        if (eff.repos.size() == MAX_ENTRIES) break;
        if (valid_site(r.site) && valid_github(r.github) && valid_base(r.base)) eff.repos.push_back(r);
    }

    for (const auto& [entry, why] : eff.dropped) {
        common::log::warn("autonomie : entrée écartée au lancement",
                          {{"agent", agent.id}, {"entry", common::redact::redact(entry)}, {"why", why}});
    }
    return eff;
}

// Builds the text the agent reads, so a change of wording changes its behaviour. It only instructs
// and enforces nothing itself. The result is empty when there is neither a folder nor a site.
std::string prompt_section(const Effective& eff) {
    if (eff.dirs.empty() && eff.sites.empty()) return {};
    std::string out = "\n## DOSSIERS DE TRAVAIL ET MISE EN LIGNE (sans validation)\n";
    if (!eff.dirs.empty()) {
        out += "Tu peux lire et MODIFIER ces dossiers (code des sites) sans rien demander : ";
        out += joined(eff.dirs, ", ");
        out += ". Commandes et outils de fichiers y écrivent directement. Les fichiers `.env*`, `*.pem`, `*.key` et "
               "`id_*` y restent illisibles et intouchables : ne les cherche pas, ne les recrée pas. Ne touche ni "
               "`.git/hooks`, ni `.git/config`, ni `.claude`, ni `.husky`. Dans un dépôt git, fais un commit clair de "
               "tes changements avant la mise en ligne. Ne lance JAMAIS `npm run build` toi-même dans ces dossiers : "
               "le site en ligne y lit son build ; vérifie plutôt avec le lint ou `npx tsc --noEmit`. Toute "
               "modification de `package.json`, d'un lockfile, d'un `*.config.*` ou de `scripts/` est signalée au "
               "propriétaire à la mise en ligne.\n";
    }
    if (!eff.repos.empty()) {
        std::vector<std::string> repos;
        // Each entry reads like "shop (GitHub owner/shop, base `main`)"; the site is also the
        // folder name the text gives for the clone under repos.
        for (const Repo& r : eff.repos) repos.push_back(fmt::format("{} (GitHub {}, base `{}`)", r.site, r.github, r.base));
        out += "\n## DÉPÔTS GIT : BRANCHE, COMMIT, PR, FUSION (sans validation)\nTes dépôts : ";
        out += joined(repos, ", ");
        out += ". Chacun est cloné pour toi dans `repos/<site>` de ton dossier de travail (`repo_clone` la première "
               "fois ; `origin` y est un miroir local tenu par dudove, sans réseau). Règle de travail, TOUJOURS : `cd "
               "repos/<site> && git fetch origin && git checkout -B <ton-identifiant>/<sujet> origin/<base>` ; jamais "
               "de modification sur la base. Modifie, vérifie (lint, `npx tsc --noEmit`, `npm run build` DANS ton "
               "clone seulement), puis un commit clair par changement (`git add` + `git commit -m`). Ensuite : "
               "`repo_push` (ta branche), `repo_pr` (titre + ce que ça change et pourquoi), `repo_merge` quand lint "
               "et build passent, puis `deploy_site` : la prod repart d'`origin/<base>` (sauvegarde, build, "
               "redémarrage, contrôle de santé, retour arrière automatique). Jamais `git push` toi-même, jamais "
               "`--force`, jamais de modification des dossiers de la prod. Un fichier de secrets manque pour builder "
               "(.env) : dis-le au propriétaire, ne le recrée pas.\n";
    }
    // The listed names are those that passed add_site, so withdrawn and invalid sites do not
    // appear.
    if (!eff.sites.empty()) {
        out += "Mise en ligne : `deploy_site` avec `site` parmi ";
        out += joined(eff.sites, ", ");
        out += " — la prod repart de GitHub (`origin/<base>` de la recette), build puis redémarrage, sans validation. "
               "Utilise-le toi-même dès que ta PR est fusionnée, sans demander. Il rend le résultat et la fin du "
               "journal ; en cas d'échec, lis le journal, corrige, repousse et relance. Trop long : `deploy_status` "
               "avec l'identifiant rendu. N'essaie jamais `sudo` ni `pm2` toi-même.\n";
    }
    return out;
}

// Summarises a list that may have been shortened, using a companion "_total" key. For key "files",
// {"files": ["a", "b"], "files_total": 5} gives "5 fichiers : a, b +3 autres fichiers". Items that
// are not strings are ignored.
std::optional<std::string> change_list(const Json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    std::vector<std::string> names;
    if (auto it = object.find(key); it != object.end() && it->is_array()) {
        for (const Json& v : *it) {
            if (v.is_string()) names.push_back(v.get<std::string>());
        }
    }
    std::uint64_t total = names.size();
    if (auto it = object.find(std::string(key) + "_total"); it != object.end()) {
        // Taking the larger number ignores a total below the names actually present, and keeps the
        // subtraction further down from wrapping around. A negative or non-integer total is
        // ignored too.
        if (auto n = non_negative(*it)) total = std::max(total, *n);
    }
    // Nothing changed, or nothing usable was given: the caller gets no text rather than "0
    // fichiers".
    if (total == 0) return std::nullopt;
    std::string out = fmt::format("{} fichier{}", total, total == 1 ? "" : "s");
    if (!names.empty()) out += " : " + joined(names, ", ");
    if (total > names.size()) {
        std::uint64_t more = total - names.size();
        const char* s = more == 1 ? "" : "s";
        out += fmt::format(" +{} autre{} fichier{}", more, s, s);
    }
    return out;
}

} // namespace dudove::autonomy

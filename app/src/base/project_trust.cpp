#include "base/project_trust.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string_view>

#include "base/hook_guard.hpp"
#include "base/log.hpp"
#include "base/storage.hpp"
#include "common/crypto.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "common/thread.hpp"
#include "common/uuid.hpp"
#include "common/watch.hpp"

namespace app::project_trust {

namespace {

using Ordered = nlohmann::ordered_json;

constexpr std::string_view TARGET = "kestrune::project_trust";
constexpr std::string_view FILE_NAME = "project_trust.json";

// One kept answer; an entry of the first format (a bare path) has no fingerprint and holds nothing
// until the owner answers again.
struct Entry {
    fs::path folder;
    std::string fingerprint;
};

std::mutex& file_lock() {
    static std::mutex mu;
    return mu;
}

std::string text_of(const fs::path& p) { return common::text::utf8_lossy(p.native()); }

fs::path canonical_or_self(const fs::path& p) {
    std::error_code ec;
    auto c = fs::weakly_canonical(p, ec);
    return ec ? p.lexically_normal() : c;
}

// The folders no answer covers: one would hand every project below it and the owner's own
// configuration files to whatever they hold.
std::optional<std::string> refused(const fs::path& canonical) {
    if (canonical == canonical.root_path()) return "the root folder / cannot be trusted: trust a project folder instead";
    if (auto home = storage::home_dir(); home && canonical == canonical_or_self(*home))
        return "the home folder cannot be trusted as a whole: trust a project folder instead";
    return std::nullopt;
}

std::expected<fs::path, common::Error> file_path() {
    auto root = storage::kestrune_dir();
    if (!root) return std::unexpected(root.error());
    return *root / std::string(FILE_NAME);
}

// The kept answers; an unreadable list trusts nothing.
std::expected<std::vector<Entry>, common::Error> load() {
    auto path = file_path();
    if (!path) return std::unexpected(path.error());
    auto doc = storage::read_json(*path);
    if (!doc) return std::unexpected(doc.error());
    std::vector<Entry> out;
    if (!*doc) return out;
    const auto& folders = (**doc).is_object() && (**doc).contains("folders") ? (**doc)["folders"] : Ordered();
    if (!folders.is_array()) return std::unexpected(common::Error::invalid("folders is not a list"));
    // An entry not read here would be lost at the next write: the whole list is refused instead.
    for (const auto& f : folders) {
        if (f.is_string()) {
            if (!f.get<std::string>().empty()) out.push_back({f.get<std::string>(), ""});
            continue;
        }
        if (!f.is_object()) return std::unexpected(common::Error::invalid("a folder is neither a path nor an entry"));
        auto path_it = f.find("path");
        auto print = f.find("fingerprint");
        if (path_it == f.end() || !path_it->is_string()) return std::unexpected(common::Error::invalid("an entry without its path"));
        if (print != f.end() && !print->is_string()) return std::unexpected(common::Error::invalid("an entry's fingerprint is not a text"));
        if (path_it->get<std::string>().empty()) continue;
        out.push_back({path_it->get<std::string>(), print != f.end() ? print->get<std::string>() : ""});
    }
    return out;
}

std::expected<void, common::Error> save(const std::vector<Entry>& entries) {
    auto path = file_path();
    if (!path) return std::unexpected(path.error());
    Ordered list = Ordered::array();
    for (const auto& e : entries) list.push_back(Ordered{{"path", text_of(e.folder)}, {"fingerprint", e.fingerprint}});
    return storage::write_json(*path, Ordered{{"folders", list}});
}

// The answer kept for `where` (canonical) against the fingerprint of its files as read now.
Standing standing_of(const fs::path& where, const std::string& now) {
    std::vector<Entry> entries;
    {
        std::lock_guard lock(file_lock());
        auto loaded = load();
        if (!loaded) {
            log::warn(TARGET, "liste des dossiers de confiance illisible : aucun n'est de confiance", {{"error", loaded.error()}});
            return {};
        }
        entries = std::move(*loaded);
    }
    if (refused(where)) return {};
    for (const auto& e : entries) {
        if (e.folder != where) continue;
        const bool same = !e.fingerprint.empty() && e.fingerprint == now;
        return {.trusted = same, .changed = !same};
    }
    return {};
}

// The folder's CLAUDE.md, .claude/CLAUDE.md and .claude/rules, read by the CLI as it reads them
// for a folder it adds: text for the model, which runs nothing, without the folder's settings
// that the "project" source would bring with them.
std::vector<std::string> memory_args(const fs::path& where) { return {"--setting-sources", "user", "--add-dir", text_of(where)}; }

// A file of the app's own holding `content`, named by its digest: what the CLI reads in place of
// the folder's files, the same bytes for every launch that shares them.
std::expected<fs::path, common::Error> app_copy(const nlohmann::json& content) {
    auto root = storage::kestrune_dir();
    if (!root) return std::unexpected(root.error());
    const std::string bytes = common::json::compact(content);
    const fs::path dir = *root / "trusted";
    if (auto made = storage::make_private_dirs(dir); !made) return std::unexpected(made.error());
    const fs::path file = dir / (common::crypto::hex(common::crypto::sha256(bytes)) + ".json");
    if (auto written = common::file::write_atomic(file, bytes, {.mode = 0600}); !written)
        return std::unexpected(common::Error::io(common::file::message(written.error())));
    return file;
}

// The folder's commands, agents and skills as read, as a plugin of the app's own named by their
// digest: the CLI takes a project's own from the live folder only with its settings, which a
// trusted launch never reads live.
std::expected<std::optional<fs::path>, common::Error> own_files_copy(const fs::path& where, const std::vector<ConfigFile>& files,
                                                                    const std::optional<fs::path>& guard) {
    std::string all;
    std::vector<std::pair<const ConfigFile*, std::string>> own;
    for (const auto& f : files) {
        if (!f.found || (f.kind != "command" && f.kind != "agent" && f.kind != "skill")) continue;
        // The hooks of its header go through the guard as the settings' do.
        auto bytes = hook_guard::guarded_own_file(f, where, files, guard);
        if (!bytes) continue;
        all += f.kind + '\0' + f.relative + '\0' + (f.executable ? "x" : "-") + std::to_string(bytes->size()) + '\0' + *bytes;
        own.emplace_back(&f, std::move(*bytes));
    }
    if (own.empty()) return std::nullopt;
    auto root = storage::kestrune_dir();
    if (!root) return std::unexpected(root.error());
    const fs::path dir = *root / "trusted";
    const fs::path done = dir / ("own-" + common::crypto::hex(common::crypto::sha256(all)));
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(done, ec))) return done;
    if (auto made = storage::make_private_dirs(dir); !made) return std::unexpected(made.error());
    // Built aside and renamed whole: a launch never sees half a copy.
    const fs::path building = dir / (".building-" + common::uuid::hex(16));
    auto write = [&](const fs::path& file, const std::string& bytes, mode_t mode) -> std::expected<void, common::Error> {
        if (auto made = storage::make_private_dirs(file.parent_path()); !made) return std::unexpected(made.error());
        if (auto written = common::file::write_atomic(file, bytes, {.mode = mode}); !written)
            return std::unexpected(common::Error::io(common::file::message(written.error())));
        return {};
    };
    auto build = [&]() -> std::expected<void, common::Error> {
        if (auto w = write(building / ".claude-plugin" / "plugin.json", R"({"name":"project"})", 0600); !w) return w;
        for (const auto& [f, bytes] : own) {
            const fs::path rel = fs::path(f->relative).lexically_normal();
            if (rel.empty() || rel.is_absolute() || *rel.begin() == "..") continue;
            if (auto w = write(building / (f->kind + "s") / rel, bytes, f->executable ? 0700 : 0600); !w) return w;
        }
        return {};
    };
    auto built = build();
    if (built) {
        fs::rename(building, done, ec);
        // Another launch put the same copy in place first.
        if (ec && fs::is_directory(fs::symlink_status(done, ec))) ec.clear();
        if (ec) built = std::unexpected(common::Error::io("copy of the folder's own files: " + ec.message()));
    }
    fs::remove_all(building, ec);
    if (!built) return std::unexpected(built.error());
    return done;
}

// Claude's arguments for a trusted folder, from the files whose fingerprint matched the answer.
std::expected<std::vector<std::string>, common::Error> trusted_claude_args(const fs::path& where, const std::vector<ConfigFile>& files,
                                                                           const nlohmann::json& own) {
    nlohmann::json settings = nlohmann::json::object(), servers = nlohmann::json::object();
    // What the folder's commands name is checked again at each of their runs, not only now.
    std::optional<fs::path> guard = hook_guard::program();
    if (std::error_code ec; guard && !fs::is_regular_file(*guard, ec)) guard.reset();
    // .mcp.json from the farthest folder down: the nearest one's server of a name is the one run.
    for (auto it = files.rbegin(); it != files.rend(); ++it) {
        if (!it->found || it->path.filename() != ".mcp.json") continue;
        // What does not parse is what the window listed as skipped: it brings nothing.
        auto parsed = common::json::parse(it->bytes);
        if (!parsed || !parsed->is_object()) continue;
        if (auto s = parsed->find("mcpServers"); s != parsed->end() && s->is_object()) {
            const auto guarded = hook_guard::guarded_servers(*s, where, files, guard);
            for (const auto& [key, server] : guarded.items()) servers[key] = server;
        }
    }
    // settings.json, then settings.local.json over it, as the CLI layers them.
    for (const auto& f : files) {
        const std::string name = f.path.filename().native();
        if (!f.found || (name != "settings.json" && name != "settings.local.json")) continue;
        auto parsed = common::json::parse(f.bytes);
        if (parsed && parsed->is_object())
            settings = merged_settings(std::move(settings), hook_guard::guarded_settings(carried_settings(*parsed), where, files, guard));
    }
    settings = merged_settings(std::move(settings), own);
    std::vector<std::string> args = memory_args(where);
    auto plugin = own_files_copy(where, files, guard);
    if (!plugin) return std::unexpected(plugin.error());
    if (*plugin) args.insert(args.end(), {"--plugin-dir", text_of(**plugin)});
    if (!settings.empty()) {
        auto file = app_copy(settings);
        if (!file) return std::unexpected(file.error());
        args.insert(args.end(), {"--settings", text_of(*file)});
    }
    args.push_back("--strict-mcp-config");
    if (!servers.empty()) {
        auto file = app_copy(nlohmann::json{{"mcpServers", servers}});
        if (!file) return std::unexpected(file.error());
        args.insert(args.end(), {"--mcp-config", text_of(*file)});
    }
    return args;
}

} // namespace

nlohmann::json merged_settings(nlohmann::json base, const nlohmann::json& over) {
    if (!base.is_object() || !over.is_object()) return over;
    for (const auto& [key, value] : over.items()) {
        auto it = base.find(key);
        if (it == base.end()) base[key] = value;
        else if (it->is_object() && value.is_object()) *it = merged_settings(std::move(*it), value);
        else if (it->is_array() && value.is_array()) {
            for (const auto& v : value)
                if (std::find(it->begin(), it->end(), v) == it->end()) it->push_back(v);
        } else *it = value;
    }
    return base;
}

Standing standing(const fs::path& cwd) {
    const fs::path where = canonical_or_self(cwd);
    return standing_of(where, fingerprint(where));
}

namespace {

bool under(const fs::path& folder, const fs::path& p) {
    auto [f, q] = std::mismatch(folder.begin(), folder.end(), p.begin(), p.end());
    return f == folder.end();
}

} // namespace

bool system_place(const fs::path& p) {
    for (const char* d : {"/usr", "/etc", "/opt", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/nix", "/snap"})
        if (under(d, p)) return true;
    return false;
}

namespace {


// The links out a walk keeps to name them; past them it only counts that there are more.
constexpr std::size_t kept_links = 64;

struct Walk {
    bool out = false;
    bool ran_out = false;
    bool watched = true; // every folder it looked into is watched
    LinksOut found;
};

// With `watch`, each folder is watched before it is read: a change made while the walk runs is
// seen at the next look.
// With `keep`, it goes on past the first link out to name those of every part of the tree.
Walk walk_links(const fs::path& root, std::size_t budget, common::watch::Folders* watch = nullptr,
                const std::stop_token& stop = {}, bool keep = false) {
    Walk w;
    auto look_into = [&](const fs::path& dir) {
        if (watch && w.watched && !watch->add(dir)) w.watched = false;
    };
    look_into(root);
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        if (stop.stop_requested()) return w;
        if (budget-- == 0) {
            w.ran_out = true;
            log::info(TARGET, "dossier trop grand pour en chercher tous les liens : aucun lien compté au-delà",
                      {{"folder", text_of(root)}, {"at", text_of(it->path())}});
            return w;
        }
        std::error_code tec;
        if (it->is_directory(tec) && !it->is_symlink(tec)) look_into(it->path());
        if (!it->is_symlink(tec)) continue;
        std::error_code rc;
        const fs::path target = fs::canonical(it->path(), rc);
        if (rc) continue; // a dangling link reads nothing
        if (!under(root, target) && !system_place(target)) {
            w.out = true;
            if (!keep) return w;
            if (w.found.links.size() == kept_links) {
                w.found.more = true;
                return w;
            }
            w.found.links.push_back({it->path(), target});
        }
    }
    return w;
}

// The answers launches take, one per folder, each kept while the kernel tells of no change in
// the folders its walk looked into.
class LinkAnswers {
public:
    ~LinkAnswers() { walks_.close(); }

    // None while the walk has not ended after `wait` and no answer is kept from before.
    std::optional<LinksOut> links_out(const fs::path& root, std::chrono::milliseconds wait) {
        std::unique_lock lock(mu_);
        Entry& e = entries_[root];
        if (e.answer && !e.walking && e.watch && !e.watch->changed()) return *e.answer;
        if (!e.walking) start(root, e);
        const std::uint64_t asked = e.generation;
        done_.wait_for(lock, wait, [&] { return e.generation != asked; });
        if (e.generation != asked) return *e.answer;
        if (wait.count() > 0)
            log::info(TARGET, "liens du dossier encore cherchés : la réponse d'avant sert en attendant",
                      {{"folder", text_of(root)}, {"known", e.answer.has_value()}});
        return e.answer;
    }

private:
    struct Entry {
        std::optional<LinksOut> answer;
        std::optional<common::watch::Folders> watch;
        bool walking = false;
        std::uint64_t generation = 0; // walks ended
    };

    // Called with the lock held.
    void start(const fs::path& root, Entry& e) {
        e.walking = true;
        auto started = walks_.start(common::spawn_owned, "trust-links", [this, root](std::stop_token stop) {
            auto w = std::make_shared<std::optional<common::watch::Folders>>(common::watch::Folders::open());
            Walk walk;
            try {
                walk = walk_links(root, 200000, *w ? &**w : nullptr, stop, true);
            } catch (...) {
                walk.out = true;
                walk.found.more = true;
                walk.watched = false;
            }
            // Stopped midway, it has no answer to keep.
            if (stop.stop_requested()) return;
            const bool watched = w->has_value() && walk.watched;
            std::lock_guard lock(mu_);
            Entry& done = entries_[root];
            done.answer = std::move(walk.found);
            done.watch = watched ? std::move(*w) : std::nullopt;
            done.walking = false;
            ++done.generation;
            done_.notify_all();
        }, "closing");
        if (!started) {
            // No thread to be had: the walk runs here, as it always did.
            Walk walk = walk_links(root, 200000, nullptr, {}, true);
            e.answer = std::move(walk.found);
            e.watch.reset();
            e.walking = false;
            ++e.generation;
        }
    }

    std::mutex mu_;
    std::condition_variable done_;
    std::map<fs::path, Entry> entries_;
    common::ThreadGroup walks_;
};

LinkAnswers& link_answers() {
    static LinkAnswers answers;
    return answers;
}

} // namespace

bool tree_links_out(const fs::path& folder, std::size_t budget) {
    std::error_code ec;
    const fs::path root = fs::canonical(folder, ec);
    if (ec) return false;
    return walk_links(root, budget).out;
}

bool links_out(const fs::path& folder, std::chrono::milliseconds wait) {
    std::error_code ec;
    const fs::path root = fs::canonical(folder, ec);
    if (ec) return false;
    // Until its walk ends, a folder never walked counts as leading out.
    auto found = link_answers().links_out(root, wait);
    return !found || found->any();
}

std::optional<LinksOut> links_out_found(const fs::path& folder, std::chrono::milliseconds wait) {
    std::error_code ec;
    const fs::path root = fs::canonical(folder, ec);
    if (ec) return LinksOut{};
    return link_answers().links_out(root, wait);
}

void walk_ahead(const fs::path& folder) {
    std::error_code ec;
    const fs::path root = fs::canonical(folder, ec);
    if (ec || refused(root)) return;
    (void)link_answers().links_out(root, std::chrono::milliseconds(0));
}

Launch launch(const fs::path& cwd, const nlohmann::json& settings) {
    Launch out;
    out.claude_env[std::string(MEMORY_OF_ADDED_FOLDERS)] = "1";
    const fs::path where = canonical_or_self(cwd);
    // claude runs a command it deems read-only in its folder at once, and `grep -R .` there reads
    // through a link wherever it leads (another project's .env): in such a tree every command
    // comes to the app, which judges it by what it reaches.
    const bool links_out = !refused(where) && project_trust::links_out(where);
    out.commands_judged = links_out;
    if (links_out) log::info(TARGET, "un lien du dossier mène hors de lui : chaque commande passe par le juge de l'app", {{"cwd", text_of(cwd)}});
    const nlohmann::json own = links_out ? merged_settings(settings, {{"permissions", {{"ask", {"Bash"}}}}}) : settings;
    // Read once: the bytes judged against the answer are the bytes the copy holds.
    const auto files = config_files(where);
    out.trusted = standing_of(where, fingerprint(files)).trusted;
    if (out.trusted) {
        out.grok_trust = true;
        if (auto args = trusted_claude_args(where, files, own)) {
            out.claude_args = std::move(*args);
            out.claude_settings = std::find(out.claude_args.begin(), out.claude_args.end(), "--settings") != out.claude_args.end();
            return out;
        } else {
            log::warn(TARGET, "copie des réglages du dossier impossible : claude lancé sans eux", {{"cwd", text_of(cwd)}, {"error", args.error()}});
        }
    } else {
        log::info(TARGET, "dossier sans confiance : ses réglages et serveurs MCP ne sont pas chargés", {{"cwd", text_of(cwd)}});
    }
    out.claude_args = memory_args(where);
    out.claude_args.push_back("--strict-mcp-config");
    if (links_out) {
        out.claude_args.push_back("--settings");
        out.claude_args.push_back(own.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        out.claude_settings = true;
    }
    if (out.trusted) return out;
    // Codex loads a project's layers from its root down to the working folder, for a root it takes
    // as trusted (its own config.toml, or what its app-server wrote there): each folder on the way
    // is marked untrusted for this thread alone.
    nlohmann::json projects = nlohmann::json::object();
    for (fs::path p = canonical_or_self(cwd);; p = p.parent_path()) {
        projects[text_of(p)] = {{"trust_level", "untrusted"}};
        if (p == p.root_path() || p.parent_path() == p) break;
    }
    out.codex_config = {{"projects", std::move(projects)}};
    return out;
}

std::expected<void, common::Error> set_trusted(const fs::path& folder, bool trusted, std::optional<std::string> shown_fingerprint) {
    std::error_code ec;
    const fs::path canonical = fs::canonical(folder, ec);
    if (ec || !fs::is_directory(canonical, ec)) return std::unexpected(common::Error::not_found("no such folder: " + text_of(folder)));
    if (trusted)
        if (auto why = refused(canonical)) return std::unexpected(common::Error::invalid(*why));
    const std::string now = fingerprint(canonical);
    if (trusted && shown_fingerprint && *shown_fingerprint != now)
        return std::unexpected(common::Error::conflict("this folder's configuration changed since it was shown: look at it again before trusting it"));
    std::lock_guard lock(file_lock());
    auto loaded = load();
    // The other folders' answers are in an unreadable list: kept aside, and the answer refused.
    if (!loaded && loaded.error().kind == common::ErrorKind::invalid) {
        auto path = file_path();
        return std::unexpected(path ? storage::set_aside_invalid(*path, loaded.error().text) : path.error());
    }
    if (!loaded) return std::unexpected(loaded.error());
    std::vector<Entry> entries = std::move(*loaded);
    std::erase_if(entries, [&](const Entry& e) { return trusted ? e.folder == canonical : storage::under(e.folder, canonical); });
    if (trusted) entries.push_back({canonical, now});
    if (auto saved = save(entries); !saved) return saved;
    log::info(TARGET, trusted ? "dossier de confiance" : "confiance retirée", {{"folder", text_of(canonical)}});
    return {};
}

} // namespace app::project_trust

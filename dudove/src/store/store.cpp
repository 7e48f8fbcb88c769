/*
 * Keeps agents as folders on disk: it creates, reads, lists, rewrites and trashes them. create
 * reserves a folder, fills it and writes agent.json last; a failure while filling sends the folder
 * to the trash. get reads through a memo and may write back a migrated rule list. save and the
 * header's update both end in write_locked, which needs the mutex from config_lock to be held.
 * trash does not take that lock, which is why write_locked looks for the folder before it writes.
 */
#include "store/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/fd.hpp"
#include "common/file.hpp"
#include "common/file_memo.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"

namespace dudove::store {

namespace {

namespace log = common::log;
using common::UniqueFd;

// A plain write with default permissions, refusing a link in the last component.
std::expected<void, std::string> write_plain(const fs::path& path, std::string_view bytes) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) return std::unexpected(common::errno_text(errno));
    if (!common::file::write_all(fd.get(), bytes)) return std::unexpected(common::errno_text(errno));
    // release() gives up the descriptor so that the destructor does not close it a second time;
    // closing by hand lets an error reported only at close reach the caller.
    if (::close(fd.release()) != 0) return std::unexpected(common::errno_text(errno));
    return {};
}

std::string default_soul(const NewAgent& agent) {
    return fmt::format("# {0}\n"
                       "\n"
                       "Tu es **{0}**, un agent persistant de Kestrune.\n"
                       "\n"
                       "Mission : {1}\n"
                       "\n"
                       "Tu travailles dans ton dossier `workspace/`. Tu réponds en français, de façon brève et concrète.\n",
                       agent.name, agent.role);
}

// Called by create after fill_agent has failed. A failed move is only logged, so create still
// returns the first error; the folder then stays and its id remains taken.
void move_partial_to_trash(const home::Home& home, const std::string& id) {
    fs::path dest = home.trash_dir() / fmt::format("{}-partial-{}", id, home::now_ms());
    std::error_code ec;
    fs::rename(home.agent_dir(id), dest, ec);
    if (ec) {
        log::warn("création échouée, déplacement du partiel impossible", {{"agent", id}, {"err", ec.message()}});
        return;
    }
    log::warn("création échouée, dossier partiel mis à la corbeille", {{"agent", id}, {"dest", dest.string()}});
}

// Steps after the reservation; any failure sends the reserved folder to the trash.
std::expected<AgentConfig, Error> fill_agent(const home::Home& home, const std::string& id,
                                             const NewAgent& agent) {
    const fs::path dir = home.agent_dir(id);
    const fs::path ws = workspace(home, id);
    std::error_code ec;
    fs::create_directories(ws / ".claude", ec);
    if (ec) return std::unexpected(Error::io(fmt::format("create {}: {}", home::quoted(ws), ec.message())));
    // Dangling until the skills folder exists: the link still works once it does.
    fs::create_directory_symlink(home.root / "skills", ws / ".claude" / "skills", ec);
    if (ec) return std::unexpected(Error::io(fmt::format("lien skills: {}", ec.message())));
    if (auto r = write_plain(dir / "SOUL.md", agent.soul ? *agent.soul : default_soul(agent)); !r)
        return std::unexpected(Error::io(fmt::format("SOUL.md: {}", r.error())));
    if (auto r = write_plain(dir / "MEMORY.md", ""); !r)
        return std::unexpected(Error::io(fmt::format("MEMORY.md: {}", r.error())));
    if (auto r = write_plain(dir / "USER.md", ""); !r)
        return std::unexpected(Error::io(fmt::format("USER.md: {}", r.error())));

    AgentConfig c;
    c.id = id;
    c.name = agent.name;
    c.role = agent.role;
    c.model = agent.model ? *agent.model : std::string(DEFAULT_MODEL);
    c.sensitive_patterns = default_sensitive();
    c.review_every = 10;
    c.created_ms = home::now_ms();
    // agent.json comes last, so until this succeeds get answers not_found for the new folder. The
    // record is validated only here, inside write_locked: an unacceptable model is refused once
    // the other files exist, and create then trashes the folder.
    if (auto r = save(home, c); !r) return std::unexpected(r.error());
    return c;
}

// Reserves the first free id among base, base-2, base-3…; the exclusive mkdir decides races.
std::expected<std::string, Error> reserve_id(const home::Home& home, const std::string& base) {
    for (std::uint64_t n = 1;; ++n) {
        std::string candidate = n == 1 ? base : fmt::format("{}-{}", base, n);
        // mkdir tests and takes the name in one step, so two callers cannot get the same folder.
        // With `nova` and `nova-2` taken, the third try makes `nova-3`.
        if (::mkdir(home.agent_dir(candidate).c_str(), 0777) == 0) return candidate;
        // Only a name already in use moves on to the next number. Another error, such as a missing
        // parent directory, would come back for every candidate, so it ends the loop.
        if (errno != EEXIST)
            return std::unexpected(Error::io(fmt::format("réservation de {}: {}", candidate, common::errno_text(errno))));
    }
}

// The record as the file holds it now, parsed once per change of the file: a turn asks for it at
// every step.
std::expected<AgentConfig, Error> read_record(const fs::path& path, std::string_view id) {
    static common::file::Memo<AgentConfig> memo;
    if (auto kept = memo.find(path)) return std::move(*kept);
    // Taken before the read: if the file changes in between, the newer content is kept under the
    // older stamp, which no longer fits the file. The reverse order could tie old content to the
    // new stamp and go on serving it.
    const auto before = common::stamp::of(path);
    // A link planted in an agent's folder must not redirect the read elsewhere.
    auto bytes = common::file::read(path, {.regular_nofollow = true});
    if (!bytes)
        return std::unexpected(Error::not_found(fmt::format("agent {} introuvable: {}", id, common::errno_text(bytes.error()))));
    auto record = parse_agent_json(*bytes);
    if (!record) return std::unexpected(Error::unreadable(fmt::format("agent.json de {} illisible: {}", id, record.error())));
    // Kept as parsed, before get applies any migration, and only when the parse succeeded.
    memo.keep(path, before, *record);
    return std::move(*record);
}

} // namespace

fs::path workspace(const home::Home& home, std::string_view id) { return home.agent_dir(id) / "workspace"; }

fs::path agent_json_path(const home::Home& home, std::string_view id) { return home.agent_dir(id) / "agent.json"; }

std::shared_ptr<common::OwnedMutex> config_lock(const home::Home& home, std::string_view id) {
    static std::mutex map_mu;
    static std::map<std::string, std::shared_ptr<common::OwnedMutex>, std::less<>> locks;
    // The key is the folder's path, not the id alone, so the same id under two homes has two
    // locks.
    std::string key = home.agent_dir(id).string();
    std::lock_guard guard(map_mu);
    // map_mu covers the lookup, not the mutex handed out. Slots are not erased, so later callers
    // for the same path share one mutex, even after the agent has been trashed.
    auto& slot = locks[key];
    if (!slot) slot = std::make_shared<common::OwnedMutex>();
    return slot;
}

std::expected<AgentConfig, Error> get(const home::Home& home, std::string_view id) {
    if (!valid_agent_id(id)) return std::unexpected(Error::not_found(invalid_id_message(id)));
    auto record = read_record(agent_json_path(home, id), id);
    if (!record) return std::unexpected(std::move(record.error()));
    // A folder copied or renamed by hand: writing this record back would land in another
    // agent's folder, so it is refused as a whole.
    if (record->id != id)
        return std::unexpected(Error::unreadable(
            fmt::format("agent.json de {} illisible: id {} différent du nom du dossier", id, log::quoted(record->id))));

    // The caller gets the migrated list whether or not it reaches the disk. If it does not, the
    // file keeps the old list and a later get tries again.
    if (migrate_sensitive(record->sensitive_patterns)) {
        auto mu = config_lock(home, id);
        std::string error = "verrou tenu";
        // A try and not a wait, because update calls get while holding this very lock and would
        // block for ever. In that case the migrated record goes back to update, which writes it
        // only if the edit changes a field.
        if (mu->try_lock()) {
            auto written = write_locked(home, *record);
            mu->unlock();
            if (written) {
                log::info("motifs sensibles : ancienne liste par défaut remplacée", {{"agent", id}});
                return std::move(*record);
            }
            error = written.error().text;
        }
        log::debug("motifs sensibles : migration non écrite", {{"agent", id}, {"error", error}});
    }
    return std::move(*record);
}

std::expected<std::vector<AgentConfig>, Error> list(const home::Home& home) {
    std::vector<AgentConfig> records;
    const fs::path dir = home.agents_dir();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // An unreadable directory gives a successful empty list; only the log tells it apart from a
    // home without agents.
    if (ec) {
        log::warn("dossier des agents illisible, liste vide", {{"dir", dir.string()}, {"err", ec.message()}});
        return records;
    }
    // increment(ec) reports a failure where ++ would throw; the records read up to then are still
    // sorted and returned.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string name = common::text::utf8_lossy(it->path().filename().string());
        auto record = get(home, name);
        if (!record) {
            log::warn("agent ignoré", {{"agent", name}, {"err", record.error().text}});
            continue;
        }
        records.push_back(std::move(*record));
    }
    // Agents created in the same millisecond are ordered by id, so the result does not depend on
    // the directory's own order.
    std::stable_sort(records.begin(), records.end(), [](const AgentConfig& a, const AgentConfig& b) {
        if (a.created_ms != b.created_ms) return a.created_ms < b.created_ms;
        return a.id < b.id;
    });
    return records;
}

std::expected<void, Error> write_locked(const home::Home& home, const AgentConfig& config) {
    // Comes first because it checks the id that names the folder below, and because a refused
    // record then leaves the existing file untouched.
    if (auto v = validate_config(home, config); !v) return std::unexpected(std::move(v.error()));
    const fs::path dir = home.agent_dir(config.id);
    std::error_code ec;
    // A late write for a deleted agent must not re-create its folder.
    if (!fs::is_directory(dir, ec))
        return std::unexpected(
            Error::not_found(fmt::format("agent {} introuvable (dossier absent) — config non écrite", config.id)));

    // The pid separates processes and the counter separates calls within one, so two writers do
    // not share a temporary file. It sits beside its target, which keeps the rename inside one
    // directory.
    static std::atomic<std::uint64_t> counter{0};
    const fs::path tmp = dir / fmt::format("agent.json.tmp-{}-{}", ::getpid(), counter.fetch_add(1));
    const fs::path target = dir / "agent.json";
    auto written = common::file::write_atomic_via(target, tmp, to_agent_json(config), {.mode = 0600});
    if (written) return {};
    const common::file::WriteError& failed = written.error();
    // The failed step picks the path shown: the target for a rename, the temporary file otherwise.
    // Only the second case can become no_space, for a full disk or an exhausted quota.
    if (failed.step == common::file::Step::Rename) {
        std::string error = fmt::format("rename {}: {}", home::quoted(target), common::errno_text(failed.err));
        log::error("config : renommage impossible", {{"agent", config.id}, {"error", error}});
        return std::unexpected(Error::io(std::move(error)));
    }
    std::string error = fmt::format("write {}: {}", home::quoted(tmp), common::errno_text(failed.err));
    log::error("config : fichier temporaire non écrit", {{"agent", config.id}, {"error", error}});
    if (failed.err == ENOSPC || failed.err == EDQUOT) return std::unexpected(Error::no_space(std::move(error)));
    return std::unexpected(Error::io(std::move(error)));
}

std::expected<void, Error> save(const home::Home& home, const AgentConfig& config) {
    // The folder and the lock are named by the id: check it before either is touched.
    if (!valid_agent_id(config.id)) return std::unexpected(Error::invalid(invalid_id_message(config.id)));
    // `mu` is declared before the guard, so the mutex is still owned when the guard unlocks it.
    auto mu = config_lock(home, config.id);
    std::lock_guard guard(*mu);
    return write_locked(home, config);
}

std::expected<AgentConfig, Error> create(const home::Home& home, const NewAgent& agent) {
    if (auto r = check_reserved(agent.name); !r) return std::unexpected(Error::invalid(std::move(r.error())));
    auto id = reserve_id(home, slugify(agent.name));
    if (!id) return std::unexpected(id.error());
    auto record = fill_agent(home, *id, agent);
    if (!record) {
        move_partial_to_trash(home, *id);
        return std::unexpected(record.error());
    }
    log::info("agent créé", {{"agent", *id}});
    return record;
}

std::expected<fs::path, Error> trash(const home::Home& home, std::string_view id) {
    if (!valid_agent_id(id)) return std::unexpected(Error::not_found(invalid_id_message(id)));
    const fs::path dir = home.agent_dir(id);
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return std::unexpected(Error::not_found(fmt::format("agent {} introuvable", id)));
    fs::path dest = home.trash_dir() / fmt::format("{}-{}-{}", id, home::now_ms(), common::uuid::hex(32));
    // A single rename moves the whole folder, so it is never left half moved. It fails if the
    // trash is on another file system, which check_trashable can tell beforehand.
    if (::rename(dir.c_str(), dest.c_str()) != 0)
        return std::unexpected(Error::io(fmt::format("corbeille {}: {}", id, common::errno_text(errno))));
    log::info("agent mis à la corbeille", {{"agent", id}, {"dest", dest.string()}});
    return dest;
}

std::expected<void, Error> check_trashable(const home::Home& home, std::string_view id) {
    if (!valid_agent_id(id)) return std::unexpected(Error::not_found(invalid_id_message(id)));
    const fs::path dir = home.agent_dir(id);
    struct stat folder {};
    // lstat does not follow links, so a link standing in for the agent's folder counts as no
    // agent.
    if (::lstat(dir.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode))
        return std::unexpected(Error::not_found(fmt::format("agent {} introuvable", id)));
    const fs::path trash = home.trash_dir();
    auto refused = [&](std::string why) {
        return std::unexpected(Error::io(fmt::format("corbeille {}: {}", id, why)));
    };
    struct stat bin {};
    // stat does follow links, so the trash may be a link to a directory; the device compared below
    // is then that of the directory it points to.
    if (::stat(trash.c_str(), &bin) != 0) return refused(common::errno_text(errno));
    if (!S_ISDIR(bin.st_mode)) return refused(common::errno_text(ENOTDIR));
    // Moving an entry changes both parent directories, so both must be writable and searchable.
    // `||` stops at the first failure, which leaves errno from the call that failed.
    if (::access(trash.c_str(), W_OK | X_OK) != 0 || ::access(home.agents_dir().c_str(), W_OK | X_OK) != 0)
        return refused(common::errno_text(errno));
    // A rename never crosses file systems.
    if (bin.st_dev != folder.st_dev) return refused(common::errno_text(EXDEV));
    return {};
}

namespace detail {

// Defined here so that the update template can log without store.hpp including the log header.
void log_updated(std::string_view id) { log::debug("config modifiée (sous verrou)", {{"agent", id}}); }

} // namespace detail

} // namespace dudove::store

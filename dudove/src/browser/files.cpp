/*
 * Keeps the browser's secret files in a folder that must be a real directory of this user with
 * mode 0700, and gets rid of whatever was found open to others. Loading runs from load_key through
 * load_private to read_private_file; an exposed file ends in destroy_file if it is a key, in
 * quarantine if not, then flag_repair records why, and the caller sees an absent file it can
 * renew. Keys are overwritten with zeros before their name goes away. One process-wide mutex is
 * shared by replace_key and the sweep that ensure_dir runs on the browser's root folder.
 */
#include "browser/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __APPLE__
#include <sys/xattr.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/home.hpp"
#include "common/crypto.hpp"
#include "common/fd.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "common/log.hpp"

namespace dudove::browser {

namespace {

using common::Error;
namespace log = common::log;

// A key replacement's temporary must not be taken for a stale one by the sweep of the browser
// folder while the replacement runs.
std::mutex& key_temporaries_mu() {
    // Built on first use, which the language makes thread-safe. It is not recursive, so nothing
    // called while it is held may reach replace_key or maintain. It orders threads of this
    // process, not other processes.
    static std::mutex mu;
    return mu;
}

std::string sys(int err) { return common::errno_text(err); }

// Filling with zeros makes text order equal number order, which cap_quarantine's sort relies on: 7
// in width 4 gives "0007", before "0010".
std::string padded(std::int64_t value, int width) { return fmt::format("{:0{}}", value, width); }

// The entry's status without following a link; nothing when it does not exist, the errno else.
std::expected<std::optional<struct stat>, int> look(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return st;
    // ENOENT alone means absent. A path that cannot be examined, for instance with EACCES, stays
    // an error so that ensure_dir does not take it for a free place.
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(errno);
}

// The status comes from lstat, so a link to a directory fails the first test.
bool is_real_dir_of_ours(const struct stat& st) { return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid(); }

// Names in a folder, in listing order; nothing when it cannot be listed.
std::optional<std::vector<std::string>> list(const fs::path& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return std::nullopt;
    // Names are copied out before the caller acts, so its unlinks and renames cannot disturb a
    // listing in progress.
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        names.emplace_back(n);
    }
    ::closedir(d);
    return names;
}

// The first "<prefix>-<13-digit ms>-<4-digit n>" under `dir` where nothing stands.
std::optional<fs::path> free_name(const fs::path& dir, std::string_view prefix) {
    // The time is read once and the counter alone varies. The suffix has a fixed length, 1 + 13 +
    // 1 + 4 = 19 characters, by which cap_quarantine recognises these names; going past 9999 would
    // break that.
    const std::int64_t now = home::now_ms();
    for (int attempt = 0; attempt <= 9999; ++attempt) {
        fs::path candidate = dir / fmt::format("{}-{}-{}", prefix, padded(now, 13), padded(attempt, 4));
        auto st = look(candidate);
        // Only a proven absence will do: a candidate whose status fails is passed over like one
        // that exists.
        if (st && !*st) return candidate;
    }
    return std::nullopt;
}

// Missing folders down to `dir`, each made 0700.
std::expected<void, int> make_dirs(const fs::path& dir) {
    // Tries the last folder first and climbs only on ENOENT. With only /a present, /a/b/c fails,
    // the recursion makes /a/b, then the second mkdir makes c. EEXIST counts as success even for a
    // file or a link, which is why ensure_dir looks again afterwards.
    if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return {};
    // The root is its own parent, so this comparison ends the recursion.
    if (errno != ENOENT || !dir.has_parent_path() || dir.parent_path() == dir) return std::unexpected(errno);
    if (auto up = make_dirs(dir.parent_path()); !up) return up;
    if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return {};
    return std::unexpected(errno);
}

// Compares whole path components, so /x/browser does not contain /x/browser2/k as a plain text
// prefix would suggest. The test is on the text alone and resolves no links; a ".." anywhere in
// the file's path refuses it, since it could climb back out.
bool inside(const fs::path& folder, const fs::path& file) {
    auto f = file.begin();
    for (const auto& part : file)
        if (part == "..") return false;
    for (const auto& part : folder) {
        if (part.empty()) continue; // a trailing separator
        if (f == file.end() || *f != part) return false;
        ++f;
    }
    // Something must remain after the folder's components: the folder itself, with or without a
    // trailing separator, is not inside itself.
    return f != file.end() && !f->empty();
}

#ifdef __APPLE__
void exclude_from_time_machine(const fs::path& dir) {
    static constexpr const char* NAME = "com.apple.metadata:com_apple_backup_excludeItem";
    // The attribute is compared before it is written, so a folder already excluded costs one read
    // and no log line. A value that is missing, different or longer than the buffer fails the
    // comparison and is written again.
    const auto value = time_machine_value();
    std::array<std::uint8_t, 128> held{};
    const ssize_t n = ::getxattr(dir.c_str(), NAME, held.data(), held.size(), 0, XATTR_NOFOLLOW);
    if (n == static_cast<ssize_t>(value.size()) && std::equal(value.begin(), value.end(), held.begin())) return;
    if (::setxattr(dir.c_str(), NAME, value.data(), value.size(), 0, XATTR_NOFOLLOW) == 0) {
        log::info("navigateur: dossier exclu de Time Machine", {{"dir", dir.native()}});
    } else {
        log::warn("navigateur: exclusion de Time Machine impossible (non bloquant)",
                  {{"dir", dir.native()}, {"error", sys(errno)}});
    }
}
#endif

// Maintenance of the browser folder; nothing here can fail the call.
void maintain(const fs::path& dir, bool set_aside) {
    // By now the old folder has been renamed, so the repair record lands in the new one and
    // survives with it.
    if (set_aside) flag_repair(dir, "dossier");
#ifdef __APPLE__
    exclude_from_time_machine(dir);
#endif
    // Matches the names ensure_dir gives to folders it sets aside. Going through them again gives
    // keys that could not be destroyed at the time another chance.
    const std::string prefix = dir.filename().native() + ".exposed-";
    if (auto names = list(dir.parent_path())) {
        int taken = 0;
        for (const auto& name : *names) {
            // Bounds the work of one call. A matching name counts towards the 16 even if it turns
            // out not to be a directory.
            if (taken == 16) break;
            if (!name.starts_with(prefix)) continue;
            ++taken;
            const fs::path aside = dir.parent_path() / name;
            auto st = look(aside);
            if (!st || !*st || !S_ISDIR((*st)->st_mode)) continue;
            if (std::size_t keys = destroy_keys_under(aside, 0); keys > 0)
                log::warn("navigateur: clés d'un ancien dossier mis à l'écart détruites",
                          {{"aside", aside.native()}, {"keys", keys}});
        }
    }
    {
        // Under this lock no replace_key of this process is between creating its temporary and
        // renaming it, so a temporary found here was left behind by an interrupted one, or belongs
        // to another process.
        std::lock_guard lock(key_temporaries_mu());
        if (auto names = list(dir)) {
            for (const auto& name : *names) {
                if (!name.starts_with("vault.tmp-") && !name.starts_with("transport.tmp-")) continue;
                const fs::path file = dir / name;
                auto st = look(file);
                if (!st || !*st || !S_ISREG((*st)->st_mode)) continue;
                if (auto gone = destroy_file(dir, file); !gone)
                    log::warn("navigateur: temporaire de clé non détruit",
                              {{"file", file.native()}, {"error", gone.error()}});
            }
        }
    }
    for (const fs::path& q : {dir / "quarantine" / "trash", dir / "quarantine"}) {
        auto st = look(q);
        if (!st || !*st || !S_ISDIR((*st)->st_mode)) continue;
        // Starting at depth 4, the last one allowed, scans this folder's own entries without going
        // into its subfolders.
        destroy_keys_under(q, 4);
        cap_quarantine(q);
    }
}

} // namespace

// Prefixes rather than exact names, so that "vault.key.exposed" and a replacement's
// "vault.tmp-1234" count as keys too. Whatever matches is destroyed instead of being quarantined.
bool is_key_file_name(std::string_view name) {
    return name.starts_with("vault.key") || name.starts_with("transport.key") || name.starts_with("vault.tmp-") ||
           name.starts_with("transport.tmp-");
}

// Builds a binary property list holding one string, body. The parts add up to the span's size: 8
// of head, 3 marker bytes and 17 of body make 28, then 1 byte of offset table and 32 of trailer
// make 61. Another body length would change the 0x11 (17), the 0x1C (28) and the 61 together. The
// array is computed at compile time, where an index past its end is an error, and its static
// storage keeps the returned span valid.
std::span<const std::uint8_t, 61> time_machine_value() {
    static constexpr std::array<std::uint8_t, 61> VALUE = [] {
        std::array<std::uint8_t, 61> v{};
        constexpr std::string_view head = "bplist00";
        constexpr std::string_view body = "com.apple.backupd";
        std::size_t i = 0;
        for (char c : head) v[i++] = static_cast<std::uint8_t>(c);
        v[i++] = 0x5F;
        v[i++] = 0x10;
        v[i++] = 0x11;
        for (char c : body) v[i++] = static_cast<std::uint8_t>(c);
        v[i++] = 0x08;        // offset table: object 0 at byte 8
        i += 6;               // trailer: six unused bytes
        v[i++] = 0x01;        // offset size
        v[i++] = 0x01;        // object reference size
        // The trailer's last three fields are 8-byte big-endian numbers, so a small value goes in
        // the last byte, at i + 7.
        v[i + 7] = 1;         // one object
        i += 8;
        i += 8;               // top object 0
        v[i + 7] = 0x1C;      // offset table at byte 28
        return v;
    }();
    return VALUE;
}

// Returns success only once a real directory stands at `dir`. Another owner, a link or a plain
// file is refused and left untouched; a wrong mode gets the folder renamed aside, its keys
// destroyed and an empty one made in its place.
std::expected<void, Error> ensure_dir(const fs::path& dir, bool browser_root) {
    bool set_aside = false;
    auto first = look(dir);
    if (!first) return std::unexpected(Error::io(fmt::format("dossier du navigateur : {}", sys(first.error()))));
    if (*first) {
        const struct stat& st = **first;
        if (S_ISDIR(st.st_mode) && st.st_uid != ::geteuid()) {
            log::warn("navigateur: dossier d'un autre propriétaire", {{"dir", dir.native()}});
            return std::unexpected(Error::forbidden("dossier du navigateur d'un autre propriétaire"));
        }
        if (!S_ISDIR(st.st_mode)) {
            log::warn("navigateur: dossier refusé (lien ou pas un dossier)", {{"dir", dir.native()}});
            return std::unexpected(Error::forbidden("dossier du navigateur refusé (lien symbolique ou fichier)"));
        }
        // The mode must be exactly 0700: 0755 is set aside, and so is the narrower 0500.
        // Tightening the mode in place would not do, since what was open may already have been
        // read.
        if ((st.st_mode & 0777) != 0700) {
            // The new name is built from the parent and the last component, so the root and a path
            // ending in a separator are turned away before anything moves.
            if (!dir.has_parent_path() || dir.parent_path() == dir)
                return std::unexpected(Error::invalid("chemin sans parent"));
            if (!dir.has_filename()) return std::unexpected(Error::invalid("chemin sans nom"));
            auto aside = free_name(dir.parent_path(), dir.filename().native() + ".exposed");
            if (!aside) return std::unexpected(Error::conflict("aucun nom libre"));
            if (::rename(dir.c_str(), aside->c_str()) != 0)
                return std::unexpected(
                    Error::io(fmt::format("mise à l'écart du dossier trop ouvert : {}", sys(errno))));
            log::warn("navigateur: dossier trop ouvert — mis à l'écart, tout est renouvelé (ré-appairage nécessaire)",
                      {{"dir", dir.native()}, {"aside", aside->native()}});
            // Comes after the rename, so the exposed keys are already out of use under `dir` when
            // they are overwritten. A key that resists is logged, not fatal, and maintain tries
            // again on later calls.
            const std::size_t keys = destroy_keys_under(*aside, 0);
            log::warn("navigateur: clés du dossier mis à l'écart détruites",
                      {{"aside", aside->native()}, {"keys", keys}});
            set_aside = true;
        }
    }
    if (!*first || set_aside) {
        if (auto made = make_dirs(dir); !made)
            return std::unexpected(Error::io(fmt::format("création du dossier du navigateur : {}", sys(made.error()))));
        // mkdir's mode is cut by the umask: a umask of 0277 would leave 0500, which the next call
        // would set aside. chmod ignores the umask.
        if (::chmod(dir.c_str(), 0700) != 0)
            return std::unexpected(Error::io(fmt::format("chmod du dossier du navigateur : {}", sys(errno))));
    }
    // Needed because make_dirs accepts EEXIST whatever stands there; a link or a file is refused
    // here.
    auto again = look(dir);
    if (!again) return std::unexpected(Error::io(fmt::format("dossier du navigateur : {}", sys(again.error()))));
    if (!*again) return std::unexpected(Error::io(fmt::format("dossier du navigateur : {}", sys(ENOENT))));
    if (!S_ISDIR((*again)->st_mode))
        return std::unexpected(Error::forbidden("dossier du navigateur refusé (lien symbolique ou fichier)"));
    // Off for the quarantine folder, which gets the same checks on owner, type and mode but no
    // sweep of its own.
    if (browser_root) maintain(dir, set_aside);
    return {};
}

// Opens first and checks the descriptor afterwards, so the status and the bytes belong to the same
// file even if the path is swapped meanwhile. O_NOFOLLOW refuses a link as last component, and
// O_NONBLOCK keeps a FIFO under that name from blocking the open before its type is known.
std::expected<Private, Error> read_private_file(const fs::path& path, std::size_t cap) {
    common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        if (errno == ENOENT) return Private{};
        const std::string e = sys(errno);
        log::warn("navigateur: fichier privé refusé ou illisible", {{"file", path.native()}, {"error", e}});
        return std::unexpected(Error::unreadable(fmt::format("fichier privé illisible ou lien symbolique : {}", e)));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(Error::io(fmt::format("fstat : {}", sys(errno))));
    if (!S_ISREG(st.st_mode)) {
        log::warn("navigateur: fichier privé refusé (pas un fichier)", {{"file", path.native()}});
        return std::unexpected(Error::forbidden("fichier privé refusé (pas un fichier)"));
    }
    if (st.st_uid != ::geteuid()) {
        log::warn("navigateur: fichier privé d'un autre propriétaire", {{"file", path.native()}});
        return std::unexpected(Error::forbidden("fichier privé d'un autre propriétaire"));
    }
    // Any group or other bit is enough: 0640 & 077 gives 040. The content is not read;
    // load_private decides what becomes of the file.
    if (st.st_mode & 077) return Private{Private::Kind::Exposed, {}};
    if (static_cast<std::uint64_t>(st.st_size) > cap) {
        log::warn("navigateur: fichier privé trop gros",
                  {{"file", path.native()}, {"len", static_cast<std::int64_t>(st.st_size)}});
        return std::unexpected(Error::too_large("fichier privé trop gros"));
    }
    // One byte past the cap shows a file that grew since its status was taken.
    Wiped buf(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), cap) + 1);
    std::size_t got = 0;
    while (got < buf.size()) {
        const ssize_t n = ::read(fd.get(), buf.data() + got, buf.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(Error::io(fmt::format("lecture : {}", sys(errno))));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
        // With a cap of 32 and a 32-byte file the buffer holds 33 bytes: an unchanged file stops
        // at 32 on end of file, while one that has grown fills the 33rd and is refused.
        if (got > cap) return std::unexpected(Error::too_large("fichier privé trop gros"));
    }
    buf.resize_down(got);
    return Private{Private::Kind::Data, std::move(buf)};
}

// An empty optional means the caller may create the file anew: it was missing, or it was exposed
// and has been removed. If the removal fails the error is returned instead, so nobody renews over
// a file still in place.
std::expected<std::optional<Wiped>, Error> load_private(const fs::path& dir, std::string_view name, std::size_t cap) {
    const fs::path path = dir / std::string(name);
    auto read = read_private_file(path, cap);
    if (!read) return std::unexpected(std::move(read.error()));
    if (read->kind == Private::Kind::Absent) return std::optional<Wiped>{};
    if (read->kind == Private::Kind::Data) return std::optional<Wiped>(std::move(read->data));
    log::warn("navigateur: fichier privé trop ouvert (groupe/autres) — refusé, mis à l'écart, renouvelé",
              {{"file", name}});
    // A key is destroyed, not moved, because a quarantined copy would still hold the secret.
    if (is_key_file_name(name)) {
        if (auto gone = destroy_file(dir, path); !gone) return std::unexpected(std::move(gone.error()));
        log::warn("navigateur: clé trop ouverte détruite", {{"file", name}});
    } else if (auto moved = quarantine(dir, path, std::string(name) + ".exposed"); !moved) {
        return std::unexpected(std::move(moved.error()));
    }
    // Reached once the file is gone. The name itself is the reason, and flag_repair decides from
    // it whether pairing is needed again.
    flag_repair(dir, name);
    return std::optional<Wiped>{};
}

// The expected length doubles as the cap, so a longer file already fails in load_private and the
// size test below catches the shorter ones. A wrong size is an error that leaves the file where it
// is, not an absence that would get the key renewed.
std::expected<std::optional<Wiped>, Error> load_key(const fs::path& dir, std::string_view name, std::size_t len) {
    auto loaded = load_private(dir, name, len);
    if (!loaded || !*loaded) return loaded;
    const Wiped& key = **loaded;
    if (key.size() != len) {
        log::warn("navigateur: clé de taille inattendue", {{"file", name}, {"len", key.size()}});
        return std::unexpected(Error::invalid("clé de taille inattendue"));
    }
    // replace_key zeroes the old key before renaming the new one over it. A stop between the two
    // leaves a file of the right length and all zeros, which must not serve as a key; it is
    // removed and reported absent.
    if (std::all_of(key.data(), key.data() + key.size(), [](std::uint8_t b) { return b == 0; })) {
        log::warn("navigateur: clé écrasée (remplacement interrompu) — détruite, renouvelée", {{"file", name}});
        if (auto gone = destroy_file(dir, dir / std::string(name)); !gone) return std::unexpected(std::move(gone.error()));
        return std::optional<Wiped>{};
    }
    return loaded;
}

// The order matters: the new key is complete and synced in a temporary, then the old one is
// overwritten, then the rename puts the new one in place. Renaming first would leave the old bytes
// on disk with no name to reach them by.
std::expected<void, Error> replace_key(const fs::path& dir, std::string_view name, std::span<const std::uint8_t> key) {
    std::lock_guard lock(key_temporaries_mu());
    const fs::path target = dir / std::string(name);
    fs::path tmp = target;
    // Swaps the extension, so "vault.key" gives "vault.tmp-1234" for process 1234. Both maintain's
    // sweep and is_key_file_name know that form; a key with another stem would escape them.
    tmp.replace_extension(fmt::format("tmp-{}", ::getpid()));
    {
        common::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) return std::unexpected(Error::io(fmt::format("clé : temporaire : {}", sys(errno))));
        const std::string_view bytes(reinterpret_cast<const char*>(key.data()), key.size());
        if (!common::file::write_all(fd.get(), bytes) || ::fsync(fd.get()) != 0) {
            // Saved at once, as the cleanup calls below can change errno.
            const int err = errno;
            fd.reset();
            (void)zero_in_place(tmp);
            ::unlink(tmp.c_str());
            return std::unexpected(Error::io(fmt::format("clé : écriture : {}", sys(err))));
        }
    }
    // From here on the old key is lost even if the rename fails. A missing target yields false,
    // not an error, so a first key takes the same path.
    if (auto zeroed = zero_in_place(target); !zeroed)
        log::warn("navigateur: ancienne clé non écrasée — remplacée quand même",
                  {{"file", target.native()}, {"error", zeroed.error()}});
    // On failure the target may hold only zeros, which load_key later treats as absent.
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        const int err = errno;
        (void)destroy_file(dir, tmp);
        return std::unexpected(Error::io(fmt::format("clé : renommage : {}", sys(err))));
    }
    home::sync_parent(target);
    log::info("navigateur: clé remplacée, l'ancienne écrasée", {{"file", target.native()}});
    return {};
}

// True when the file was destroyed, false when there was none. Callers pass the folder they work
// in as a bound on what may be erased.
std::expected<bool, Error> destroy_file(const fs::path& folder, const fs::path& file) {
    if (!inside(folder, file)) {
        log::error("navigateur: destruction hors du dossier refusée", {{"file", file.native()}});
        return std::unexpected(Error::forbidden("destruction hors du dossier du navigateur refusée"));
    }
    auto zeroed = zero_in_place(file);
    // The unlink happens only after a complete overwrite. A failed one leaves the file under its
    // name, where a later sweep can find it again.
    if (!zeroed || !*zeroed) return zeroed;
    if (::unlink(file.c_str()) != 0) return std::unexpected(Error::io(fmt::format("retrait : {}", sys(errno))));
    home::sync_parent(file);
    log::info("navigateur: fichier secret écrasé et détruit", {{"file", file.native()}});
    return true;
}

std::expected<bool, Error> zero_in_place(const fs::path& file) {
    const Error not_ours = Error::forbidden("destruction refusée (pas un fichier à nous)");
    // O_TRUNC is left out on purpose: it would bring the size to 0, and the loop below would then
    // have nothing to overwrite.
    common::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        if (errno == ENOENT) return false;
        if (errno != EACCES) return std::unexpected(Error::io(fmt::format("destruction : {}", sys(errno))));
        // A read-only key of ours: made writable again to be overwritten.
        common::UniqueFd ro(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        if (!ro) return std::unexpected(Error::io(fmt::format("destruction : {}", sys(errno))));
        struct stat st {};
        if (::fstat(ro.get(), &st) != 0) return std::unexpected(Error::io(fmt::format("fstat : {}", sys(errno))));
        if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return std::unexpected(not_ours);
        // Changes the mode through the descriptor just checked, so it cannot hit another file put
        // under the same path.
        if (::fchmod(ro.get(), 0600) != 0)
            return std::unexpected(Error::io(fmt::format("destruction : {}", sys(errno))));
        // A descriptor's access mode is fixed when it is opened, hence a second open. The path may
        // lead elsewhere by now, so type and owner are checked again below.
        fd = common::UniqueFd(::open(file.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        if (!fd) return std::unexpected(Error::io(fmt::format("destruction : {}", sys(errno))));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(Error::io(fmt::format("fstat : {}", sys(errno))));
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return std::unexpected(not_ours);
    static const std::array<char, 4096> zeros{};
    // Writes at explicit offsets and advances by what was really written: 5000 bytes take 4096,
    // then 904. A write of 0 is reported as EIO so that the loop cannot spin.
    for (off_t at = 0; at < st.st_size;) {
        const std::size_t n = static_cast<std::size_t>(std::min<off_t>(zeros.size(), st.st_size - at));
        const ssize_t w = ::pwrite(fd.get(), zeros.data(), n, at);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return std::unexpected(Error::io(fmt::format("écrasement : {}", sys(w < 0 ? errno : EIO))));
        at += w;
    }
#ifdef __APPLE__
    // On macOS fsync does not make the drive empty its own cache; F_FULLFSYNC asks for that, so
    // the zeros reach the disk before the file is unlinked or replaced.
    const int synced = ::fcntl(fd.get(), F_FULLFSYNC);
#else
    const int synced = ::fsync(fd.get());
#endif
    if (synced != 0) return std::unexpected(Error::io(fmt::format("fsync : {}", sys(errno))));
    return true;
}

// Returns how many keys were destroyed; failures are logged and the walk goes on. From depth 0 it
// covers five levels, 0 to 4. A link or another user's folder counts for nothing and is not
// entered.
std::size_t destroy_keys_under(const fs::path& dir, int depth) {
    if (depth > 4) return 0;
    auto st = look(dir);
    if (!st || !*st || !is_real_dir_of_ours(**st)) return 0;
    // The chmod below adds only the owner's bits, so this answer still holds after it.
    const bool writable_by_others = ((*st)->st_mode & 022) != 0;
    // A folder of ours that its mode keeps us out of (0500): a key in it cannot be unlinked, which
    // only root gets past. It is ours, so we let ourselves in.
    if (((*st)->st_mode & S_IRWXU) != S_IRWXU && ::chmod(dir.c_str(), ((*st)->st_mode & 07777) | S_IRWXU) != 0)
        log::warn("navigateur: dossier mis à l'écart non ouvert", {{"dir", dir.native()}, {"error", sys(errno)}});
    auto names = list(dir);
    if (!names) return 0;
    std::size_t count = 0;
    for (const auto& name : *names) {
        const fs::path entry = dir / name;
        auto est = look(entry);
        if (!est || !*est) continue;
        // The status is lstat's, so a link named like a key is neither a file nor a directory here
        // and is skipped.
        if (S_ISREG((*est)->st_mode) && is_key_file_name(name)) {
            auto gone = destroy_file(dir, entry);
            if (!gone) log::warn("navigateur: clé non détruite", {{"file", entry.native()}, {"error", gone.error()}});
            else if (*gone) ++count;
        } else if (S_ISDIR((*est)->st_mode)) {
            // Another user could swap what lies below for links to files we would then destroy.
            if (writable_by_others) {
                log::warn("navigateur: dossier modifiable par d'autres — sous-dossiers non parcourus",
                          {{"dir", dir.native()}});
                continue;
            }
            count += destroy_keys_under(entry, depth + 1);
        }
    }
    return count;
}

// For a key this returns an error even when the destruction succeeds, so a path comes back only
// for a file really moved. Callers that accept keys sort them out first, as load_private does.
std::expected<fs::path, Error> quarantine(const fs::path& dir, const fs::path& file, std::string_view tag) {
    if (is_key_file_name(tag) || is_key_file_name(file.filename().native())) {
        if (auto gone = destroy_file(dir, file); !gone) return std::unexpected(std::move(gone.error()));
        return std::unexpected(Error::forbidden("une clé n'est jamais mise en quarantaine — détruite"));
    }
    const fs::path q = dir / "quarantine";
    // The moved file keeps its own, perhaps too open, mode; the 0700 folder is what shuts others
    // out.
    if (auto made = ensure_dir(q, false); !made) return std::unexpected(std::move(made.error()));
    auto target = free_name(q, tag);
    if (!target) return std::unexpected(Error::conflict("aucun nom libre en quarantaine"));
    if (::rename(file.c_str(), target->c_str()) != 0)
        return std::unexpected(Error::io(fmt::format("mise en quarantaine : {}", sys(errno))));
    log::warn("navigateur: fichier mis en quarantaine", {{"aside", target->native()}});
    cap_quarantine(q);
    return *target;
}

// Keeps the three newest files of each tag, so repeated incidents with one file do not push out
// the traces of another.
void cap_quarantine(const fs::path& folder) {
    auto names = list(folder);
    if (!names) return;
    std::map<std::string, std::vector<std::string>> groups;
    for (const auto& name : *names) {
        const std::size_t n = name.size();
        // Checks the shape free_name gives. In "a-1700000000000-0002", 20 characters long, the
        // dashes stand at 20 - 19 = 1 and 20 - 5 = 15. The length test comes first because the
        // subtractions would wrap on a shorter name.
        if (n <= 19 || name[n - 19] != '-' || name[n - 5] != '-') continue;
        auto st = look(folder / name);
        if (!st || !*st || !S_ISREG((*st)->st_mode)) continue;
        groups[name.substr(0, n - 19)].push_back(name);
    }
    for (auto& [group, files] : groups) {
        // Fixed-width numbers make this alphabetical sort run from oldest to newest.
        std::sort(files.begin(), files.end());
        // Written as i + 3 because size() - 3 would wrap with fewer than three files. With five,
        // indexes 0 and 1 go and 2 to 4 stay.
        for (std::size_t i = 0; i + 3 < files.size(); ++i) {
            const fs::path old = folder / files[i];
            if (::unlink(old.c_str()) == 0) {
                log::info("navigateur: vieille quarantaine retirée", {{"file", old.native()}});
            } else {
                log::warn("navigateur: vieille quarantaine non retirée", {{"file", old.native()}, {"error", sys(errno)}});
            }
        }
    }
}

RepairStatus repair_status(const fs::path& dir) {
    // The answer for a record that cannot be believed: pairing is presumed necessary rather than
    // presumed fine. A missing file is different and means nothing was flagged.
    const RepairStatus unreadable{true, {"repair.json"}, 0};
    auto read = read_private_file(dir / "repair.json", small_cap);
    if (!read || read->kind == Private::Kind::Exposed) return unreadable;
    if (read->kind == Private::Kind::Absent) return {};
    auto parsed = common::json::parse(read->data.view());
    if (!parsed || !parsed->is_object()) return unreadable;
    const auto& o = *parsed;
    auto needs = common::json::get_bool(o, "needs_repair_pairing");
    auto since = common::json::get_int(o, "since_ms");
    auto reasons = o.find("reasons");
    // All three fields must be present with the right type; a partial record is treated as
    // unreadable, not filled in with defaults.
    if (!needs || !since || reasons == o.end() || !reasons->is_array()) return unreadable;
    RepairStatus status{*needs, {}, *since};
    for (const auto& r : *reasons) {
        if (!r.is_string()) return unreadable;
        status.reasons.push_back(r.get<std::string>());
    }
    return status;
}

// Reads the record, adds the reason and writes it back, so earlier reasons pile up and a pairing
// need already recorded is not lowered.
void flag_repair(const fs::path& dir, std::string_view reason) {
    RepairStatus status = repair_status(dir);
    // Zero means not dated yet; otherwise the time of the first incident is kept.
    if (status.since_ms == 0) status.since_ms = home::now_ms();
    // Drops the marker left by an unreadable record, since the file is about to be rewritten. It
    // comes before the insertion, so "repair.json" given as the reason itself is still kept. The
    // pairing need that came with the marker remains.
    std::erase(status.reasons, "repair.json");
    if (std::ranges::find(status.reasons, reason) == status.reasons.end()) status.reasons.emplace_back(reason);
    // Other reasons are recorded without raising the flag.
    if (reason == "transport.key" || reason == "signers.json" || reason == "dossier") status.needs_repair_pairing = true;
    common::json::Ordered record;
    record["needs_repair_pairing"] = status.needs_repair_pairing;
    record["reasons"] = status.reasons;
    record["since_ms"] = status.since_ms;
    // A failed write does not stop the caller; it shows only as "written" in the log line.
    const bool written =
        home::write_private_via(dir / "repair.json", dir / "repair.json.tmp", common::json::pretty(record)).has_value();
    log::warn("navigateur: réparation nécessaire",
              {{"reason", reason}, {"needs_repair_pairing", status.needs_repair_pairing}, {"written", written}});
}

// All or nothing: on failure the buffer is cleared and an error returned, so partly filled bytes
// cannot end up as a key.
std::expected<Wiped, Error> random_bytes(std::size_t size) {
    Wiped out(size);
    if (!common::crypto::random_bytes(out.span())) {
        out.clear();
        return std::unexpected(Error::io("aléa du système indisponible"));
    }
    return out;
}

} // namespace dudove::browser

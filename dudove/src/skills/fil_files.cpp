/*
 * Moves files between the app and an agent's workspace, in chunks both ways. An upload grows as a
 * part file in the agent's uploads folder, is hashed on the way, then is placed in the inbox and
 * remembered by inode, size and digest. Attaching it checks that record first, then consumes the
 * result to copy the content into a snapshot slot outside the workspace. Reads go the other way: a
 * path must appear in the agent's message log, and a short-lived grant spares repeated scans. Part
 * files of uploads that fail or go idle are moved to a trash folder.
 */
#include "skills/fil_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/file.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "store/store.hpp"
#include "base/outside_text.hpp"

namespace dudove::fil_files {

namespace log = common::log;
namespace text = common::text;
using common::json::Json;

namespace {

constexpr std::size_t HASH_BLOCK = 65'536;

std::string errno_text(int err) { return common::errno_text(err); }

// The text after the last "/" or "\".
std::string_view last_component(std::string_view name) {
    const auto at = name.find_last_of("/\\");
    return at == std::string_view::npos ? name : name.substr(at + 1);
}

// The id becomes the part file's name with ".part" appended, so neither a slash nor a dot can be
// let through.
bool valid_upload_id(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    return std::ranges::all_of(id, [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

// Whole milliseconds, rounded down: 12 s and 345,678,901 ns give 12,345. The result is compared
// with the caller's now_ms, so both must count from the same epoch.
std::int64_t mtime_ms(const struct stat& st) {
#ifdef __APPLE__
    const auto& t = st.st_mtimespec;
#else
    const auto& t = st.st_mtim;
#endif
    return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
}

// The read grants: (agent folder, path) → the granting file and the time it was granted. Keyed by
// the agent's folder so that two homes of one process never share a grant.
namespace granted {

struct Grant {
    events::FileRef ref;
    std::int64_t at_ms = 0;
};

// Guards GRANTS. Lookup and insertion lock separately, so two readers can both miss and both scan
// the log; the later one simply overwrites the grant.
std::mutex MU;
std::map<std::pair<std::string, std::string>, Grant> GRANTS;

// Drops expired grants of all agents before looking, so the map keeps no stale entries between
// reads. A hit does not renew the time: a download lasting longer than GRANT_MS scans the log
// again about once a minute.
std::optional<events::FileRef> find(const std::pair<std::string, std::string>& key, std::int64_t now_ms) {
    std::lock_guard lock(MU);
    std::erase_if(GRANTS, [&](const auto& entry) { return now_ms - entry.second.at_ms >= GRANT_MS; });
    if (auto it = GRANTS.find(key); it != GRANTS.end()) return it->second.ref;
    return std::nullopt;
}

void record(std::pair<std::string, std::string> key, events::FileRef ref, std::int64_t now_ms) {
    std::lock_guard lock(MU);
    GRANTS.insert_or_assign(std::move(key), Grant{std::move(ref), now_ms});
}

} // namespace granted

namespace snapshot {
// Held from choosing a slot to renaming into it. Without it two snapshots of one agent could pick
// the same slot and one would replace the other.
std::mutex SLOTS;
} // namespace snapshot

// Keys are lower case because the lookup lowers the extension first. The type chosen here also
// decides what audio_ext accepts: "m4a" counts as audio, "mp4" does not.
constexpr std::pair<std::string_view, std::string_view> MIME_TABLE[] = {
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"png", "image/png"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"heic", "image/heic"},
    {"svg", "image/svg+xml"},
    {"pdf", "application/pdf"},
    {"txt", "text/plain"},
    {"log", "text/plain"},
    {"md", "text/markdown"},
    {"csv", "text/csv"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"json", "application/json"},
    {"zip", "application/zip"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"mp3", "audio/mpeg"},
    {"m4a", "audio/mp4"},
    {"ogg", "audio/ogg"},
    {"oga", "audio/ogg"},
    {"opus", "audio/ogg"},
    {"wav", "audio/wav"},
    {"wave", "audio/wav"},
    {"flac", "audio/flac"},
    {"aac", "audio/aac"},
    {"caf", "audio/x-caf"},
    {"amr", "audio/amr"},
    {"aif", "audio/aiff"},
    {"aiff", "audio/aiff"},
    {"weba", "audio/webm"},
    {"mp4", "video/mp4"},
    {"mov", "video/quicktime"},
    {"webm", "video/webm"},
};

// The text after the last "." of the last path component; nothing when the only "." opens it.
std::optional<std::string_view> extension(std::string_view name) {
    const auto slash = name.find_last_of('/');
    const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
    const auto dot = last.find_last_of('.');
    // "a.tar.gz" gives "gz" and ".env" gives nothing, while "name." gives an empty extension,
    // which callers have to expect.
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return last.substr(dot + 1);
}

} // namespace

std::string display_name(std::string_view name) {
    // Invalid bytes are replaced before the loop, so that next_scalar walks well-formed text.
    const std::string clean = text::utf8_lossy(last_component(name));
    std::string kept;
    std::size_t count = 0;
    // Only kept characters count towards the limit, and the cut falls between scalars, never
    // inside a UTF-8 sequence. Trimming comes after the cut, so a long name can end up shorter
    // than DISPLAY_MAX.
    for (std::size_t pos = 0; pos < clean.size() && count < DISPLAY_MAX;) {
        const char32_t c = text::next_scalar(clean, pos);
        if (c <= 0x1f || (c >= 0x7f && c <= 0x9f)) continue;
        text::append_utf8(kept, c);
        ++count;
    }
    std::string out(text::trim(kept));
    return out.empty() ? "fichier" : out;
}

std::string mime_of(std::string_view name) {
    const auto ext = extension(name);
    if (!ext || !text::is_valid_utf8(*ext)) return "application/octet-stream";
    const std::string lower = text::ascii_lower(*ext);
    for (const auto& [e, mime] : MIME_TABLE)
        if (lower == e) return std::string(mime);
    return "application/octet-stream";
}

std::optional<std::string> audio_ext(const events::FileRef& file) {
    if (!file.mime.starts_with("audio/")) return std::nullopt;
    // The extension comes from a name the sender chose, so it is kept only when it is 1 to 5 ASCII
    // letters or digits: "voice.M4A" gives "m4a", "voice.a-b" falls back to "ogg".
    if (const auto ext = extension(file.name); ext && !ext->empty() && ext->size() <= 5 &&
                                               std::ranges::all_of(*ext, [](char c) {
                                                   return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                                          (c >= '0' && c <= '9');
                                               }))
        return text::ascii_lower(*ext);
    return "ogg";
}

std::string safe_name(std::string_view name) { return base::outside_text::sanitize_filename(name); }

std::optional<events::FileRef> referenced(const fs::path& agent_dir, std::string_view path) {
    auto log_text = common::file::read(agent_dir / "messages.jsonl");
    if (!log_text) return std::nullopt;
    std::string_view rest = *log_text;
    std::size_t lines = 0;
    // Walks backwards through the text. With "a\nb\n" the final newline is dropped, "b" is taken,
    // and "a\n" remains with its newline for the next turn. Keeping that newline makes a blank
    // line count as one line instead of disappearing. Lines without files count towards SCAN_LINES
    // too.
    while (!rest.empty() && lines < SCAN_LINES) {
        // The last line of `rest`, newest first.
        std::string_view line;
        if (rest.back() == '\n') rest.remove_suffix(1);
        const auto nl = rest.find_last_of('\n');
        line = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(0, nl + 1);
        ++lines;
        if (line.ends_with('\r')) line.remove_suffix(1);
        // A cheap text search avoids parsing the many lines that cannot hold a file list. It may
        // let a line through wrongly, for instance when the word is quoted in a message, so the
        // parsed value is checked again below.
        if (line.find("\"files\"") == std::string_view::npos) continue;
        auto value = common::json::parse(line);
        if (!value || !value->is_object()) continue;
        auto files = value->find("files");
        if (files == value->end() || !files->is_array()) continue;
        std::vector<events::FileRef> refs;
        bool readable = true;
        for (const Json& f : *files) {
            auto ref = events::FileRef::from_json(f);
            if (!ref) {
                readable = false;
                break;
            }
            refs.push_back(std::move(*ref));
        }
        // One entry that cannot be read discards the whole line, even if another entry has the
        // wanted path; the search then goes on with older lines.
        if (!readable) continue;
        for (auto& ref : refs)
            if (ref.path == path) return std::move(ref);
    }
    return std::nullopt;
}

std::expected<Json, Error> read_chunk(const home::Home& home, std::string_view agent, std::string_view path,
                                      std::uint64_t offset, std::int64_t now_ms) {
    // A NUL would end the path early once it is handed to the system as a C string, so the name
    // checked and the name opened could differ.
    if (!path.empty() && (path.front() == '/' || path.find('\0') != std::string_view::npos))
        return std::unexpected(Error::forbidden("chemin relatif au dossier de travail attendu"));
    const fs::path workspace = store::workspace(home, agent);
    auto rel = base::media::ws_relative(workspace, path);
    if (!rel) return std::unexpected(rel.error());

    // The key and the log search both use the path returned by ws_relative, not the one the app
    // sent, so different spellings that it reduces to one share a grant.
    std::pair<std::string, std::string> key{home.agent_dir(agent).string(), *rel};
    std::optional<events::FileRef> ref = granted::find(key, now_ms);
    if (!ref) {
        ref = referenced(home.agent_dir(agent), *rel);
        if (!ref) {
            log::warn("[fil] fichier demandé absent du fil de l'agent", {{"agent", agent}});
            return std::unexpected(Error::not_found("fichier inconnu du fil de cet agent"));
        }
        log::debug("[fil] fichier du fil trouvé au journal — autorisé 60 s", {{"agent", agent}});
        granted::record(std::move(key), *ref, now_ms);
    }

    // The grant covers only the log lookup. The file is opened and measured afresh for each chunk,
    // so its size, and with it the "done" flag, may differ from one call to the next.
    auto opened = base::media::open_confined(workspace, *rel);
    if (!opened) return std::unexpected(opened.error());
    const auto size = static_cast<std::uint64_t>(opened->meta.st_size);
    if (offset > size)
        return std::unexpected(Error::invalid(fmt::format("offset au-delà de la fin ({} octets)", size)));

    // The check above keeps this subtraction from wrapping. For a file of 1,000,000 bytes read at
    // 524,288, want is 475,712 and the chunk is the last one. An offset equal to the size is
    // accepted and yields empty data with done set.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size - offset, CHUNK_MAX));
    if (::lseek(opened->file.get(), static_cast<off_t>(offset), SEEK_SET) < 0)
        return std::unexpected(Error::io(fmt::format("lecture : {}", errno_text(errno))));
    auto bytes = common::file::read_up_to(opened->file.get(), want);
    if (!bytes) return std::unexpected(Error::io(fmt::format("lecture : {}", errno_text(bytes.error()))));
    const bool done = offset + bytes->size() >= size;
    log::debug("[fil] morceau lu pour l'app",
               {{"agent", agent}, {"offset", offset}, {"bytes", bytes->size()}, {"size", size}, {"done", done}});
    // The app names a program so that saving it runs nothing.
    const bool executable = (opened->meta.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
    return Json{{"data", common::crypto::base64(*bytes)}, {"done", done}, {"executable", executable}, {"mime", ref->mime},
                {"size", size}};
}

std::expected<common::crypto::Digest, int> hash_file(int fd) {
    // Moves the descriptor's shared position and leaves it at the end of the file, so a caller
    // that wants to read the content afterwards must seek back.
    if (::lseek(fd, 0, SEEK_SET) < 0) return std::unexpected(errno);
    common::crypto::Sha256 sha;
    for (;;) {
        auto block = common::file::read_up_to(fd, HASH_BLOCK);
        if (!block) return std::unexpected(block.error());
        sha.update(*block);
        // A block shorter than requested marks the end. A file of exactly 65,536 bytes takes a
        // second, empty read to find that out.
        if (block->size() < HASH_BLOCK) break;
    }
    return sha.finish();
}

fs::path trash_dir(const home::Home& home) { return home.trash_dir() / "fil-uploads"; }

std::expected<common::UniqueFd, Error> open_uploads_dir(const home::Home& home, std::string_view agent) {
    auto dir = base::media::open_at(std::nullopt, home.agent_dir(agent).native(), O_RDONLY | O_DIRECTORY);
    if (!dir)
        return std::unexpected(Error::io(fmt::format("dossier de l'agent inaccessible : {}", errno_text(dir.error()))));
    // Created and then opened relative to the agent folder's descriptor, so both steps act on the
    // same folder even if its path is renamed meanwhile. An existing entry is fine here; if it is
    // not a directory, the open below fails.
    if (::mkdirat(dir->get(), "uploads", 0700) != 0 && errno != EEXIST)
        return std::unexpected(Error::io(fmt::format("dossier des envois : {}", errno_text(errno))));
    auto uploads = base::media::open_at(dir->get(), "uploads", O_RDONLY | O_DIRECTORY);
    if (!uploads)
        return std::unexpected(Error::io(fmt::format("dossier des envois refusé : {}", errno_text(uploads.error()))));
    return std::move(*uploads);
}

namespace {

// Moves `name` of the folder into the trash; the errno of the failed step, or 0.
int move_to_trash(int dir, std::string_view name, const fs::path& trash, std::string_view agent) {
    std::error_code ec;
    fs::create_directories(trash, ec);
    if (ec) return ec.value();
    // The random part keeps two files of the same agent and name from overwriting each other in
    // the trash, since a rename replaces its target silently.
    const fs::path target = trash / fmt::format("{}-{}-{}", agent, common::uuid::hex(6), name);
    // A rename cannot cross file systems, so the trash has to be on the same one as the uploads
    // folder; otherwise the file stays where it is and EXDEV is returned.
    if (::renameat(dir, std::string(name).c_str(), AT_FDCWD, target.c_str()) != 0) return errno;
    return 0;
}

} // namespace

void trash_part(int uploads_dir, std::string_view name, const fs::path& trash, std::string_view agent) {
    if (int err = move_to_trash(uploads_dir, name, trash, agent); err != 0)
        log::warn("[fil] partiel non rangé à la corbeille", {{"agent", agent}, {"error", errno_text(err)}});
    else
        log::info("[fil] envoi abandonné — partiel rangé à la corbeille", {{"agent", agent}});
}

void sweep_disk(int uploads_dir, std::string_view agent, const std::vector<std::string>& running_parts,
                const fs::path& trash, std::int64_t now_ms) {
    // Opening "." gives a separate directory position and a descriptor that closedir may close.
    // Listing through uploads_dir itself would disturb the caller's descriptor.
    const int listing = ::openat(uploads_dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return;
    DIR* d = ::fdopendir(listing);
    if (!d) {
        ::close(listing);
        return;
    }
    // Names are copied because a dirent is only valid until the next readdir, and the moves wait
    // until the listing is over so that the folder does not change while it is read.
    std::vector<std::string> stale;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        // Abandoned snapshot copies are caught too, as their temporary names also end in ".part".
        // Finished slots named "snap-0" to "snap-2" do not match.
        if (!name.ends_with(".part") || std::ranges::find(running_parts, name) != running_parts.end()) continue;
        struct stat st {};
        if (::fstatat(uploads_dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (now_ms - mtime_ms(st) >= IDLE_MS) stale.emplace_back(name);
    }
    ::closedir(d);
    for (const auto& name : stale) {
        if (int err = move_to_trash(uploads_dir, name, trash, agent); err != 0)
            log::warn("[fil] ancien partiel non rangé", {{"agent", agent}, {"error", errno_text(err)}});
        else
            log::info("[fil] partiel d'un ancien envoi rangé à la corbeille", {{"agent", agent}});
    }
}

// Expects mu_ to be held. The agent's name is copied before the erase, which destroys the key it
// comes from. Afterwards the iterator and any reference to the entry are invalid, so callers must
// return or move on at once.
void Uploads::abandon(std::map<Key, Partial>::iterator it, const fs::path& trash) {
    Partial p = std::move(it->second);
    const std::string agent = it->first.first;
    partial_.erase(it);
    p.part.reset();
    trash_part(p.dir.get(), p.part_name, trash, agent);
}

void Uploads::sweep(const fs::path& trash, std::int64_t now_ms) {
    for (auto it = partial_.begin(); it != partial_.end();) {
        // The successor is taken first because abandon erases the current entry; erasing from a
        // map leaves the other iterators valid.
        auto next = std::next(it);
        if (now_ms - it->second.last_ms >= IDLE_MS) {
            log::info("[fil] envoi expiré (1 h sans morceau)",
                      {{"agent", it->first.first}, {"received", it->second.received}, {"size", it->second.size}});
            abandon(it, trash);
        }
        it = next;
    }
}

std::expected<Json, Error> Uploads::put(const home::Home& home, std::string_view agent, const Chunk& chunk,
                                        std::int64_t now_ms) {
    if (!valid_upload_id(chunk.upload_id))
        return std::unexpected(Error::invalid("upload_id : 1 à 64 caractères [A-Za-z0-9_-]"));
    if (text::trim(chunk.name).empty()) return std::unexpected(Error::invalid("name requis"));
    if (chunk.size > FILE_MAX) {
        log::info("[fil] envoi refusé : fichier trop gros", {{"agent", agent}, {"size", chunk.size}});
        return std::unexpected(Error::too_large("fichier trop gros (200 Mo au plus)"));
    }
    if (chunk.data.size() > CHUNK_MAX) return std::unexpected(Error::too_large("morceau trop gros (512 Kio au plus)"));

    // Held to the end of the call, including disk writes and placement, so chunks from all agents
    // are handled one at a time and the entry found below cannot vanish midway.
    std::lock_guard lock(mu_);
    const fs::path trash = trash_dir(home);
    // Runs before the lookup, so an upload that has just expired is treated as unknown: a later
    // chunk gets not_found, and the app has to start again at offset 0.
    sweep(trash, now_ms);

    const Key key{std::string(agent), chunk.upload_id};
    auto it = partial_.find(key);
    if (it == partial_.end()) {
        if (chunk.offset != 0) {
            log::warn("[fil] morceau d'un envoi inconnu ou expiré", {{"agent", agent}, {"offset", chunk.offset}});
            return std::unexpected(Error::not_found("envoi inconnu ou expiré : recommence depuis le début"));
        }
        std::vector<std::string> running;
        for (const auto& [k, p] : partial_)
            if (k.first == agent) running.push_back(p.part_name);
        if (running.size() >= RUNNING_MAX) {
            log::warn("[fil] trop d'envois en cours pour cet agent", {{"agent", agent}, {"running", running.size()}});
            return std::unexpected(
                Error::too_many(fmt::format("trop d'envois en cours ({} au plus par agent)", RUNNING_MAX)));
        }
        auto dir = open_uploads_dir(home, agent);
        if (!dir) return std::unexpected(dir.error());
        // Uploads are tracked in memory only, so part files left by an earlier run belong to
        // nobody. They are collected here, when a new upload starts, with this agent's running
        // ones excluded.
        sweep_disk(dir->get(), agent, running, trash, now_ms);

        const std::string part_name = chunk.upload_id + ".part";
        // O_EXCL refuses to reuse a file already there, such as a leftover part too recent for the
        // sweep; the app then gets a conflict and needs another id.
        auto part = base::media::open_at(dir->get(), part_name, O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (!part) {
            log::warn("[fil] partiel non créé", {{"agent", agent}, {"error", errno_text(part.error())}});
            if (part.error() == EEXIST) return std::unexpected(Error::conflict("identifiant d'envoi déjà utilisé"));
            return std::unexpected(Error::io(fmt::format("partiel non créé : {}", errno_text(part.error()))));
        }
        log::info("[fil] envoi commencé", {{"agent", agent}, {"size", chunk.size}});
        Partial p;
        p.name = chunk.name;
        p.size = chunk.size;
        p.last_ms = now_ms;
        p.dir = std::move(*dir);
        p.part = std::move(*part);
        p.part_name = part_name;
        it = partial_.emplace(key, std::move(p)).first;
    }

    Partial& p = it->second;
    if (chunk.name != p.name || chunk.size != p.size)
        return std::unexpected(Error::conflict("name ou size différent du début de l'envoi"));
    // Chunks must arrive in order because the digest is computed as they come. After a first chunk
    // of 524,288 bytes, resending offset 0 is refused with the expected offset. The upload itself
    // stays alive, so the app can carry on from there.
    if (chunk.offset != p.received) {
        log::warn("[fil] morceau hors ordre", {{"agent", agent}, {"offset", chunk.offset}, {"received", p.received}});
        return std::unexpected(Error::conflict(fmt::format("offset attendu : {}", p.received)));
    }
    // Cannot overflow: received never exceeds FILE_MAX and a chunk never exceeds CHUNK_MAX. Unlike
    // a wrong offset, this ends the upload.
    if (p.received + chunk.data.size() > p.size) {
        abandon(it, trash);
        return std::unexpected(Error::invalid("plus d'octets que la taille annoncée"));
    }
    // An empty chunk is accepted as the last one, which lets an empty file through and lets the
    // app finish after sending all its bytes.
    if (chunk.data.empty() && !chunk.last) return std::unexpected(Error::invalid("morceau vide avant la fin"));

    if (!common::file::write_all(p.part.get(), chunk.data)) {
        const std::string error = errno_text(errno);
        log::warn("[fil] écriture du morceau en échec", {{"agent", agent}, {"error", error}});
        abandon(it, trash);
        return std::unexpected(Error::io(fmt::format("écriture : {}", error)));
    }
    p.sha.update(chunk.data);
    p.received += chunk.data.size();
    p.last_ms = now_ms;
    log::debug("[fil] morceau reçu", {{"agent", agent}, {"received", p.received}, {"size", p.size}});
    if (!chunk.last) return Json{{"ok", true}, {"received", p.received}};

    // Taken out of the map before the final steps, so whatever fails from here on, the upload no
    // longer occupies one of the agent's running places and cannot be continued.
    Partial done = std::move(p);
    partial_.erase(it);
    if (done.received != done.size) {
        log::warn("[fil] envoi terminé à la mauvaise taille",
                  {{"agent", agent}, {"received", done.received}, {"size", done.size}});
        done.part.reset();
        trash_part(done.dir.get(), done.part_name, trash, agent);
        return std::unexpected(Error::invalid(
            fmt::format("taille reçue {} différente de la taille annoncée {}", done.received, done.size)));
    }
    // A failed sync is only logged; the upload still goes on to be placed.
    if (::fsync(done.part.get()) != 0)
        log::warn("[fil] synchronisation du fichier reçu en échec", {{"agent", agent}, {"error", errno_text(errno)}});

    auto placed = base::media::place_in_inbox(done.dir.get(), done.part_name, store::workspace(home, agent), done.name,
                                        now_ms, done.part.get());
    if (!placed) {
        log::warn("[fil] fichier non rangé dans inbox", {{"agent", agent}, {"error", placed.error()}});
        done.part.reset();
        trash_part(done.dir.get(), done.part_name, trash, agent);
        return std::unexpected(Error::io(placed.error()));
    }
    struct stat st {};
    // Asks the descriptor the bytes were written through, not the path, so the recorded inode is
    // that of the received file even if something else has taken its name in the workspace.
    if (::fstat(done.part.get(), &st) != 0) {
        const std::string error = errno_text(errno);
        log::warn("[fil] fichier rangé illisible (inode) — non joignable", {{"agent", agent}, {"error", error}});
        return std::unexpected(Error::io(fmt::format("fichier rangé illisible : {}", error)));
    }

    Done record{events::FileRef{*placed, display_name(done.name), done.size, mime_of(done.name)}, st.st_dev, st.st_ino,
                done.sha.finish()};
    // Past DONE_MAX the oldest records go first. The files stay in the inbox, but can no longer be
    // attached.
    auto& queue = done_[std::string(agent)];
    queue.push_back(record);
    while (queue.size() > DONE_MAX) queue.pop_front();
    log::info("[fil] fichier de l'app reçu", {{"agent", agent}, {"size", done.size}, {"mime", record.ref.mime}});
    return Json{{"ok", true},
                {"received", done.received},
                {"path", record.ref.path},
                {"size", done.size},
                {"mime", record.ref.mime}};
}

std::expected<Attached, Error> Uploads::attachment(const home::Home& home, std::string_view agent,
                                                   std::string_view path) const {
    if (!path.starts_with("inbox/") || std::ranges::count(path, '/') != 1)
        return std::unexpected(Error::invalid("pièce jointe : chemin inbox/<fichier> attendu"));
    // The record is copied out under the lock, because a concurrent put may drop it from the queue
    // as soon as the lock is released. The search runs from the newest, so the latest upload to a
    // path wins.
    std::optional<Done> found;
    {
        std::lock_guard lock(mu_);
        if (auto q = done_.find(agent); q != done_.end())
            for (auto it = q->second.rbegin(); it != q->second.rend(); ++it)
                if (it->ref.path == path) {
                    found = *it;
                    break;
                }
    }
    if (!found) {
        log::warn("[fil] pièce jointe inconnue (pas un envoi de l'app)", {{"agent", agent}});
        return std::unexpected(Error::invalid("pièce jointe inconnue : envoie d'abord le fichier (inbox/upload)"));
    }
    auto opened = base::media::open_confined(store::workspace(home, agent), path);
    if (!opened) return std::unexpected(opened.error());
    const struct stat& st = opened->meta;
    // A replaced file shows by its inode, a resized one by its size, and a second hard link would
    // let the content be changed under another name. A rewrite in place with the same size passes
    // here; the digest check in snapshot catches it.
    if (st.st_nlink != 1 || st.st_dev != found->dev || st.st_ino != found->ino ||
        static_cast<std::uint64_t>(st.st_size) != found->ref.size) {
        log::warn("[fil] pièce jointe remplacée depuis l'envoi — refusée", {{"agent", agent}});
        return std::unexpected(Error::conflict("pièce jointe modifiée depuis l'envoi"));
    }
    log::debug("[fil] pièce jointe vérifiée (inode, taille)", {{"agent", agent}, {"size", found->ref.size}});
    const std::uint64_t size = found->ref.size;
    return Attached{std::move(found->ref), std::move(opened->file), size, found->sha};
}

std::expected<Snapshot, Error> Attached::snapshot(const home::Home& home, std::string_view agent) && {
    const Error changed = Error::conflict("pièce jointe modifiée depuis l'envoi");
    // Takes over the open file, so it is closed on every return and the attachment cannot be used
    // for a second snapshot.
    Attached self = std::move(*this);
    // A first pass rejects a changed file before anything is written. The copy below hashes again,
    // since the file stays writable in the workspace and may change between the two passes.
    if (auto digest = hash_file(self.file.get()); !digest || *digest != self.sha) {
        log::warn("[fil] pièce jointe réécrite depuis l'envoi — refusée", {{"agent", agent}});
        return std::unexpected(changed);
    }
    auto dir = open_uploads_dir(home, agent);
    if (!dir) return std::unexpected(dir.error());

    const std::string tmp = fmt::format("snap-tmp-{}.part", common::uuid::hex(12));
    auto copy = base::media::open_at(dir->get(), tmp, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (!copy) return std::unexpected(Error::io(fmt::format("instantané non créé : {}", errno_text(copy.error()))));

    // One byte more than recorded shows a file that grew since.
    bool same = ::lseek(self.file.get(), 0, SEEK_SET) == 0;
    common::crypto::Sha256 sha;
    std::uint64_t copied = 0;
    // With a recorded size of 100,000 the reads ask for 65,536, then 34,465, then 1 byte. An
    // unchanged file ends at 100,000; one that has grown reaches 100,001 and fails the comparison.
    const std::uint64_t limit = self.size + 1;
    while (same && copied < limit) {
        auto block = common::file::read_up_to(self.file.get(), static_cast<std::size_t>(std::min<std::uint64_t>(HASH_BLOCK, limit - copied)));
        if (!block) {
            same = false;
            break;
        }
        if (block->empty()) break;
        if (!common::file::write_all(copy->get(), *block)) {
            const std::string error = errno_text(errno);
            copy->reset();
            trash_part(dir->get(), tmp, trash_dir(home), agent);
            return std::unexpected(Error::io(fmt::format("instantané non créé : {}", error)));
        }
        sha.update(*block);
        copied += block->size();
    }
    if (!same || copied != self.size || sha.finish() != self.sha) {
        log::warn("[fil] pièce jointe modifiée pendant la copie — refusée, copie à la corbeille", {{"agent", agent}});
        copy->reset();
        trash_part(dir->get(), tmp, trash_dir(home), agent);
        return std::unexpected(changed);
    }

    std::lock_guard lock(snapshot::SLOTS);
    int slot = -1;
    std::int64_t oldest = 0;
    // A slot that cannot be examined, normally because it does not exist yet, is taken at once.
    // Otherwise the smallest time wins: times 30, 10 and 20 select slot 1, and a tie keeps the
    // lower number.
    for (int i = 0; i < 3; ++i) {
        struct stat st {};
        if (::fstatat(dir->get(), fmt::format("snap-{}", i).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            slot = i;
            break;
        }
        // Nanoseconds: two snapshots of one millisecond still come in order.
#ifdef __APPLE__
        const auto& t = st.st_mtimespec;
#else
        const auto& t = st.st_mtim;
#endif
        const std::int64_t ns = static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
        if (i == 0 || ns < oldest) {
            oldest = ns;
            slot = i;
        }
    }
    const std::string slot_name = fmt::format("snap-{}", slot);
    // The rename swaps the verified copy in as one step, so the slot never shows a half-written
    // file, and a descriptor still open on the old snapshot keeps reading the old content.
    if (::renameat(dir->get(), tmp.c_str(), dir->get(), slot_name.c_str()) != 0) {
        const std::string error = errno_text(errno);
        log::warn("[fil] instantané non rangé dans son emplacement — copie à la corbeille",
                  {{"agent", agent}, {"error", error}});
        copy->reset();
        trash_part(dir->get(), tmp, trash_dir(home), agent);
        return std::unexpected(Error::io(fmt::format("instantané : {}", error)));
    }
    // Writing left the position at the end of the copy; without this the receiver would read
    // nothing.
    if (::lseek(copy->get(), 0, SEEK_SET) < 0)
        return std::unexpected(Error::io(fmt::format("relecture : {}", errno_text(errno))));
    log::info("[fil] instantané pris hors du workspace (emplacement le plus ancien remplacé)",
              {{"agent", agent}, {"slot", slot}, {"size", copied}});
    return Snapshot{home.agent_dir(agent) / "uploads" / slot_name, std::move(*copy)};
}

} // namespace dudove::fil_files

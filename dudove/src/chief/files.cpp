/*
 * Hashes a workspace file into a record, serves that file back piece by piece while its request is
 * in progress, and assembles the result sent in return. The path, size and SHA-256 that check_file
 * records are what read_chunk later compares the live file with. put_result keeps its progress in
 * nothing but the length of the part file, so chunks must come in order, starting at offset 0.
 * Both chunk functions go through files_taken_task first, which turns away a task that isn't
 * EnCours.
 */
#include "chief/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "base/media.hpp"
#include "common/crypto.hpp"
#include "common/file.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "store/store.hpp"

namespace dudove::chief::queue {

using common::Error;
namespace log = common::log;

namespace {

// Big enough that the digest, not the system calls, sets the pace.
constexpr std::size_t FILES_HASH_PIECE = 1 << 20;

Error files_read_failure(int err) { return Error::io(fmt::format("lecture impossible : {}", common::errno_text(err))); }

} // namespace

// Reading starts at the descriptor's current position and leaves it at the end, so a caller that
// wants the bytes afterwards needs pread or a seek back.
std::expected<std::string, int> sha256_fd(int fd, std::uint64_t limit) {
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    auto buffer = std::make_unique_for_overwrite<char[]>(FILES_HASH_PIECE);
    common::crypto::Sha256 digest;
    std::uint64_t seen = 0;
    for (;;) {
        ssize_t got = ::read(fd, buffer.get(), FILES_HASH_PIECE);
        if (got < 0) {
            // A signal can interrupt the read before it delivers anything; trying again loses no
            // data.
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (got == 0) break;
        seen += static_cast<std::uint64_t>(got);
        // Tested before the piece is hashed: exactly `limit` bytes pass, one more gives EFBIG, and
        // a file that keeps growing can't hold the loop forever.
        if (seen > limit) return std::unexpected(EFBIG);
        digest.update(std::string_view(buffer.get(), static_cast<std::size_t>(got)));
    }
    return common::crypto::hex(digest.finish());
}

std::expected<TaskFile, Error> check_file(const std::filesystem::path& workspace, std::string_view path) {
    const std::string_view trimmed = common::text::trim(path);
    if (trimmed.empty() || trimmed.front() == '/')
        return std::unexpected(Error::forbidden("fichiers : chemin relatif à ton dossier de travail"));
    // A leading dot rules out `..` as well as hidden names: `a/../b` fails on its second part. The
    // emptiness test comes first because front() on an empty view is undefined.
    for (std::string_view part : common::text::split(trimmed, '/'))
        if (!part.empty() && part.front() == '.')
            return std::unexpected(Error::invalid("fichiers : pas de dossier ni de fichier caché"));

    auto opened = base::media::open_confined(workspace, trimmed);
    if (!opened) return std::unexpected(opened.error());
    // The size comes from the file already opened, so an oversized one is refused before a byte of
    // it is hashed.
    const auto size = static_cast<std::uint64_t>(opened->meta.st_size);
    if (size > FILE_MAX) return std::unexpected(Error::too_large("fichiers : 256 Mio au plus par fichier"));

    auto sha = sha256_fd(opened->file.get(), FILE_MAX);
    if (!sha) {
        // Grown past the cap while being read.
        if (sha.error() == EFBIG) return std::unexpected(Error::too_large("fichiers : 256 Mio au plus par fichier"));
        return std::unexpected(files_read_failure(sha.error()));
    }
    return TaskFile{.chemin = std::string(trimmed), .octets = size, .sha256 = std::move(*sha)};
}

namespace {

// put_result builds a file name from the id; sixteen lower-case hexadecimal digits leave no room
// for a slash or a dot.
bool files_task_id_ok(std::string_view id) {
    return id.size() == 16 &&
           std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The request as the watcher may work on it: known and taken.
std::expected<Task, Error> files_taken_task(const home::Home& home, std::string_view id, std::int64_t now) {
    auto found = get(home, id, now);
    // Two levels of failure: the outer one means the lookup itself failed, an empty optional that
    // no such task was found.
    if (!found) return std::unexpected(found.error());
    if (!*found || !files_task_id_ok(id)) return std::unexpected(Error::not_found("tâche inconnue"));
    if ((*found)->etat != State::EnCours) return std::unexpected(Error::conflict("seulement une tâche prise"));
    return std::move(**found);
}

Error files_write_failure(int err) { return Error::io(fmt::format("écriture : {}", common::errno_text(err))); }

std::string fingerprint_head(std::string_view sha) { return std::string(sha.substr(0, 12)); }

} // namespace

std::expected<Chunk, Error> read_chunk(const home::Home& home, std::string_view id, std::size_t n,
                                       std::uint64_t offset, std::int64_t now) {
    auto task = files_taken_task(home, id, now);
    if (!task) return std::unexpected(task.error());
    if (n >= task->fichiers.size()) return std::unexpected(Error::not_found("fichier inconnu"));
    const TaskFile& recorded = task->fichiers[n];

    // Opened again for each piece, so no descriptor has to survive between calls, and the path is
    // confined anew to the requester's workspace.
    auto opened = base::media::open_confined(store::workspace(home, task->demandeur), recorded.chemin);
    if (!opened) return std::unexpected(opened.error());
    const auto size = static_cast<std::uint64_t>(opened->meta.st_size);
    if (size != recorded.octets) {
        log::warn("chief: fichier changé depuis la demande (taille)",
                  {{"id", id}, {"n", n}, {"before", recorded.octets}, {"now", size}});
        return std::unexpected(Error::conflict("fichier changé depuis la demande"));
    }
    // An offset equal to the size is allowed and yields an empty piece with eof set, which is how
    // an empty file is served. Refusing larger ones also keeps `size - offset` below from wrapping
    // round.
    if (offset > size) return std::unexpected(Error::invalid("offset hors du fichier"));
    // Hashing at each piece would cost too much: a 256 MiB file travels in 512 pieces of 512 KiB,
    // and each would read it whole.
    if (offset == 0) {
        // EFBIG here means the file outgrew the cap after its size was read, so it is answered as
        // a changed file and not as a read failure; there is then no hash to log, hence the "?".
        auto sha = sha256_fd(opened->file.get(), FILE_MAX + 1);
        if (!sha && sha.error() != EFBIG) return std::unexpected(files_read_failure(sha.error()));
        if (!sha || *sha != recorded.sha256) {
            log::warn("chief: fichier changé depuis la demande (empreinte)",
                      {{"id", id},
                       {"n", n},
                       {"before", fingerprint_head(recorded.sha256)},
                       {"now", sha ? fingerprint_head(*sha) : std::string("?")}});
            return std::unexpected(Error::conflict("fichier changé depuis la demande"));
        }
    }
    // A file of 600000 bytes gives 524288 at offset 0, then 75712 at offset 524288.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK_MAX, size - offset));
    std::string bytes(want, '\0');
    std::size_t filled = 0;
    while (filled < want) {
        // pread takes its own position, so it doesn't matter that the hash left the descriptor at
        // the end of the file. It may return less than asked, hence the loop.
        const ssize_t got = ::pread(opened->file.get(), bytes.data() + filled, want - filled,
                                    static_cast<off_t>(offset + filled));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::unexpected(files_read_failure(errno));
        if (got == 0) break; // cut short since the size was read: the end is where it is now
        filled += static_cast<std::size_t>(got);
    }
    bytes.resize(filled);
    log::debug("chief: morceau lu", {{"id", id}, {"n", n}, {"offset", offset}, {"bytes", filled}});
    // Judged on the bytes really read: a piece cut short leaves eof false, as the recorded size
    // was not reached.
    const bool eof = offset + filled >= recorded.octets;
    return Chunk{.bytes = std::move(bytes), .total = recorded.octets, .eof = eof};
}

std::expected<std::optional<std::string>, Error> put_result(const home::Home& home, std::string_view id,
                                                            std::string_view name, std::uint64_t offset,
                                                            std::uint64_t total, std::string_view bytes,
                                                            std::int64_t now) {
    // The order matters: once offset is known not to exceed total, the subtraction can't wrap.
    // With total 10 and offset 8, three bytes are refused since two remain.
    if (total > FILE_MAX || offset > total || bytes.size() > total - offset)
        return std::unexpected(Error::too_large("résultat hors bornes"));
    auto task = files_taken_task(home, id, now);
    if (!task) return std::unexpected(task.error());

    const std::string part_name = fmt::format("chief-{}.part", id);
    common::UniqueFd run(::open(home.run_dir().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!run) return std::unexpected(files_write_failure(errno));
    // Never through a link: the part file is the daemon's own.
    auto part = base::media::open_at(run.get(), part_name, O_RDWR | O_CREAT | O_APPEND, 0600);
    if (!part) return std::unexpected(files_write_failure(part.error()));
    struct stat st {};
    if (::fstat(part->get(), &st) != 0) return std::unexpected(files_write_failure(errno));
    // An entry already under that name could be a pipe or a device, whose st_size says nothing of
    // how much was received.
    if (!S_ISREG(st.st_mode)) return std::unexpected(files_write_failure(EINVAL));
    const auto length = static_cast<std::uint64_t>(st.st_size);

    // The length is the sole record of progress. With 1000 bytes held, a chunk at 0 starts over,
    // one at 1000 is appended, and one at 500 is a conflict whose message gives 1000 as the place
    // to resume.
    if (offset == 0) {
        if (length > 0 && ::ftruncate(part->get(), 0) != 0) return std::unexpected(files_write_failure(errno));
    } else if (offset != length) {
        return std::unexpected(Error::conflict(fmt::format("décalage attendu : {}", length)));
    }
    // O_APPEND puts the bytes at the end of the file, which the test above has just matched with
    // offset.
    if (!common::file::write_all(part->get(), bytes)) return std::unexpected(files_write_failure(errno));
    // An empty result (total 0, offset 0, no bytes) doesn't stop here and is stored at once.
    if (offset + bytes.size() < total) return std::nullopt;

    // The writes left the position at the end; without the rewind the read below would find
    // nothing.
    if (::lseek(part->get(), 0, SEEK_SET) != 0)
        return std::unexpected(Error::io(fmt::format("lecture : {}", common::errno_text(errno))));
    auto content = common::file::read_fd(part->get(), total);
    if (!content) return std::unexpected(Error::io(fmt::format("lecture : {}", common::errno_text(content.error()))));

    const auto workspace = store::workspace(home, task->demandeur);
    auto saved = base::media::save_inbox(workspace, home.trash_dir(), name, *content, now);
    if (!saved) return std::unexpected(Error::io(saved.error()));
    // Emptied after the inbox copy is saved, not before, so a failed save keeps the received
    // bytes.
    if (::ftruncate(part->get(), 0) != 0) return std::unexpected(files_write_failure(errno));

    // An empty relative path or one starting with `..` would mean the saved file lies outside the
    // workspace the caller resolves it against.
    const auto relative = saved->lexically_relative(workspace);
    if (relative.empty() || relative.native().starts_with("..")) return std::unexpected(Error::io("chemin inattendu"));
    log::info("chief: résultat rangé dans inbox", {{"id", id}, {"agent", task->demandeur}, {"bytes", content->size()}});
    return common::text::utf8_lossy(relative.native());
}

} // namespace dudove::chief::queue

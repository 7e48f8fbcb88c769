#include "chief/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "base/media.hpp"
#include "common/crypto.hpp"
#include "common/text.hpp"

namespace dudove::chief::queue {

using common::Error;

namespace {

// Big enough that the digest, not the system calls, sets the pace.
constexpr std::size_t FILES_HASH_PIECE = 1 << 20;

Error files_read_failure(int err) { return Error::io(fmt::format("lecture impossible : {}", common::errno_text(err))); }

} // namespace

std::expected<std::string, int> sha256_fd(int fd, std::uint64_t limit) {
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    auto buffer = std::make_unique_for_overwrite<char[]>(FILES_HASH_PIECE);
    common::crypto::Sha256 digest;
    std::uint64_t seen = 0;
    for (;;) {
        ssize_t got = ::read(fd, buffer.get(), FILES_HASH_PIECE);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (got == 0) break;
        seen += static_cast<std::uint64_t>(got);
        if (seen > limit) return std::unexpected(EFBIG);
        digest.update(std::string_view(buffer.get(), static_cast<std::size_t>(got)));
    }
    return common::crypto::hex(digest.finish());
}

std::expected<TaskFile, Error> check_file(const std::filesystem::path& workspace, std::string_view path) {
    const std::string_view trimmed = common::text::trim(path);
    if (trimmed.empty() || trimmed.front() == '/')
        return std::unexpected(Error::forbidden("fichiers : chemin relatif à ton dossier de travail"));
    for (std::string_view part : common::text::split(trimmed, '/'))
        if (!part.empty() && part.front() == '.')
            return std::unexpected(Error::invalid("fichiers : pas de dossier ni de fichier caché"));

    auto opened = base::media::open_confined(workspace, trimmed);
    if (!opened) return std::unexpected(opened.error());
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

} // namespace dudove::chief::queue

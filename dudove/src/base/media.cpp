#include "base/media.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/home.hpp"
#include "common/error.hpp"
#include "common/file.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "base/outside_text.hpp"

namespace dudove::base::media {

namespace {

// Skips separators and "." components, then returns the next component (empty at the end).
std::string_view next_component(std::string_view& text) {
    for (;;) {
        while (!text.empty() && text.front() == '/') text.remove_prefix(1);
        auto end = text.find('/');
        std::string_view part = text.substr(0, end);
        text.remove_prefix(part.size());
        if (part != ".") return part;
    }
}

// What follows `base` in the absolute `path`, matching whole components; nothing when `path`
// does not start with `base`.
std::optional<std::string_view> strip_prefix(std::string_view path, const fs::path& base) {
    const std::string& base_text = base.native();
    if (base_text.empty() || base_text.front() != '/') return std::nullopt;
    std::string_view want = base_text;
    for (;;) {
        std::string_view expected = next_component(want);
        if (expected.empty()) break;
        if (next_component(path) != expected) return std::nullopt;
    }
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    return path;
}

} // namespace

std::expected<std::string, Error> ws_relative(const fs::path& workspace, std::string_view path) {
    std::string_view trimmed = common::text::trim(path);
    if (trimmed.empty()) return std::unexpected(Error::invalid("path requis"));
    // A name that is not text cannot be shown back nor compared reliably.
    if (!common::text::is_valid_utf8(trimmed)) return std::unexpected(Error::invalid("chemin non UTF-8"));

    std::string_view rel = trimmed;
    if (trimmed.front() == '/') {
        auto rest = strip_prefix(trimmed, workspace);
        if (!rest) {
            std::error_code ec;
            fs::path canonical = fs::canonical(workspace, ec);
            if (!ec) rest = strip_prefix(trimmed, canonical);
        }
        if (!rest)
            return std::unexpected(Error::forbidden("le fichier doit être dans le dossier de travail de l'agent"));
        rel = *rest;
    }

    for (std::string_view part : common::text::split(rel, '/')) {
        if (part.empty() || part == "." || part == "..")
            return std::unexpected(Error::forbidden("chemin refusé (composant vide, « . » ou « .. »)"));
        if (common::text::ascii_iequals(part, ".claude"))
            return std::unexpected(Error::invalid("le dossier .claude est interdit"));
    }
    return std::string(rel);
}

Error open_refusal(int err, std::string_view component) {
    switch (err) {
    case ENOENT: return Error::not_found(fmt::format("fichier introuvable : {}", component));
    case ENXIO:
    case EOPNOTSUPP: return Error::invalid("ce n'est pas un fichier");
    case ENOTDIR:
    case ELOOP: return Error::forbidden(fmt::format("chemin refusé (lien symbolique ou non-dossier) : {}", component));
    default: return Error::io(fmt::format("ouverture impossible : {}", common::errno_text(err)));
    }
}

std::expected<Confined, Error> open_confined(const fs::path& workspace, std::string_view path) {
    auto rel = ws_relative(workspace, path);
    if (!rel) return std::unexpected(rel.error());
    std::vector<std::string_view> parts = common::text::split(*rel, '/');
    if (parts.empty()) return std::unexpected(Error::invalid("path requis"));

    auto root = open_at(std::nullopt, workspace.native(), O_RDONLY | O_DIRECTORY);
    if (!root) {
        if (root.error() == ENOTDIR || root.error() == ELOOP)
            return std::unexpected(Error::forbidden("le dossier de travail est un lien — refusé"));
        return std::unexpected(
            Error::io(fmt::format("dossier de travail inaccessible : {}", common::errno_text(root.error()))));
    }

    common::UniqueFd dir = std::move(*root);
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        auto next = open_at(dir.get(), parts[i], O_RDONLY | O_DIRECTORY);
        if (!next) return std::unexpected(open_refusal(next.error(), parts[i]));
        dir = std::move(*next);
    }

    // Non-blocking so that a FIFO planted under the name cannot hang the open.
    auto file = open_at(dir.get(), parts.back(), O_RDONLY | O_NONBLOCK);
    if (!file) return std::unexpected(open_refusal(file.error(), parts.back()));

    Confined out;
    if (::fstat(file->get(), &out.meta) != 0)
        return std::unexpected(Error::io(fmt::format("fichier illisible : {}", common::errno_text(errno))));
    if (!S_ISREG(out.meta.st_mode)) return std::unexpected(Error::invalid("ce n'est pas un fichier"));
    if (out.meta.st_nlink >= 2)
        return std::unexpected(Error::invalid("fichier à liens multiples (lien physique) refusé"));

    // Readers of a regular file expect ordinary blocking reads.
    int flags = ::fcntl(file->get(), F_GETFL);
    if (flags >= 0) ::fcntl(file->get(), F_SETFL, flags & ~O_NONBLOCK);
    out.file = std::move(*file);
    return out;
}

namespace {

namespace log = common::log;

// Folder handles for the workspace's own folder, refusing a link.
std::expected<common::UniqueFd, int> open_dir(std::optional<int> at, std::string_view name) {
    return open_at(at, name, O_RDONLY | O_DIRECTORY);
}

int mkdir_at(int dir, std::string_view name, mode_t mode) {
    auto c = c_name(name);
    if (!c) return c.error();
    return ::mkdirat(dir, c->c_str(), mode) == 0 ? 0 : errno;
}

// Creates a new file of that name in the folder: never over an existing one, never through a link.
std::expected<common::UniqueFd, int> create_new(int dir, std::string_view name) {
    return open_at(dir, name, O_WRONLY | O_CREAT | O_EXCL, 0600);
}

} // namespace

std::expected<common::UniqueFd, std::string> open_inbox(const fs::path& workspace) {
    auto root = open_dir(std::nullopt, workspace.native());
    if (!root) return std::unexpected(fmt::format("dossier de travail inaccessible : {}", common::errno_text(root.error())));
    if (int err = mkdir_at(root->get(), "inbox", 0700); err != 0 && err != EEXIST)
        return std::unexpected(fmt::format("création de inbox : {}", common::errno_text(err)));
    auto inbox = open_dir(root->get(), "inbox");
    if (!inbox) {
        const std::string error = common::errno_text(inbox.error());
        log::warn("telegram: inbox refusé", {{"error", error}});
        return std::unexpected(fmt::format("workspace/inbox n'est pas un vrai dossier (lien ?) — refusé : {}", error));
    }
    return std::move(*inbox);
}

std::expected<fs::path, std::string> save_inbox(const fs::path& workspace, const fs::path& partial_dir,
                                                std::string_view proposed, std::string_view bytes,
                                                std::int64_t number) {
    const std::string name = base::outside_text::sanitize_filename(proposed);
    auto inbox = open_inbox(workspace);
    if (!inbox) return std::unexpected(inbox.error());

    std::string file = fmt::format("{}-{}", number, name);
    auto out = create_new(inbox->get(), file);
    if (!out && out.error() == EEXIST) {
        file = fmt::format("{}-{}-{}", number, common::uuid::hex(6), name);
        log::info("telegram: nom déjà pris dans inbox — second nom", {{"file", file}});
        out = create_new(inbox->get(), file);
    }
    if (!out) return std::unexpected(fmt::format("écriture de inbox/{} : {}", file, common::errno_text(out.error())));

    if (common::file::write_all(out->get(), bytes)) {
        log::info("telegram: fichier reçu rangé dans inbox", {{"file", file}, {"bytes", bytes.size()}});
        return workspace / "inbox" / file;
    }
    const std::string error = common::errno_text(errno);
    out->reset();
    log::warn("telegram: écriture interrompue — fichier partiel mis de côté", {{"file", file}, {"error", error}});
    // A half-written file must not pass for a received one.
    std::error_code ec;
    fs::create_directories(partial_dir, ec);
    std::string moved_error;
    if (ec) {
        moved_error = ec.message();
    } else if (auto side = open_dir(std::nullopt, partial_dir.native()); !side) {
        moved_error = common::errno_text(side.error());
    } else if (::renameat(inbox->get(), file.c_str(), side->get(), ("inbox-" + file).c_str()) != 0) {
        moved_error = common::errno_text(errno);
    }
    if (!moved_error.empty()) log::warn("telegram: fichier partiel non rangé", {{"error", moved_error}});
    return std::unexpected(fmt::format("écriture : {}", error));
}

std::expected<std::string, std::string> place_in_inbox(int source_dir, std::string_view source_name,
                                                       const fs::path& workspace, std::string_view proposed,
                                                       std::int64_t number, int received) {
    const std::string name = base::outside_text::sanitize_filename(proposed);
    auto inbox = open_inbox(workspace);
    if (!inbox) return std::unexpected(inbox.error());

    std::string file = fmt::format("{}-{}", number, name);
    auto moved = common::file::rename_noreplace(source_dir, source_name, inbox->get(), file);
    if (!moved && moved.error() == EEXIST) {
        file = fmt::format("{}-{}-{}", number, common::uuid::hex(6), name);
        log::info("[fil] nom déjà pris dans inbox — second nom", {{"file", file}});
        moved = common::file::rename_noreplace(source_dir, source_name, inbox->get(), file);
    }
    if (!moved) return std::unexpected(fmt::format("rangement dans inbox : {}", common::errno_text(moved.error())));

    struct stat placed {};
    auto opened = open_at(inbox->get(), file, O_RDONLY | O_NONBLOCK);
    if (!opened || ::fstat(opened->get(), &placed) != 0)
        return std::unexpected(
            fmt::format("fichier rangé illisible : {}", common::errno_text(opened ? errno : opened.error())));
    struct stat held {};
    if (::fstat(received, &held) != 0)
        return std::unexpected(fmt::format("fichier reçu illisible : {}", common::errno_text(errno)));
    // Between the check of the upload and the move, another file may have taken its name.
    if (!S_ISREG(placed.st_mode) || placed.st_nlink != 1 || placed.st_dev != held.st_dev ||
        placed.st_ino != held.st_ino) {
        log::warn("[fil] fichier rangé différent du fichier reçu — refusé", {{"file", file}});
        return std::unexpected(std::string("le fichier rangé n'est pas celui reçu — refusé"));
    }
    log::info("[fil] fichier de l'app rangé dans inbox", {{"file", file}, {"bytes", placed.st_size}});
    return "inbox/" + file;
}

namespace {

// Puts a failed copy's folder into the trash, under a second name when its own is taken.
void trash_copy(const fs::path& sending_dir, const std::string& folder, const fs::path& trash_dir) {
    std::error_code ec;
    fs::create_directories(trash_dir, ec);
    std::string error;
    auto from = open_dir(std::nullopt, sending_dir.native());
    auto to = ec ? std::expected<common::UniqueFd, int>(std::unexpected(ec.value())) : open_dir(std::nullopt, trash_dir.native());
    std::string target = folder;
    if (!from) {
        error = common::errno_text(from.error());
    } else if (!to) {
        error = common::errno_text(to.error());
    } else {
        auto moved = common::file::rename_noreplace(from->get(), folder, to->get(), target);
        if (!moved && moved.error() == EEXIST) {
            target = fmt::format("{}-{}", folder, common::uuid::hex(6));
            moved = common::file::rename_noreplace(from->get(), folder, to->get(), target);
        }
        if (!moved) error = common::errno_text(moved.error());
    }
    if (error.empty())
        log::info("telegram: copie partielle rangée dans la corbeille", {{"file", target}});
    else
        log::warn("telegram: copie partielle non rangée", {{"error", error}});
}

} // namespace

std::expected<fs::path, Error> copy_for_send(int file, std::string_view proposed, const fs::path& sending_dir,
                                             const fs::path& trash_dir) {
    if (::lseek(file, 0, SEEK_SET) < 0)
        return std::unexpected(Error::io(fmt::format("relecture : {}", common::errno_text(errno))));
    const std::string name = base::outside_text::sanitize_filename(proposed);
    std::error_code ec;
    fs::create_directories(sending_dir, ec);
    if (ec) return std::unexpected(Error::io(fmt::format("dossier d'envoi : {}", ec.message())));
    auto sending = open_dir(std::nullopt, sending_dir.native());
    if (!sending)
        return std::unexpected(Error::io(fmt::format("dossier d'envoi : {}", common::errno_text(sending.error()))));
    const std::string folder = fmt::format("{}-{}", home::now_ms(), common::uuid::hex(8));
    if (int err = mkdir_at(sending->get(), folder, 0700); err != 0)
        return std::unexpected(Error::io(fmt::format("dossier d'envoi : {}", common::errno_text(err))));

    const auto copy = [&]() -> std::expected<void, Error> {
        const auto failed = [](int err) { return std::unexpected(Error::io(fmt::format("copie : {}", common::errno_text(err)))); };
        auto dir = open_dir(sending->get(), folder);
        if (!dir) return failed(dir.error());
        auto out = create_new(dir->get(), name);
        if (!out) return failed(out.error());
        // One byte past the cap is enough to know the file is too big.
        std::uint64_t copied = 0;
        std::string buffer(64 * 1024, '\0');
        while (copied <= SEND_MAX) {
            const std::size_t want = std::min<std::uint64_t>(buffer.size(), SEND_MAX + 1 - copied);
            const ssize_t got = ::read(file, buffer.data(), want);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return failed(errno);
            if (got == 0) break;
            if (!common::file::write_all(out->get(), std::string_view(buffer.data(), static_cast<std::size_t>(got))))
                return failed(errno);
            copied += static_cast<std::uint64_t>(got);
        }
        if (copied > SEND_MAX) return std::unexpected(Error::too_large("fichier trop gros (50 Mo au plus)"));
        return {};
    };
    if (auto done = copy(); !done) {
        log::warn("telegram: copie pour l'envoi en échec — mise de côté", {{"error", done.error().text}});
        trash_copy(sending_dir, folder, trash_dir);
        return std::unexpected(done.error());
    }
    log::info("telegram: copie prête pour l'envoi", {{"from", name}});
    return sending_dir / folder / name;
}

std::expected<fs::path, Error> snapshot_for_send(const fs::path& workspace, std::string_view path,
                                                 const fs::path& sending_dir, const fs::path& trash_dir) {
    auto opened = open_confined(workspace, path);
    if (!opened) return std::unexpected(opened.error());
    if (static_cast<std::uint64_t>(opened->meta.st_size) > SEND_MAX)
        return std::unexpected(Error::too_large("fichier trop gros (50 Mo au plus)"));
    std::string_view trimmed = common::text::trim(path);
    if (auto slash = trimmed.rfind('/'); slash != std::string_view::npos) trimmed.remove_prefix(slash + 1);
    return copy_for_send(opened->file.get(), trimmed, sending_dir, trash_dir);
}

} // namespace dudove::base::media

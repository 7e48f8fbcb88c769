/*
 * Turns a caller's path into a workspace-relative one and opens it through a chain of folder
 * handles. `open_confined` has `ws_relative` check the components first, then walks them with
 * `open_at`, each relative to the handle before it, and finally checks the opened file itself. The
 * low-level helpers return a raw errno, which `open_refusal` turns into a status and a text.
 */
#include "telegram/media.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/text.hpp"

namespace dudove::telegram::media {

namespace {

// Skips separators and "." components, then returns the next component (empty at the end).
std::string_view next_component(std::string_view& text) {
    // Each turn consumes text, so the loop ends: at the end `part` is empty, which is not "." and
    // is returned. ".." comes back like a plain name.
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
    // With base "/w/a", the path "/w/ab/x" fails on its second component, while "/w//a/./x/y"
    // leaves "x/y".
    for (;;) {
        std::string_view expected = next_component(want);
        if (expected.empty()) break;
        if (next_component(path) != expected) return std::nullopt;
    }
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    return path;
}

} // namespace

std::expected<std::string, Refusal> ws_relative(const fs::path& workspace, std::string_view path) {
    std::string_view trimmed = common::text::trim(path);
    if (trimmed.empty()) return std::unexpected(Refusal{422, "path requis"});
    // A name that is not text cannot be shown back nor compared reliably.
    if (!common::text::is_valid_utf8(trimmed)) return std::unexpected(Refusal{422, "chemin non UTF-8"});

    std::string_view rel = trimmed;
    if (trimmed.front() == '/') {
        auto rest = strip_prefix(trimmed, workspace);
        if (!rest) {
            std::error_code ec;
            // Second try, for a workspace path that goes through a link while the caller gives the
            // resolved form. If `canonical` fails, `rest` stays empty and the path is refused as
            // outside.
            fs::path canonical = fs::canonical(workspace, ec);
            if (!ec) rest = strip_prefix(trimmed, canonical);
        }
        if (!rest)
            return std::unexpected(Refusal{403, "le fichier doit être dans le dossier de travail de l'agent"});
        rel = *rest;
    }

    // ".." has to be refused before any open, since the kernel would resolve it to the parent of
    // the folder handle. Each depth is checked, so "a/.Claude/b" is refused like ".claude".
    for (std::string_view part : common::text::split(rel, '/')) {
        if (part.empty() || part == "." || part == "..")
            return std::unexpected(Refusal{403, "chemin refusé (composant vide, « . » ou « .. »)"});
        if (common::text::ascii_iequals(part, ".claude")) return std::unexpected(Refusal{422, "le dossier .claude est interdit"});
    }
    return std::string(rel);
}

Refusal open_refusal(int err, std::string_view component) {
    switch (err) {
    case ENOENT:
        return {404, fmt::format("fichier introuvable : {}", component)};
    case ENXIO:
    case EOPNOTSUPP:
        return {422, "ce n'est pas un fichier"};
    // A link opened with O_NOFOLLOW and O_DIRECTORY may be reported as either error, and a plain
    // file used as a folder gives ENOTDIR, so one text covers them.
    case ENOTDIR:
    case ELOOP:
        return {403, fmt::format("chemin refusé (lien symbolique ou non-dossier) : {}", component)};
    default:
        return {500, fmt::format("ouverture impossible : {}", common::errno_text(err))};
    }
}

std::expected<std::string, int> c_name(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) return std::unexpected(EINVAL);
    return std::string(name);
}

std::expected<common::UniqueFd, int> open_at(std::optional<int> dir, std::string_view name, int flags, mode_t mode) {
    auto c = c_name(name);
    if (!c) return std::unexpected(c.error());
    int fd;
    do {
        // O_NOFOLLOW covers just the last component of `name`, which is why `open_confined`
        // descends one component at a time.
        fd = ::openat(dir.value_or(AT_FDCWD), c->c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(errno);
    return common::UniqueFd(fd);
}

std::expected<Confined, Refusal> open_confined(const fs::path& workspace, std::string_view path) {
    auto rel = ws_relative(workspace, path);
    if (!rel) return std::unexpected(rel.error());
    std::vector<std::string_view> parts = common::text::split(*rel, '/');
    if (parts.empty()) return std::unexpected(Refusal{422, "path requis"});

    auto root = open_at(std::nullopt, workspace.native(), O_RDONLY | O_DIRECTORY);
    if (!root) {
        if (root.error() == ENOTDIR || root.error() == ELOOP)
            return std::unexpected(Refusal{403, "le dossier de travail est un lien — refusé"});
        return std::unexpected(Refusal{500, fmt::format("dossier de travail inaccessible : {}", common::errno_text(root.error()))});
    }

    common::UniqueFd dir = std::move(*root);
    // For "a/b/c.txt" this opens a, then b inside it, and leaves c.txt for the final open.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        auto next = open_at(dir.get(), parts[i], O_RDONLY | O_DIRECTORY);
        if (!next) return std::unexpected(open_refusal(next.error(), parts[i]));
        dir = std::move(*next);
    }

    // Non-blocking so that a FIFO planted under the name cannot hang the open.
    auto file = open_at(dir.get(), parts.back(), O_RDONLY | O_NONBLOCK);
    if (!file) return std::unexpected(open_refusal(file.error(), parts.back()));

    Confined out;
    // Asking the handle rather than the name ties the answers to the very file returned, even if
    // the name is replaced meanwhile. A folder opens without error under O_RDONLY and is refused
    // here.
    if (::fstat(file->get(), &out.meta) != 0)
        return std::unexpected(Refusal{500, fmt::format("fichier illisible : {}", common::errno_text(errno))});
    if (!S_ISREG(out.meta.st_mode)) return std::unexpected(Refusal{422, "ce n'est pas un fichier"});
    // O_NOFOLLOW does not detect a hard link: another name of the same file may lie outside the
    // workspace.
    if (out.meta.st_nlink >= 2)
        return std::unexpected(Refusal{422, "fichier à liens multiples (lien physique) refusé"});

    // Readers of a regular file expect ordinary blocking reads.
    int flags = ::fcntl(file->get(), F_GETFL);
    if (flags >= 0) ::fcntl(file->get(), F_SETFL, flags & ~O_NONBLOCK);
    out.file = std::move(*file);
    return out;
}

} // namespace dudove::telegram::media

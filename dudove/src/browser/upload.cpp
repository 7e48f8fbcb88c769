/*
 * Turns the paths an agent names into rows (shown name, hash, size, kind) and, when staging, into
 * private copies on disk. Paths come in through paths_arg, then either inspect reads them without
 * writing or stage copies them into a fresh folder under "uploads". Both go through open, digest
 * and check, and both hash the workspace bytes, so unchanged files give the same UploadSeen digest
 * either way. The only lasting state is the staging folders, whose names carry their creation time
 * for sweep to read. Each stage call sweeps first, so that expired folders do not count against
 * the waiting limit.
 */
#include "browser/upload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "avatar/image.hpp"
#include "base/media.hpp"
#include "base/outside_text.hpp"
#include "browser/files.hpp"
#include "common/crypto.hpp"
#include "common/error.hpp"
#include "common/file.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"

namespace dudove::browser {

namespace log = common::log;
using common::json::Json;

namespace {

constexpr std::string_view FILES_ARG = "argument files : 1 à 4 chemins relatifs à ton dossier de travail";
constexpr std::size_t SHOWN_CHARS = 120;
// Bytes that digest keeps for sniff. The longest fixed signature needs 12; the rest gives the
// search for "webm" some room.
constexpr std::size_t HEAD = 64;
constexpr std::size_t MAX_SIDE = 16'384;
// Applied on top of the side limit: 8000 × 5000 is exactly 40,000,000 and passes, while 16,384 ×
// 16,384 respects MAX_SIDE but exceeds this.
constexpr std::uint64_t MAX_PIXELS = 40'000'000;
constexpr std::size_t DECODE_MEMORY = 536'870'912;

// GIF counts as an image here, so digest keeps its bytes, although check later gives it no kind.
bool is_image(std::optional<Media> m) {
    return m && (*m == Media::Png || *m == Media::Jpeg || *m == Media::WebP || *m == Media::Gif);
}

std::string_view media_name(std::optional<Media> m) {
    if (!m) return "none";
    switch (*m) {
    case Media::Png: return "png";
    case Media::Jpeg: return "jpeg";
    case Media::WebP: return "webp";
    case Media::Gif: return "gif";
    case Media::Mp4: return "mp4";
    case Media::Mov: return "mov";
    case Media::WebM: return "webm";
    }
    return "none";
}

// A GIF gets the same words as an unrecognised file, since it is not an accepted kind.
std::string_view kind_label(std::optional<Media> m) {
    if (!m) return "type non reconnu (ni image ni vidéo acceptée)";
    switch (*m) {
    case Media::Png: return "image PNG";
    case Media::Jpeg: return "image JPEG";
    case Media::WebP: return "image WebP";
    case Media::Mp4: return "vidéo MP4";
    case Media::Mov: return "vidéo MOV";
    case Media::WebM: return "vidéo WebM";
    case Media::Gif: break;
    }
    return "type non reconnu (ni image ni vidéo acceptée)";
}

// Uses binary units: 1023 gives "1023 octets", 1536 gives "1.5 Kio", and from 1,048,576 on the
// text is in Mio.
std::string size_text(std::uint64_t n) {
    if (n < 1024) return fmt::format("{} octets", n);
    if (n < 1'048'576) return fmt::format("{:.1f} Kio", static_cast<double>(n) / 1024.0);
    return upload::mebibytes(n);
}

std::string io_words(int err) { return common::errno_text(err); }

// A new file of the staging folder: write only, exclusive, no link at the end, 0600.
std::expected<common::UniqueFd, int> create_copy(const fs::path& path) {
    common::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return std::unexpected(errno);
    return fd;
}

struct Decoded {
    Media media;
    image::Rgba image;
};

// The kind once verified, and the upright picture of an image that decoded.
std::pair<std::optional<Media>, std::optional<image::Rgba>> check(std::optional<Media> media,
                                                                  const std::optional<std::string>& bytes) {
    if (!media) return {std::nullopt, std::nullopt};
    // Videos keep their sniffed kind without being decoded, so they never yield a picture and
    // stage leaves their byte copy as it is.
    if (*media == Media::Mp4 || *media == Media::Mov || *media == Media::WebM) return {media, std::nullopt};
    // Bytes are absent when the image was larger than image_keep_max; it then ends up with no
    // kind, like a GIF.
    if (*media == Media::Gif || !bytes) return {std::nullopt, std::nullopt};
    const image::Format format = *media == Media::Png    ? image::Format::Png
                                 : *media == Media::Jpeg ? image::Format::Jpeg
                                                         : image::Format::Webp;
    auto decoded = image::decode(*bytes, format, {.max_side = MAX_SIDE, .max_memory = DECODE_MEMORY});
    std::string error;
    if (!decoded) {
        // A decode failure or too many pixels is logged, not returned as an error: the caller gets
        // a file without a kind and carries on.
        error = decoded.error();
    } else if (static_cast<std::uint64_t>(decoded->image.width) * decoded->image.height > MAX_PIXELS) {
        error = fmt::format("image trop grande : {} × {} pixels", decoded->image.width, decoded->image.height);
    } else {
        // Orientation is applied to the pixels because the encoders in stage receive nothing but
        // the picture.
        return {media, image::orient(std::move(decoded->image), decoded->orientation)};
    }
    log::info("navigateur: image à envoyer illisible — validation",
              {{"media", common::log::Bare{std::string(media_name(media))}}, {"error", error}});
    return {std::nullopt, std::nullopt};
}

// Hash and size come from the digest of the source, even when stage later replaces the copy with a
// re-encoded image.
FileSeen row_of(std::string_view shown, const upload::Digested& d, std::optional<Media> media) {
    return {std::string(shown), d.sha256, d.size, media};
}

bool all_media(const std::vector<FileSeen>& rows) {
    return std::ranges::all_of(rows, [](const FileSeen& r) { return r.media.has_value(); });
}

std::uint64_t total(const std::vector<FileSeen>& rows) {
    std::uint64_t n = 0;
    for (const auto& r : rows) n += r.size;
    return n;
}

} // namespace

// Hashes name, size and hash, one per line, with a blank line between files, such as
// "a.png\n10\n<hash>\n\nb.png\n20\n<hash>". Order matters: the same files listed differently give
// another digest. The kind is left out, so two values can share a digest and still differ under
// ==.
UploadSeen UploadSeen::make(std::vector<FileSeen> rows) {
    std::string text;
    for (const auto& r : rows) {
        if (!text.empty()) text += "\n\n";
        text += fmt::format("{}\n{}\n{}", r.name, r.size, r.sha256);
    }
    return {std::move(rows), common::crypto::hex(common::crypto::sha256(text))};
}

std::string UploadSeen::names() const {
    std::string out;
    for (const auto& r : files) {
        if (!out.empty()) out += ", ";
        out += r.name;
    }
    return out;
}

// One line per file, in the order given, for example "a.png — image PNG, 1.5 Kio".
std::vector<std::string> UploadSeen::lines() const {
    std::vector<std::string> out;
    for (const auto& r : files) out.push_back(fmt::format("{} — {}, {}", r.name, kind_label(r.media), size_text(r.size)));
    return out;
}

namespace upload {

std::string mebibytes(std::uint64_t bytes) { return fmt::format("{:.1f} Mio", static_cast<double>(bytes) / 1048576.0); }

// Drops the control characters below 0x20, 0x7F and 0x80 to 0x9F, then cuts, so dropped characters
// do not use up the length. Line feeds go too, which keeps a name on one line in the text
// UploadSeen::make hashes.
std::string shown_path(std::string_view path) {
    std::string out;
    std::size_t pos = 0;
    while (pos < path.size()) {
        char32_t c = common::text::next_scalar(path, pos);
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) continue;
        common::text::append_utf8(out, c);
    }
    return std::string(common::text::take_scalars(out, SHOWN_CHARS));
}

// All or nothing: one bad entry refuses the whole list. A missing or non-array value gets the
// general message, while 0 or 5 entries also get their count. Returned paths are trimmed, not
// empty and not absolute.
std::expected<std::vector<std::string>, std::string> paths_arg(const Json& args) {
    const Json* files = nullptr;
    if (args.is_object())
        if (auto it = args.find("files"); it != args.end()) files = &*it;
    if (!files || !files->is_array()) return std::unexpected(std::string(FILES_ARG));
    if (files->empty() || files->size() > 4) return std::unexpected(fmt::format("{} ({} donnés)", FILES_ARG, files->size()));
    std::vector<std::string> out;
    for (const auto& f : *files) {
        if (!f.is_string()) return std::unexpected(std::string(FILES_ARG));
        std::string p(common::text::trim(f.get_ref<const std::string&>()));
        if (p.empty() || p.starts_with('/') || p.starts_with('~') || p.find('\0') != std::string::npos)
            return std::unexpected(std::string("chemin refusé : relatif à ton dossier de travail seulement"));
        // Compares whole segments, so "a/../b" is refused but "notes..txt" passes.
        for (std::string_view segment : common::text::split(p, '/'))
            if (segment == "..")
                return std::unexpected(std::string(
                    "chemin refusé : « .. » interdit (le fichier doit être dans ton dossier de travail)"));
        out.push_back(std::move(p));
    }
    return out;
}

// Confinement to the workspace is left to open_confined. The size is the one recorded at opening,
// which refuses a large file before reading it; digest counts again because the file can still
// grow.
std::expected<Opened, std::string> open(const fs::path& workspace, std::string_view path) {
    const std::string shown = shown_path(path);
    auto confined = base::media::open_confined(workspace, path);
    if (!confined) return std::unexpected(fmt::format("{} : {}", shown, confined.error().text));
    const auto size = static_cast<std::uint64_t>(confined->meta.st_size);
    if (size > file_max)
        return std::unexpected(fmt::format("{} : fichier trop gros ({} — {} au plus)", shown, mebibytes(size), mebibytes(file_max)));
    return Opened{std::move(confined->file), size, shown};
}

// Judges by content alone, never by extension. Each length test precedes the reads it covers, so a
// short or empty head gives no kind.
std::optional<Media> sniff(std::string_view h) {
    if (h.size() >= 8 && h.starts_with("\x89PNG\r\n\x1a\n")) return Media::Png;
    if (h.size() < 3) return std::nullopt;
    if (h.starts_with("\xFF\xD8\xFF")) return Media::Jpeg;
    if (h.size() >= 6 && (h.starts_with("GIF87a") || h.starts_with("GIF89a"))) return Media::Gif;
    if (h.size() >= 12) {
        if (h.substr(0, 4) == "RIFF" && h.substr(8, 4) == "WEBP") return Media::WebP;
        if (h.substr(4, 4) == "ftyp") {
            // Only the major brand, bytes 8 to 11, decides. Compatible brands further on are not
            // read, so an unlisted major brand gives no kind.
            const std::string_view brand = h.substr(8, 4);
            if (brand == "qt  ") return Media::Mov;
            for (std::string_view b : {"isom", "iso2", "iso3", "iso4", "iso5", "iso6", "mp41", "mp42", "avc1", "M4V ",
                                       "dash", "mmp4"})
                if (brand == b) return Media::Mp4;
            return std::nullopt;
        }
    }
    if (h.size() < 4) return std::nullopt;
    // Matroska files start with the same four bytes, so the text "webm" must also appear in the
    // head.
    if (h.starts_with("\x1A\x45\xDF\xA3") && h.find("webm") != std::string_view::npos) return Media::WebM;
    return std::nullopt;
}

// Takes ownership of the descriptor, which closes on every return path. `copy` is only borrowed:
// the caller still has to sync and close it. Hashing and copying share the same buffer, so the
// hash describes exactly the bytes written.
std::expected<Digested, std::string> digest(Opened file, std::optional<int> copy) {
    common::crypto::Sha256 sha;
    std::string head;
    std::string kept;
    bool keeping = true;
    std::uint64_t total = 0;
    std::string buf(chunk, '\0');
    for (;;) {
        const ssize_t n = ::read(file.file.get(), buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(fmt::format("{} : lecture : {}", file.shown, io_words(errno)));
        }
        if (n == 0) break;
        const std::string_view piece(buf.data(), static_cast<std::size_t>(n));
        total += piece.size();
        // Checked before the piece is hashed or written, so the copy never grows past file_max.
        if (total > file_max)
            return std::unexpected(fmt::format("{} : fichier trop gros ({} au plus)", file.shown, mebibytes(file_max)));
        if (head.size() < HEAD) head.append(piece.substr(0, HEAD - head.size()));
        sha.update(piece);
        // Below 12 bytes the head may be too short to identify a WebP, so pieces are kept until it
        // can be judged. Once keeping turns false it stays false, as a gap would make the kept
        // bytes useless.
        if (keeping && total <= image_keep_max && (head.size() < 12 || is_image(sniff(head)))) kept.append(piece);
        else {
            keeping = false;
            // Swapping with an empty string gives the buffer back at once, so a long video does
            // not hold up to 64 MiB while it is read.
            std::string().swap(kept);
        }
        if (copy && !common::file::write_all(*copy, piece))
            return std::unexpected(fmt::format("copie de {} : {}", file.shown, io_words(errno)));
    }
    file.file.reset();
    Digested out{common::crypto::hex(sha.finish()), total, sniff(head), std::nullopt};
    if (keeping && is_image(out.media)) out.image = std::move(kept);
    return out;
}

std::optional<Media> verified(std::optional<Media> media, const std::optional<std::string>& bytes) {
    return check(media, bytes).first;
}

// Writes nothing to disk and stops at the first file that fails, returning that file's message.
std::expected<UploadSeen, std::string> inspect(const fs::path& workspace, const std::vector<std::string>& paths) {
    std::vector<FileSeen> rows;
    for (const auto& p : paths) {
        auto opened = open(workspace, p);
        if (!opened) return std::unexpected(opened.error());
        const std::string shown = opened->shown;
        auto d = digest(std::move(*opened), std::nullopt);
        if (!d) return std::unexpected(d.error());
        rows.push_back(row_of(shown, *d, verified(d->media, d->image)));
    }
    auto seen = UploadSeen::make(std::move(rows));
    log::info("navigateur: fichiers à envoyer lus",
              {{"files", seen.files.size()}, {"media", all_media(seen.files)}, {"bytes", total(seen.files)}});
    return seen;
}

// Expects paths that passed paths_arg. On success the caller owns the folder: Staged deletes
// nothing by itself, so remove_staged must be called, or a later sweep takes the folder once it
// expires. Rows and staged files follow the order of `paths`.
std::expected<std::pair<Staged, UploadSeen>, std::string> stage(const fs::path& browser_dir, const fs::path& workspace,
                                                               const std::vector<std::string>& paths,
                                                               std::int64_t now_ms) {
    const fs::path uploads = browser_dir / "uploads";
    if (auto root = ensure_dir(browser_dir, true); !root) return std::unexpected(root.error().text);
    if (auto made = ensure_dir(uploads, false); !made) return std::unexpected(made.error().text);
    const std::uint64_t waiting = sweep(browser_dir, now_ms);
    std::vector<Opened> opened;
    std::uint64_t incoming = 0;
    // Every file is opened before anything is copied, so the total is known first and a bad path
    // leaves no new folder behind.
    for (const auto& p : paths) {
        auto o = open(workspace, p);
        if (!o) return std::unexpected(o.error());
        incoming += o->size;
        opened.push_back(std::move(*o));
    }
    // Four files of 512 MiB make exactly 2 GiB and pass when nothing else is waiting; one more
    // byte is refused.
    if (waiting + incoming > waiting_max) {
        log::warn("navigateur: trop de fichiers en attente d'envoi — refusé",
                  {{"waiting", waiting}, {"total", waiting + incoming}});
        return std::unexpected(fmt::format("trop de fichiers en attente d'envoi ({} au plus) — réessaie dans quelques minutes",
                                           mebibytes(waiting_max)));
    }
    // The time must come first and end at a "-", because sweep reads the folder's age from it. The
    // suffix tells apart folders made in the same millisecond.
    const fs::path dir = uploads / fmt::format("{}-{}", now_ms, common::uuid::hex(12));
    if (auto made = ensure_dir(dir, false); !made) return std::unexpected(made.error().text);
    std::vector<FileSeen> rows;
    std::vector<fs::path> staged;
    // From here on, errors must go through this so that partial copies are removed along with the
    // folder.
    auto fail = [&](std::string text) -> std::unexpected<std::string> {
        remove_staged(dir);
        return std::unexpected(std::move(text));
    };
    for (std::size_t i = 0; i < opened.size(); ++i) {
        // Copied now because opened[i] is moved into digest below, and the later error messages
        // and the row still need the name.
        const std::string shown = opened[i].shown;
        std::string_view last = paths[i];
        if (auto slash = last.rfind('/'); slash != std::string_view::npos) last.remove_prefix(slash + 1);
        // The index keeps equal file names apart: "a/x.png" and "b/x.png" become "0-x.png" and
        // "1-x.png".
        const fs::path copy_path = dir / fmt::format("{}-{}", i, base::outside_text::sanitize_filename(last));
        auto copy = create_copy(copy_path);
        if (!copy) return fail(fmt::format("copie de {} : {}", shown, io_words(copy.error())));
        auto d = digest(std::move(opened[i]), copy->get());
        if (!d) return fail(d.error());
        // Write errors the system delayed can surface here, so the copy is accepted only after the
        // sync succeeds.
        if (::fsync(copy->get()) != 0) return fail(fmt::format("copie de {} : {}", shown, io_words(errno)));
        copy->reset();
        auto [media, picture] = check(d->media, d->image);
        fs::path final_path = copy_path;
        if (picture) {
            // JPEG stays JPEG; PNG and WebP both become PNG. The row keeps the source's kind, so
            // "0-a.webp" is staged as "0-a.clean.png" and still shown as WebP.
            const bool jpeg = *media == Media::Jpeg;
            auto encoded = jpeg ? image::encode_jpeg(*picture, jpeg_quality) : image::encode_png(*picture);
            if (!encoded) {
                log::warn("navigateur: image non ré-encodée — validation",
                          {{"media", common::log::Bare{std::string(media_name(media))}}, {"error", encoded.error()}});
                // Not fatal: the file loses its kind and the byte copy remains the staged file.
                media.reset();
            } else {
                std::string stem = common::text::utf8_lossy(copy_path.stem().native());
                if (stem.empty()) stem = "image";
                const fs::path clean = dir / fmt::format("{}.clean.{}", stem, jpeg ? "jpg" : "png");
                auto out = create_copy(clean);
                if (!out || !common::file::write_all(out->get(), *encoded) || ::fsync(out->get()) != 0)
                    return fail(fmt::format("image ré-encodée : {}", io_words(out ? errno : out.error())));
                log::info("navigateur: image ré-encodée pour l'envoi",
                          {{"media", common::log::Bare{std::string(media_name(media))}}, {"before", d->size},
                           {"after", encoded->size()}});
                // The byte copy goes only once the new image is written and synced. If it cannot
                // be removed the whole staging fails, so a successful one never leaves both
                // versions in the folder.
                if (::unlink(copy_path.c_str()) != 0) return fail(fmt::format("copie d'origine : {}", io_words(errno)));
                final_path = clean;
            }
        }
        rows.push_back(row_of(shown, *d, media));
        staged.push_back(final_path);
    }
    auto seen = UploadSeen::make(std::move(rows));
    log::info("navigateur: fichiers copiés pour l'envoi",
              {{"files", seen.files.size()}, {"media", all_media(seen.files)}, {"bytes", total(seen.files)}});
    return std::pair{Staged{dir, std::move(staged)}, std::move(seen)};
}

// Returns what still waits on disk, counting re-encoded images at their new size. A missing
// uploads folder gives 0. Plain files and symbolic links directly under it are neither counted nor
// removed.
std::uint64_t sweep(const fs::path& browser_dir, std::int64_t now_ms) {
    std::uint64_t bytes = 0;
    std::error_code ec;
    fs::directory_iterator it(browser_dir / "uploads", ec);
    std::vector<fs::path> old;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code type_ec;
        if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
        const std::string name = common::text::utf8_lossy(it->path().filename().native());
        std::string_view stamp = std::string_view(name).substr(0, name.find('-'));
        // from_chars does not accept a leading "+", so it is dropped first.
        if (stamp.starts_with('+')) stamp.remove_prefix(1);
        std::int64_t made = 0;
        auto [end, err] = std::from_chars(stamp.data(), stamp.data() + stamp.size(), made);
        // A name that is not fully a number before the "-" gets time 0, which makes the folder
        // count as expired.
        if (err != std::errc() || end != stamp.data() + stamp.size()) made = 0;
        // A folder stamped 1,000,000 is removed from 2,800,000 on. A stamp in the future gives a
        // negative age and the folder stays.
        if (now_ms - made >= staging_ttl_ms) {
            old.push_back(it->path());
            continue;
        }
        std::error_code inner_ec;
        for (fs::directory_iterator f(it->path(), inner_ec); !inner_ec && f != fs::directory_iterator();
             f.increment(inner_ec)) {
            std::error_code st_ec;
            if (f->is_regular_file(st_ec) && !f->is_symlink(st_ec)) bytes += f->file_size(st_ec);
        }
    }
    // Removal waits until the listing is finished, so the directory is not changed while it is
    // being walked.
    for (const auto& dir : old) remove_staged(dir);
    return bytes;
}

// Does nothing when the path is missing or is not a real directory, so a second call is harmless.
// lstat keeps a symbolic link from being followed to its target.
void remove_staged(const fs::path& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    std::error_code ec;
    for (fs::directory_iterator f(dir, ec); !ec && f != fs::directory_iterator(); f.increment(ec)) {
        std::error_code rm;
        // Goes one level deep and deletes regular files only. A subfolder or link left inside
        // makes the folder's own removal fail, which is logged and not reported to the caller.
        if (f->is_regular_file(rm) && !f->is_symlink(rm)) fs::remove(f->path(), rm);
    }
    const std::string name = common::text::utf8_lossy(dir.filename().native());
    std::error_code rm;
    fs::remove(dir, rm);
    if (rm) log::warn("navigateur: copies d'envoi non retirées", {{"dir", name}, {"error", rm.message()}});
    else log::info("navigateur: copies d'envoi retirées", {{"dir", name}});
}

} // namespace upload

} // namespace dudove::browser

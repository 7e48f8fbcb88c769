/*
 * Turns image bytes into the one stored PNG form, and stores, reads and removes that file. `set`
 * calls `normalize`, which chains `precheck`, decoding, orientation and `encode`; only a finished
 * PNG reaches `store::update`, so a bad image never touches the agent's record. `read` checks the
 * file again, and `telegram_jpeg` starts from PNG bytes such as it returns. `AvatarRate` stands
 * apart: `set` and `clear` do not consult it, so a caller that wants the limit must ask it first.
 */
#include "avatar/avatar.hpp"

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/media.hpp"
#include "common/error.hpp"
#include "common/file.hpp"
#include "common/log.hpp"
#include "store/edits.hpp"

namespace dudove::avatar {

namespace log = common::log;

namespace {

constexpr std::string_view PNG_SIGNATURE{"\x89PNG\r\n\x1a\n", 8};
constexpr std::string_view TOO_BIG = "image trop grosse (2 Mio au plus)";

// Looks at the signature alone; whether the rest is a valid image shows only on decoding.
bool is_png(std::string_view bytes) { return bytes.starts_with(PNG_SIGNATURE); }

} // namespace

// The size is tested first, and the format is judged from the leading bytes, never from a file
// name or a declared type.
std::expected<image::Format, Error> precheck(std::string_view bytes) {
    if (bytes.size() > INCOMING_MAX) return std::unexpected(Error::too_large(std::string(TOO_BIG)));
    if (is_png(bytes)) return image::Format::Png;
    if (bytes.starts_with("\xFF\xD8\xFF")) return image::Format::Jpeg;
    // Bytes 4 to 7 hold the RIFF size and are skipped. The length test must come first: `substr(8,
    // 4)` throws on a text shorter than 8 bytes.
    if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return image::Format::Webp;
    return std::unexpected(Error::invalid("image refusée : PNG, JPEG ou WebP seulement"));
}

std::expected<std::string, Error> normalize(std::string_view bytes) {
    auto format = precheck(bytes);
    if (!format) return std::unexpected(format.error());
    auto decoded = image::decode(bytes, *format);
    if (!decoded) {
        // The decoder's own reason goes to the log only; the caller gets a general message.
        log::warn("avatar: image illisible", {{"format", image::format_name(*format)}, {"error", decoded.error()}});
        return std::unexpected(Error::invalid("image illisible (fichier abîmé, ou trop grande)"));
    }
    // `encode` receives bare pixels, so an orientation not applied here would be lost.
    return encode(image::orient(std::move(decoded->image), decoded->orientation));
}

std::expected<std::string, Error> encode(const image::Rgba& upright) {
    const std::size_t side = std::min(upright.width, upright.height);
    // A 400 × 300 image has side 300 and is cropped from (50, 0); an odd surplus rounds down, so
    // 401 wide also starts at 50. A side under 256 is enlarged by the resize.
    const image::Rgba square = image::crop(upright, (upright.width - side) / 2, (upright.height - side) / 2, side);
    auto png = image::encode_png(image::resize_lanczos3(square, SIDE, SIDE));
    if (!png) return std::unexpected(Error::io(fmt::format("image non encodée : {}", png.error())));
    return std::move(*png);
}

Error update_refusal(const store::UpdateError<Error>& failure) {
    // A write that failed is the system's failure, even when the agent's folder vanished under it.
    if (failure.is_write()) return Error::io(failure.message());
    return failure.into_error();
}

std::expected<std::string, Error> set(const home::Home& home, std::string_view agent, std::string_view bytes) {
    auto png = normalize(bytes);
    if (!png) return std::unexpected(png.error());
    // Taken from the normalised PNG and not from the incoming bytes, so it describes the file that
    // is stored.
    const std::string rev = store::edits::avatar_fingerprint(*png);
    // Decoding and resizing are already done, which keeps that slow work out of the record's lock.
    // An error returned by the edit comes back as a failed update.
    auto stored = store::update(home, agent, [&](store::AgentConfig& c) -> std::expected<void, Error> {
        if (auto w = store::edits::set_avatar(c, home, *png); !w) return std::unexpected(Error::io(w.error().text));
        return {};
    });
    if (!stored) return std::unexpected(update_refusal(stored.error()));
    log::info("avatar: image rangée", {{"agent", agent}, {"rev", rev}, {"bytes", png->size()}});
    return rev;
}

std::optional<std::string> read(const home::Home& home, std::string_view agent) {
    const auto path = home.agent_dir(agent) / "avatar.png";
    auto bytes = common::file::read(path, {.regular_nofollow = true, .max_bytes = STORED_MAX});
    if (!bytes) {
        const int err = bytes.error();
        // No file is the ordinary state of an agent without an image, so it is not logged. The
        // other failures warn but also return nothing: the caller cannot tell them apart.
        if (err == ENOENT) return std::nullopt;
        // Opened, but not a regular file or too large.
        if (err == EISDIR || err == EINVAL || err == EFBIG) {
            log::warn("avatar: fichier rangé refusé", {{"agent", agent}});
            return std::nullopt;
        }
        log::warn("avatar: fichier inaccessible", {{"agent", agent}, {"error", common::errno_text(err)}});
        return std::nullopt;
    }
    // The file may have been changed by something other than `set`, so its signature is checked on
    // each read.
    if (!is_png(*bytes)) {
        log::warn("avatar: fichier rangé refusé", {{"agent", agent}});
        return std::nullopt;
    }
    return std::move(*bytes);
}

// The edit's answer travels through `store::update` to the caller; false means there was nothing
// to clear and is not an error.
std::expected<bool, Error> clear(const home::Home& home, std::string_view agent) {
    auto cleared = store::update(home, agent, [&](store::AgentConfig& c) -> std::expected<bool, Error> {
        auto had = store::edits::clear_avatar(c, home);
        if (!had) return std::unexpected(Error::io(had.error().text));
        return *had;
    });
    if (!cleared) return std::unexpected(update_refusal(cleared.error()));
    log::info("avatar: retour à l'initiale", {{"agent", agent}, {"had", *cleared}});
    return *cleared;
}

std::expected<std::string, Error> read_workspace_file(const home::Home& home, std::string_view agent,
                                                      std::string_view path) {
    auto opened = base::media::open_confined(store::workspace(home, agent), path);
    if (!opened) return std::unexpected(opened.error());
    // Refuses a big file from its metadata, before any of it is read.
    if (static_cast<std::uint64_t>(opened->meta.st_size) > INCOMING_MAX)
        return std::unexpected(Error::too_large(std::string(TOO_BIG)));
    // Reads through the descriptor already opened, so a file swapped in under the same path since
    // then is not the one read.
    auto bytes = common::file::read_fd(opened->file.get(), INCOMING_MAX);
    // A file that grew since it was opened is as big as its bytes say.
    if (!bytes && bytes.error() == EFBIG) return std::unexpected(Error::too_large(std::string(TOO_BIG)));
    if (!bytes)
        return std::unexpected(Error::io(fmt::format("lecture impossible : {}", common::errno_text(bytes.error()))));
    return std::move(*bytes);
}

std::expected<std::string, Error> telegram_jpeg(std::string_view png) {
    if (!is_png(png)) return std::unexpected(Error::invalid("image rangée attendue (PNG)"));
    auto decoded = image::decode(png, image::Format::Png);
    if (!decoded) {
        log::warn("avatar: image rangée illisible pour Telegram", {{"error", decoded.error()}});
        return std::unexpected(Error::io("image rangée illisible"));
    }
    image::Rgba& pixels = decoded->image;
    // JPEG has no transparency, so each four-byte pixel is blended with white in place, then made
    // opaque.
    for (std::size_t i = 0; i < pixels.pixels.size(); i += 4) {
        const unsigned a = pixels.pixels[i + 3];
        // Adding 127 before dividing by 255 rounds to the nearest value. A channel of 100 at alpha
        // 128 gives (12,800 + 32,385 + 127) / 255 = 177; alpha 0 gives 255 and alpha 255 leaves
        // the channel as it was.
        for (std::size_t c = 0; c < 3; ++c)
            pixels.pixels[i + c] = static_cast<std::uint8_t>((pixels.pixels[i + c] * a + 255 * (255 - a) + 127) / 255);
        pixels.pixels[i + 3] = 255;
    }
    auto jpeg = image::encode_jpeg(pixels, 90);
    if (!jpeg) return std::unexpected(Error::io(fmt::format("JPEG non encodé : {}", jpeg.error())));
    log::debug("avatar: copie JPEG pour Telegram", {{"bytes", jpeg->size()}});
    return std::move(*jpeg);
}

// Six changes made at 0, 10, 20, 30, 40 and 50 minutes refuse a seventh at 59 and allow it at 60,
// when the first is exactly an hour old. A refusal is not recorded, so retrying does not lengthen
// the wait.
bool AvatarRate::allow(std::string_view agent, std::int64_t now_ms) {
    std::lock_guard lock(mu_);
    auto it = changes_.find(agent);
    if (it == changes_.end()) it = changes_.emplace(std::string(agent), std::deque<std::int64_t>{}).first;
    std::deque<std::int64_t>& times = it->second;
    while (!times.empty() && now_ms - times.front() >= HOUR_MS) times.pop_front();
    if (times.size() >= CHANGES_PER_HOUR) return false;
    times.push_back(now_ms);
    return true;
}

} // namespace dudove::avatar

#include "avatar/exif.hpp"

#include <cstddef>

namespace dudove::exif {

namespace {

constexpr std::uint16_t ORIENTATION_TAG = 0x0112;
constexpr std::uint16_t SHORT_TYPE = 3;
constexpr std::string_view EXIF_HEADER{"Exif\0\0", 6};

std::uint32_t byte_at(std::string_view b, std::size_t at) { return static_cast<unsigned char>(b[at]); }

std::uint32_t be16(std::string_view b, std::size_t at) { return byte_at(b, at) << 8 | byte_at(b, at + 1); }
std::uint32_t be32(std::string_view b, std::size_t at) { return be16(b, at) << 16 | be16(b, at + 2); }
std::uint32_t le16(std::string_view b, std::size_t at) { return byte_at(b, at) | byte_at(b, at + 1) << 8; }
std::uint32_t le32(std::string_view b, std::size_t at) { return le16(b, at) | le16(b, at + 2) << 16; }

// `length` bytes at `at` lie inside a text of `size` bytes (no overflow on the way).
bool fits(std::size_t size, std::size_t at, std::size_t length) { return at <= size && length <= size - at; }

} // namespace

std::optional<Orientation> orientation(std::string_view tiff) {
    if (tiff.size() < 8) return std::nullopt;
    bool little;
    if (tiff.starts_with("II")) little = true;
    else if (tiff.starts_with("MM")) little = false;
    else return std::nullopt;
    auto u16 = [&](std::size_t at) { return little ? le16(tiff, at) : be16(tiff, at); };
    auto u32 = [&](std::size_t at) { return little ? le32(tiff, at) : be32(tiff, at); };
    if (u16(2) != 42) return std::nullopt;

    const std::size_t ifd = u32(4);
    if (!fits(tiff.size(), ifd, 2)) return std::nullopt;
    const std::size_t entries = u16(ifd);
    for (std::size_t i = 0; i < entries; ++i) {
        const std::size_t entry = ifd + 2 + 12 * i;
        if (!fits(tiff.size(), entry, 12)) return std::nullopt;
        if (u16(entry) != ORIENTATION_TAG) continue;
        if (u16(entry + 2) != SHORT_TYPE || u32(entry + 4) < 1) return std::nullopt;
        // A single SHORT sits in the first two bytes of the value field.
        const std::uint32_t value = u16(entry + 8);
        if (value < 1 || value > 8) return std::nullopt;
        return static_cast<Orientation>(value);
    }
    return std::nullopt;
}

std::optional<std::string_view> in_jpeg(std::string_view file) {
    if (file.size() < 2 || byte_at(file, 0) != 0xFF || byte_at(file, 1) != 0xD8) return std::nullopt;
    std::size_t at = 2;
    for (;;) {
        if (!fits(file.size(), at, 1) || byte_at(file, at) != 0xFF) return std::nullopt;
        while (fits(file.size(), at, 1) && byte_at(file, at) == 0xFF) ++at; // fill bytes
        if (!fits(file.size(), at, 1)) return std::nullopt;
        const std::uint32_t marker = byte_at(file, at++);
        // The scan starts (or the image ends): the Exif block comes before it.
        if (marker == 0xDA || marker == 0xD9) return std::nullopt;
        // Markers that stand alone, without a length.
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;
        if (!fits(file.size(), at, 2)) return std::nullopt;
        const std::size_t length = be16(file, at);
        if (length < 2 || !fits(file.size(), at, length)) return std::nullopt;
        const std::string_view data = file.substr(at + 2, length - 2);
        if (marker == 0xE1 && data.starts_with(EXIF_HEADER)) return data.substr(EXIF_HEADER.size());
        at += length;
    }
}

std::optional<std::string_view> in_png(std::string_view file) {
    constexpr std::string_view signature{"\x89PNG\r\n\x1a\n", 8};
    if (!file.starts_with(signature)) return std::nullopt;
    std::size_t at = signature.size();
    while (fits(file.size(), at, 8)) {
        const std::size_t length = be32(file, at);
        const std::string_view type = file.substr(at + 4, 4);
        if (length > 0x7FFFFFFF || !fits(file.size(), at + 8, length)) return std::nullopt;
        if (type == "eXIf") return file.substr(at + 8, length);
        if (type == "IEND") return std::nullopt;
        at += 8 + length;
        if (!fits(file.size(), at, 4)) return std::nullopt; // the chunk's CRC
        at += 4;
    }
    return std::nullopt;
}

std::optional<std::string_view> in_webp(std::string_view file) {
    if (file.size() < 12 || !file.starts_with("RIFF") || file.substr(8, 4) != "WEBP") return std::nullopt;
    // The RIFF size counts from offset 8; a file cut short is read as far as it goes.
    std::size_t end = file.size();
    if (const std::size_t declared = le32(file, 4); fits(file.size(), 8, declared)) end = 8 + declared;
    std::size_t at = 12;
    while (fits(end, at, 8)) {
        const std::string_view type = file.substr(at, 4);
        const std::size_t length = le32(file, at + 4);
        if (!fits(end, at + 8, length)) return std::nullopt;
        if (type == "EXIF") {
            std::string_view data = file.substr(at + 8, length);
            // Some writers keep the JPEG segment's header in front of the TIFF block.
            if (data.starts_with(EXIF_HEADER)) data.remove_prefix(EXIF_HEADER.size());
            return data;
        }
        at += 8 + length + (length & 1); // chunks are padded to an even size
    }
    return std::nullopt;
}

} // namespace dudove::exif

#pragma once
// Pictures in memory as 8-bit RGBA: PNG, JPEG and WebP decoded within size limits checked on the
// file's header before any pixel buffer exists, the stored orientation, crop, a three-lobe
// Lanczos resize, and PNG and JPEG encoding.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "avatar/exif.hpp"

namespace dudove::image {

enum class Format { Png, Jpeg, Webp };

// "PNG", "JPEG", "WebP".
std::string_view format_name(Format format);

// Width × height pixels, 4 bytes each (R, G, B, A), rows top to bottom without padding.
struct Rgba {
    std::size_t width = 0;
    std::size_t height = 0;
    std::vector<std::uint8_t> pixels;

    const std::uint8_t* at(std::size_t x, std::size_t y) const { return &pixels[(y * width + x) * 4]; }
    std::uint8_t* at(std::size_t x, std::size_t y) { return &pixels[(y * width + x) * 4]; }
};

struct Limits {
    std::size_t max_side = 8192;              // pixels, width and height each
    std::size_t max_memory = 256 * 1024 * 1024; // bytes the decoder may take
};

struct Decoded {
    Rgba image;
    exif::Orientation orientation = 1; // as stored in the file; 1 when it says nothing
};

// Decodes `bytes` as `format` (never guessed). The failure is the decoder's text or the limit
// that the header broke.
std::expected<Decoded, std::string> decode(std::string_view bytes, Format format, const Limits& limits = {});

// The image as it should be shown under `orientation` (1 to 8; anything else leaves it).
Rgba orient(Rgba image, exif::Orientation orientation);

// The `side` × `side` square at (x, y); the caller keeps it inside the image.
Rgba crop(const Rgba& image, std::size_t x, std::size_t y, std::size_t side);

// `image` resampled to width × height with a three-lobe Lanczos filter, colours weighted by their
// alpha so that transparent pixels lend no colour to their neighbours.
Rgba resize_lanczos3(const Rgba& image, std::size_t width, std::size_t height);

// PNG of 8-bit RGBA with the encoder's default compression and filtering.
std::expected<std::string, std::string> encode_png(const Rgba& image);
// Baseline JPEG of 8-bit RGB (alpha dropped) at `quality` (1 to 100).
std::expected<std::string, std::string> encode_jpeg(const Rgba& image, int quality);

} // namespace dudove::image

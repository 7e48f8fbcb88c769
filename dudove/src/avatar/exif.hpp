#pragma once
// The orientation an image file says it should be shown in, read from its Exif block. The bytes
// come from outside: every offset and length is checked against what is there, and anything
// that does not read cleanly counts as no orientation.
#include <cstdint>
#include <optional>
#include <string_view>

namespace dudove::exif {

// 1 upright, 2 mirrored left-right, 3 turned a half, 4 mirrored top-bottom, 5 transposed,
// 6 to be turned a quarter clockwise, 7 transversed, 8 to be turned a quarter anticlockwise.
using Orientation = std::uint8_t;

// The TIFF structure of an Exif block: the Orientation tag of its first IFD, when it holds 1 to 8.
std::optional<Orientation> orientation(std::string_view tiff);

// The Exif block of a file: the APP1 "Exif" segment of a JPEG (before its first scan), the eXIf
// chunk of a PNG, the EXIF chunk of a WebP. Nothing when the file has none or its framing breaks.
std::optional<std::string_view> in_jpeg(std::string_view file);
std::optional<std::string_view> in_png(std::string_view file);
std::optional<std::string_view> in_webp(std::string_view file);

} // namespace dudove::exif

#pragma once
// Small real pictures for the image tests: PNG, JPEG and WebP files written with the same
// libraries the daemon reads them with, with an Exif orientation placed where each format keeps
// it, and header patches that claim sizes the pixels do not have.
#include <webp/decode.h>
#include <webp/encode.h>
#include <zlib.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "avatar/image.hpp"

namespace test_images {

using dudove::image::Format;
using dudove::image::Rgba;
using Colour = std::array<std::uint8_t, 4>;

inline constexpr Colour RED{255, 0, 0, 255}, GREEN{0, 255, 0, 255}, BLUE{0, 0, 255, 255}, WHITE{255, 255, 255, 255};

// A width × height picture of one colour per quadrant: top-left, top-right, bottom-left,
// bottom-right.
inline Rgba quadrants(std::size_t width, std::size_t height, Colour tl = RED, Colour tr = GREEN, Colour bl = BLUE,
                      Colour br = WHITE) {
    Rgba img{width, height, std::vector<std::uint8_t>(width * height * 4)};
    for (std::size_t y = 0; y < height; ++y)
        for (std::size_t x = 0; x < width; ++x) {
            const Colour& c = y < height / 2 ? (x < width / 2 ? tl : tr) : (x < width / 2 ? bl : br);
            std::copy(c.begin(), c.end(), img.at(x, y));
        }
    return img;
}

// Vertical bands: columns [0, a) `left`, [a, b) `mid`, [b, width) `right`.
inline Rgba bands(std::size_t width, std::size_t height, std::size_t a, std::size_t b, Colour left = RED,
                  Colour mid = GREEN, Colour right = BLUE) {
    Rgba img{width, height, std::vector<std::uint8_t>(width * height * 4)};
    for (std::size_t y = 0; y < height; ++y)
        for (std::size_t x = 0; x < width; ++x) {
            const Colour& c = x < a ? left : x < b ? mid : right;
            std::copy(c.begin(), c.end(), img.at(x, y));
        }
    return img;
}

inline void put_be32(std::string& s, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((v >> shift) & 0xff);
}
inline void put_le32(std::string& s, std::uint32_t v) {
    for (int shift = 0; shift <= 24; shift += 8) s += static_cast<char>((v >> shift) & 0xff);
}
inline void put16(std::string& s, std::uint32_t v, bool little) {
    if (little) s += static_cast<char>(v & 0xff), s += static_cast<char>(v >> 8 & 0xff);
    else s += static_cast<char>(v >> 8 & 0xff), s += static_cast<char>(v & 0xff);
}
inline void put32(std::string& s, std::uint32_t v, bool little) {
    if (little) put_le32(s, v);
    else put_be32(s, v);
}

// A TIFF block whose first IFD holds one filler tag and then the Orientation tag.
inline std::string tiff_with_orientation(std::uint16_t orientation, bool little = true) {
    std::string t = little ? "II" : "MM";
    put16(t, 42, little);
    put32(t, 8, little);
    put16(t, 2, little);
    // ImageDescription-like filler: tag 0x010E, ASCII, 4 bytes inline.
    put16(t, 0x010E, little), put16(t, 2, little), put32(t, 4, little), t += std::string("abc\0", 4);
    put16(t, 0x0112, little), put16(t, 3, little), put32(t, 1, little), put16(t, orientation, little), put16(t, 0, little);
    put32(t, 0, little); // no next IFD
    return t;
}

inline std::string png_chunk(std::string_view type, std::string_view data) {
    std::string c;
    put_be32(c, static_cast<std::uint32_t>(data.size()));
    std::string body = std::string(type) + std::string(data);
    c += body;
    put_be32(c, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                                 static_cast<uInt>(body.size()))));
    return c;
}

inline std::string png(const Rgba& img) {
    auto bytes = dudove::image::encode_png(img);
    EXPECT_TRUE(bytes) << bytes.error();
    return bytes.value_or("");
}
inline std::string jpeg(const Rgba& img, int quality = 95) {
    auto bytes = dudove::image::encode_jpeg(img, quality);
    EXPECT_TRUE(bytes) << bytes.error();
    return bytes.value_or("");
}
// Lossless, so that every pixel comes back exactly.
inline std::string webp(const Rgba& img) {
    std::uint8_t* out = nullptr;
    const std::size_t n = WebPEncodeLosslessRGBA(img.pixels.data(), static_cast<int>(img.width),
                                                 static_cast<int>(img.height), static_cast<int>(img.width * 4), &out);
    EXPECT_GT(n, 0u);
    std::string bytes(reinterpret_cast<const char*>(out), n);
    WebPFree(out);
    return bytes;
}

inline std::string encode(Format format, const Rgba& img) {
    switch (format) {
    case Format::Png: return png(img);
    case Format::Jpeg: return jpeg(img);
    case Format::Webp: return webp(img);
    }
    return "";
}

// The file with the TIFF block where its format keeps Exif: an eXIf chunk after a PNG's IHDR, an
// APP1 segment after a JPEG's SOI, an EXIF chunk after a WebP's image (the file becomes an
// extended WebP with a VP8X header announcing it).
inline std::string with_exif(Format format, std::string file, const std::string& tiff) {
    switch (format) {
    case Format::Png: return file.insert(8 + 25, png_chunk("eXIf", tiff));
    case Format::Jpeg: {
        std::string seg = "\xFF\xE1";
        put16(seg, static_cast<std::uint32_t>(2 + 6 + tiff.size()), false);
        seg += std::string("Exif\0\0", 6) + tiff;
        return file.insert(2, seg);
    }
    case Format::Webp: {
        // RIFF, size, WEBP, then the single image chunk (VP8L here).
        const std::string image_chunk = file.substr(12);
        WebPBitstreamFeatures f{};
        EXPECT_EQ(WebPGetFeatures(reinterpret_cast<const std::uint8_t*>(file.data()), file.size(), &f), VP8_STATUS_OK);
        std::string vp8x = "VP8X";
        put_le32(vp8x, 10);
        const std::uint32_t flags = 0x08 | (f.has_alpha ? 0x10 : 0);
        put_le32(vp8x, flags);
        const auto w = static_cast<std::uint32_t>(f.width - 1), h = static_cast<std::uint32_t>(f.height - 1);
        vp8x += static_cast<char>(w & 0xff), vp8x += static_cast<char>(w >> 8 & 0xff), vp8x += static_cast<char>(w >> 16);
        vp8x += static_cast<char>(h & 0xff), vp8x += static_cast<char>(h >> 8 & 0xff), vp8x += static_cast<char>(h >> 16);
        std::string exif = "EXIF";
        put_le32(exif, static_cast<std::uint32_t>(tiff.size()));
        exif += tiff;
        if (tiff.size() & 1) exif += '\0';
        const std::string body = "WEBP" + vp8x + image_chunk + exif;
        std::string out = "RIFF";
        put_le32(out, static_cast<std::uint32_t>(body.size()));
        return out + body;
    }
    }
    return file;
}

// The same file with a header that claims width × height pixels (the pixel data unchanged).
inline std::string claiming(Format format, std::string file, std::uint32_t width, std::uint32_t height) {
    switch (format) {
    case Format::Png: {
        std::string ihdr = file.substr(16, 13);
        std::string dims;
        put_be32(dims, width), put_be32(dims, height);
        ihdr.replace(0, 8, dims);
        return file.replace(8, 25, png_chunk("IHDR", ihdr));
    }
    case Format::Jpeg: {
        // The baseline frame header: FF C0, length, precision, height, width.
        const auto at = file.find("\xFF\xC0");
        EXPECT_NE(at, std::string::npos);
        std::string dims;
        put16(dims, height, false), put16(dims, width, false);
        return file.replace(at + 5, 4, dims);
    }
    case Format::Webp: {
        // VP8L: after the 0x2f signature, 14 bits of width − 1 and 14 of height − 1.
        const auto at = file.find("VP8L");
        EXPECT_NE(at, std::string::npos);
        const std::size_t bits = at + 9;
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(file[bits + i])) << (8 * i);
        v = (v & ~0x0FFFFFFFu) | ((width - 1) & 0x3FFF) | ((height - 1) & 0x3FFF) << 14;
        for (int i = 0; i < 4; ++i) file[bits + i] = static_cast<char>(v >> (8 * i) & 0xff);
        return file;
    }
    }
    return file;
}

// Decodes a file the daemon wrote (for checks only).
inline Rgba decoded(Format format, const std::string& file) {
    auto d = dudove::image::decode(file, format);
    EXPECT_TRUE(d) << d.error();
    return d ? std::move(d->image) : Rgba{};
}

// Every channel of the pixel within `tolerance` of the colour.
inline ::testing::AssertionResult near(const Rgba& img, std::size_t x, std::size_t y, Colour want, int tolerance) {
    const std::uint8_t* p = img.at(x, y);
    for (int c = 0; c < 4; ++c)
        if (std::abs(int(p[c]) - int(want[c])) > tolerance)
            return ::testing::AssertionFailure()
                   << "pixel (" << x << "," << y << ") is " << int(p[0]) << "," << int(p[1]) << "," << int(p[2]) << ","
                   << int(p[3]) << ", wanted " << int(want[0]) << "," << int(want[1]) << "," << int(want[2]) << ","
                   << int(want[3]);
    return ::testing::AssertionSuccess();
}

} // namespace test_images

/*
 * Turns compressed picture bytes into packed RGBA buffers and back, through libpng, libjpeg and
 * libwebp. decode picks one of three decoders; each reads the header, passes the dimensions to
 * within and only then allocates pixels, while the matching exif function looks for the block that
 * holds the orientation. The orientation is reported, not applied: a caller passes it to orient
 * before cropping in displayed coordinates. Failures come back as text in std::expected; those of
 * libjpeg first leave the library by a longjmp into the function that called it. No state is
 * shared between calls.
 */
#include "avatar/image.hpp"

// jpeglib.h needs size_t and FILE declared first.
#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>
#include <jerror.h>
#include <png.h>
#include <webp/decode.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <optional>

#include <fmt/format.h>

namespace dudove::image {

namespace {

// Checked on the header alone, before the decoder allocates anything for the pixels.
std::expected<void, std::string> within(std::size_t width, std::size_t height, const Limits& limits) {
    if (width == 0 || height == 0) return std::unexpected(fmt::format("image vide : {} × {} pixels", width, height));
    // Comes before the product below: with both sides capped at an ordinary max_side, width *
    // height cannot wrap around.
    if (width > limits.max_side || height > limits.max_side)
        return std::unexpected(
            fmt::format("image trop grande : {} × {} pixels ({} au plus par côté)", width, height, limits.max_side));
    // An RGBA pixel takes 4 bytes, hence the quarter. With the default limits that is 268,435,456
    // / 4 = 67,108,864 pixels, exactly 8192 × 8192, so the largest square the side limit admits
    // still passes.
    if (width * height > limits.max_memory / 4)
        return std::unexpected(fmt::format("image trop grande : {} × {} pixels ({} octets de mémoire au plus)", width,
                                           height, limits.max_memory));
    return {};
}

// --- PNG ---

std::expected<Rgba, std::string> decode_png(std::string_view bytes, const Limits& limits) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    // Frees the decoder on every way out; harmless once libpng freed it itself.
    std::unique_ptr<png_image, void (*)(png_image*)> guard(&png, [](png_image* p) { png_image_free(p); });
    // Reads the header only; png.width and png.height are valid from here, and the pixels wait for
    // png_image_finish_read.
    if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size()))
        return std::unexpected(fmt::format("PNG : {}", png.message));
    if (auto ok = within(png.width, png.height, limits); !ok) return std::unexpected(ok.error());
    // Asks libpng to convert whatever the file stores (palette, grey, 16-bit) to 8-bit RGBA. It
    // must be set before PNG_IMAGE_SIZE, which computes the buffer size from this format and the
    // dimensions.
    png.format = PNG_FORMAT_RGBA;
    Rgba out{png.width, png.height, {}};
    out.pixels.resize(PNG_IMAGE_SIZE(png));
    // A row stride of 0 means rows without padding, the layout Rgba::at relies on. No background
    // colour is needed because the output keeps its alpha.
    if (!png_image_finish_read(&png, nullptr, out.pixels.data(), 0, nullptr))
        return std::unexpected(fmt::format("PNG : {}", png.message));
    return out;
}

// --- JPEG ---

// libjpeg reports a fatal error through a callback that must not return: it jumps back to the
// decode, whose state lives on the heap so that nothing on the stack changes between the two.
struct JpegFailure {
    // Must stay the first member: jpeg_fail receives a pointer to this manager and casts it to the
    // whole JpegFailure.
    jpeg_error_mgr mgr{};
    std::jmp_buf jump{};
    char message[JMSG_LENGTH_MAX] = {};
};

extern "C" void jpeg_fail(j_common_ptr cinfo) {
    auto* failure = reinterpret_cast<JpegFailure*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, failure->message);
    // The text is formatted before the jump because the library's state is what it is built from.
    // The function that called setjmp must still be running, so setjmp and the libjpeg calls it
    // covers stay in one function.
    std::longjmp(failure->jump, 1);
}

// Warnings that mean the pixels are damaged or missing stop the decode; the others (extraneous
// bytes, unknown versions) are what cameras write every day.
extern "C" void jpeg_warn(j_common_ptr cinfo, int level) {
    // Negative levels are warnings about corrupt data; zero and above are trace messages, dropped
    // here.
    if (level >= 0) return;
    switch (cinfo->err->msg_code) {
    case JWRN_JPEG_EOF:
    case JWRN_HIT_MARKER:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_ARITH_BAD_CODE:
    case JWRN_MUST_RESYNC:
    case JWRN_NOT_SEQUENTIAL:
    case JWRN_BOGUS_PROGRESSION: jpeg_fail(cinfo); break;
    default: break;
    }
}

// Owns everything the decode allocates. A longjmp skips C++ destructors, so while libjpeg runs,
// the locals of jpeg_decode_into are plain numbers and pointers, and the unique_ptr in decode_jpeg
// releases the rest on success and failure alike.
struct JpegRead {
    jpeg_decompress_struct cinfo{};
    JpegFailure failure;
    // Set once jpeg_create_decompress has returned, so the destructor never destroys a
    // decompressor whose creation failed.
    bool created = false;
    Rgba image;
    std::vector<std::uint8_t> row; // one CMYK row before its conversion
    std::string limit;             // the limit the header broke
    ~JpegRead() {
        if (created) jpeg_destroy_decompress(&cinfo);
    }
};

// Adobe writes CMYK inverted; everyone else plain.
void cmyk_row(const std::uint8_t* in, std::uint8_t* out, std::size_t width, bool inverted) {
    for (std::size_t x = 0; x < width; ++x, in += 4, out += 4) {
        unsigned c = in[0], m = in[1], y = in[2], k = in[3];
        // Brings plain CMYK to the inverted form, where 255 means no ink, so that one formula
        // serves both.
        if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
        // Each colour is scaled by the black channel. Inverted c = 200 and k = 128 give 200 * 128
        // / 255 = 100; plain c = 55 and k = 127 become the same two values and the same 100.
        out[0] = static_cast<std::uint8_t>(c * k / 255);
        out[1] = static_cast<std::uint8_t>(m * k / 255);
        out[2] = static_cast<std::uint8_t>(y * k / 255);
        out[3] = 255;
    }
}

// Returns false on a failure, described in `r`.
bool jpeg_decode_into(JpegRead& r, std::string_view bytes, const Limits& limits) {
    r.cinfo.err = jpeg_std_error(&r.failure.mgr);
    // The two callbacks are replaced after jpeg_std_error, which fills the whole manager with
    // defaults. The default error_exit would end the process.
    r.failure.mgr.error_exit = jpeg_fail;
    r.failure.mgr.emit_message = jpeg_warn;
    // setjmp returns 0 when first called and 1 when jpeg_fail jumps back. It precedes
    // jpeg_create_decompress because that call can already report an error.
    if (setjmp(r.failure.jump)) return false;
    jpeg_create_decompress(&r.cinfo);
    r.created = true;
    r.cinfo.mem->max_memory_to_use = static_cast<long>(limits.max_memory);
    jpeg_mem_src(&r.cinfo, reinterpret_cast<const unsigned char*>(bytes.data()),
                 static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&r.cinfo, TRUE);
    if (auto ok = within(r.cinfo.image_width, r.cinfo.image_height, limits); !ok) {
        // Kept apart from failure.message: a non-empty limit tells decode_jpeg that our own check
        // refused the image, not libjpeg.
        r.limit = ok.error();
        return false;
    }
    // libjpeg turns YCCK into CMYK but neither of them into RGB, so these files are decoded as
    // CMYK and converted here row by row. For the others, JCS_EXT_RGBA writes straight into the
    // final layout with an opaque alpha.
    const bool cmyk = r.cinfo.jpeg_color_space == JCS_CMYK || r.cinfo.jpeg_color_space == JCS_YCCK;
    r.cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
    // The output colour space has to be chosen after jpeg_read_header, which sets a default, and
    // before this call, which fixes the conversion.
    jpeg_start_decompress(&r.cinfo);
    const std::size_t width = r.cinfo.output_width, height = r.cinfo.output_height;
    r.image = Rgba{width, height, std::vector<std::uint8_t>(width * height * 4)};
    if (cmyk) r.row.resize(width * 4);
    while (r.cinfo.output_scanline < r.cinfo.output_height) {
        // Taken before the read, since jpeg_read_scanlines advances output_scanline. A CMYK row
        // goes through r.row; any other lands directly in the image.
        std::uint8_t* out = r.image.at(0, r.cinfo.output_scanline);
        JSAMPROW rows[1] = {cmyk ? r.row.data() : out};
        jpeg_read_scanlines(&r.cinfo, rows, 1);
        if (cmyk) cmyk_row(r.row.data(), out, width, r.cinfo.saw_Adobe_marker);
    }
    return true;
}

std::expected<Rgba, std::string> decode_jpeg(std::string_view bytes, const Limits& limits) {
    auto r = std::make_unique<JpegRead>();
    if (!jpeg_decode_into(*r, bytes, limits)) {
        if (!r->limit.empty()) return std::unexpected(r->limit);
        return std::unexpected(fmt::format("JPEG : {}", r->failure.message));
    }
    return std::move(r->image);
}

struct JpegWrite {
    jpeg_compress_struct cinfo{};
    JpegFailure failure;
    bool created = false;
    // Starts null so that jpeg_mem_dest allocates the output itself, with malloc; hence std::free
    // and not delete. The pointer and size are final only after jpeg_finish_compress.
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    ~JpegWrite() {
        if (created) jpeg_destroy_compress(&cinfo);
        std::free(buffer);
    }
};

bool jpeg_encode_into(JpegWrite& w, const Rgba& image, int quality) {
    w.cinfo.err = jpeg_std_error(&w.failure.mgr);
    w.failure.mgr.error_exit = jpeg_fail;
    // Same arrangement as in jpeg_decode_into: the jump target is set before the first call that
    // can fail, and the locals below need no destructor.
    if (setjmp(w.failure.jump)) return false;
    jpeg_create_compress(&w.cinfo);
    w.created = true;
    jpeg_mem_dest(&w.cinfo, &w.buffer, &w.size);
    w.cinfo.image_width = static_cast<JDIMENSION>(image.width);
    w.cinfo.image_height = static_cast<JDIMENSION>(image.height);
    w.cinfo.input_components = 4;
    w.cinfo.in_color_space = JCS_EXT_RGBA; // alpha is read and dropped
    // Derives its defaults from in_color_space, which must therefore be set already; the quality
    // comes after, or the defaults would overwrite it.
    jpeg_set_defaults(&w.cinfo);
    jpeg_set_quality(&w.cinfo, quality, TRUE);
    jpeg_start_compress(&w.cinfo, TRUE);
    while (w.cinfo.next_scanline < w.cinfo.image_height) {
        JSAMPROW rows[1] = {const_cast<std::uint8_t*>(image.at(0, w.cinfo.next_scanline))};
        jpeg_write_scanlines(&w.cinfo, rows, 1);
    }
    jpeg_finish_compress(&w.cinfo);
    return true;
}

// --- WebP ---

std::string_view webp_status(VP8StatusCode code) {
    switch (code) {
    case VP8_STATUS_OUT_OF_MEMORY: return "mémoire insuffisante";
    case VP8_STATUS_INVALID_PARAM: return "paramètre invalide";
    case VP8_STATUS_BITSTREAM_ERROR: return "flux invalide";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "fonction non prise en charge";
    case VP8_STATUS_SUSPENDED: return "décodage suspendu";
    case VP8_STATUS_USER_ABORT: return "décodage interrompu";
    case VP8_STATUS_NOT_ENOUGH_DATA: return "données incomplètes";
    default: return "erreur inconnue";
    }
}

std::expected<Rgba, std::string> decode_webp(std::string_view bytes, const Limits& limits) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    WebPBitstreamFeatures features{};
    if (auto status = WebPGetFeatures(data, bytes.size(), &features); status != VP8_STATUS_OK)
        return std::unexpected(fmt::format("WebP : {}", webp_status(status)));
    // The dimensions are signed; this test precedes the casts to size_t, where a negative value
    // would turn into a huge one.
    if (features.width <= 0 || features.height <= 0) return std::unexpected(std::string("WebP : image vide"));
    if (auto ok = within(static_cast<std::size_t>(features.width), static_cast<std::size_t>(features.height), limits);
        !ok)
        return std::unexpected(ok.error());
    // WebPDecodeRGBAInto handles still images only, so an animation gets its own message instead
    // of a general decoding failure.
    if (features.has_animation) return std::unexpected(std::string("WebP : image animée non prise en charge"));
    Rgba out{static_cast<std::size_t>(features.width), static_cast<std::size_t>(features.height), {}};
    out.pixels.resize(out.width * out.height * 4);
    // Reports failure by a null pointer without a status code, which is why the text below cannot
    // be more precise.
    if (!WebPDecodeRGBAInto(data, bytes.size(), out.pixels.data(), out.pixels.size(), static_cast<int>(out.width * 4)))
        return std::unexpected(std::string("WebP : décodage impossible (fichier abîmé ou incomplet)"));
    return out;
}

// --- resize ---

double lanczos3(double x) {
    // The kernel is even, so only the distance matters. It is 1 at the centre, where the formula
    // would be 0 / 0, and 0 from three lobes out. In between it can be negative: at 1.5 it is 3 *
    // (-1) * 1 / 22.2, about -0.135.
    x = std::abs(x);
    if (x < 1e-9) return 1.0;
    if (x >= 3.0) return 0.0;
    const double px = std::numbers::pi * x;
    return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

// For each output sample, the first source sample it reads and the weights of those it reads.
struct Taps {
    std::vector<std::size_t> first;
    std::vector<std::size_t> count;
    std::size_t stride = 0; // weights per output sample, zero-filled past `count`
    std::vector<float> weights;
};

// Builds the weights of one axis; resize_lanczos3 calls it once for the columns and once for the
// rows. `to` must not be 0, as the scale divides by it. Reducing 100 samples to 10 gives scale 10,
// support 30 and stride 61; output 5 is centred on 55 and reads the 60 samples from 25 to 84.
Taps taps_for(std::size_t from, std::size_t to) {
    const double scale = static_cast<double>(from) / static_cast<double>(to);
    const double widen = std::max(scale, 1.0); // a reduction widens the filter to cover every source sample
    const double support = 3.0 * widen;
    Taps t;
    t.stride = static_cast<std::size_t>(std::ceil(support * 2.0)) + 1;
    t.first.resize(to);
    t.count.resize(to);
    t.weights.assign(to * t.stride, 0.0f);
    std::vector<double> w(t.stride);
    for (std::size_t i = 0; i < to; ++i) {
        // Samples sit at the middle of their pixel, hence the halves here and in the kernel's
        // argument. Without them the result would be shifted against the source.
        const double centre = (static_cast<double>(i) + 0.5) * scale;
        const auto lo = static_cast<std::ptrdiff_t>(std::floor(centre - support));
        const auto hi = static_cast<std::ptrdiff_t>(std::ceil(centre + support));
        const std::size_t begin = static_cast<std::size_t>(std::max<std::ptrdiff_t>(lo, 0));
        // Stops at the edge of the source, and at `stride` so that neither w nor this output's
        // slice of weights can be overrun.
        const std::size_t end =
            std::min({static_cast<std::size_t>(std::max<std::ptrdiff_t>(hi, 0)), from, begin + t.stride});
        double sum = 0.0;
        std::size_t n = 0;
        for (std::size_t j = begin; j < end; ++j, ++n) {
            w[n] = lanczos3((static_cast<double>(j) + 0.5 - centre) / widen);
            sum += w[n];
        }
        t.first[i] = begin;
        t.count[i] = n;
        for (std::size_t k = 0; k < n; ++k)
            t.weights[i * t.stride + k] = static_cast<float>(sum != 0.0 ? w[k] / sum : 0.0);
    }
    return t;
}

// R, G, B (premultiplied) and A of one pixel, worked on four at a time.
typedef float Pixel __attribute__((vector_size(16)));

// Rounds, then clamps: the kernel's negative lobes can push a sum below 0 or above 255 next to a
// sharp edge.
std::uint8_t to_byte(float v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

} // namespace

std::string_view format_name(Format format) {
    switch (format) {
    case Format::Png: return "PNG";
    case Format::Jpeg: return "JPEG";
    case Format::Webp: return "WebP";
    }
    return "?";
}

std::expected<Decoded, std::string> decode(std::string_view bytes, Format format, const Limits& limits) {
    std::expected<Rgba, std::string> pixels;
    std::optional<std::string_view> block;
    switch (format) {
    case Format::Png:
        pixels = decode_png(bytes, limits);
        block = exif::in_png(bytes);
        break;
    case Format::Jpeg:
        pixels = decode_jpeg(bytes, limits);
        block = exif::in_jpeg(bytes);
        break;
    case Format::Webp:
        pixels = decode_webp(bytes, limits);
        block = exif::in_webp(bytes);
        break;
    }
    // A decoder failure wins over whatever the Exif lookup found.
    if (!pixels) return std::unexpected(std::move(pixels.error()));
    Decoded out{std::move(*pixels), 1};
    // No block, or a block without a valid tag, leaves the orientation at 1; neither makes the
    // decode fail.
    if (block)
        if (auto o = exif::orientation(*block)) out.orientation = *o;
    return out;
}

Rgba orient(Rgba image, exif::Orientation orientation) {
    if (orientation < 2 || orientation > 8) return image;
    const std::size_t w = image.width, h = image.height;
    // Orientations 5 to 8 exchange the axes, so the output is h wide and w high.
    const bool swaps = orientation >= 5;
    Rgba out{swaps ? h : w, swaps ? w : h, std::vector<std::uint8_t>(image.pixels.size())};
    for (std::size_t y = 0; y < out.height; ++y) {
        for (std::size_t x = 0; x < out.width; ++x) {
            // Works backwards: for each output pixel, finds the source pixel that belongs there,
            // so none is left unwritten. For orientation 6 and a 3 × 2 source, output (0, 0) reads
            // source (0, 1): the bottom-left corner moves to the top left, a quarter turn
            // clockwise.
            std::size_t sx = x, sy = y;
            switch (orientation) {
            case 2: sx = w - 1 - x; break;
            case 3: sx = w - 1 - x, sy = h - 1 - y; break;
            case 4: sy = h - 1 - y; break;
            case 5: sx = y, sy = x; break;
            case 6: sx = y, sy = h - 1 - x; break;
            case 7: sx = w - 1 - y, sy = h - 1 - x; break;
            case 8: sx = w - 1 - y, sy = x; break;
            }
            std::copy_n(image.at(sx, sy), 4, out.at(x, y));
        }
    }
    return out;
}

// Copies row by row without a bounds check: x + side must not exceed the width, nor y + side the
// height.
Rgba crop(const Rgba& image, std::size_t x, std::size_t y, std::size_t side) {
    Rgba out{side, side, std::vector<std::uint8_t>(side * side * 4)};
    for (std::size_t row = 0; row < side; ++row) std::copy_n(image.at(x, y + row), side * 4, out.at(0, row));
    return out;
}

// Two one-dimensional passes, columns then rows, with `mid` holding the unrounded floats between
// them so that rounding happens once. All four sizes must be non-zero.
Rgba resize_lanczos3(const Rgba& image, std::size_t width, std::size_t height) {
    const Taps across = taps_for(image.width, width);
    const Taps down = taps_for(image.height, height);

    // Across each source row, colours premultiplied by alpha; one pixel per vector.
    std::vector<Pixel> mid(image.height * width);
    std::vector<Pixel> row(image.width);
    for (std::size_t y = 0; y < image.height; ++y) {
        const std::uint8_t* in = image.at(0, y);
        for (std::size_t x = 0; x < image.width; ++x, in += 4) {
            const float a = in[3];
            const float k = a / 255.0f;
            // Red 200 at alpha 128 enters as 100.4 and alpha stays on its 0 to 255 scale; dividing
            // by the resampled alpha at the end restores 200.
            row[x] = Pixel{in[0] * k, in[1] * k, in[2] * k, a};
        }
        Pixel* out = &mid[y * width];
        for (std::size_t i = 0; i < width; ++i) {
            const float* wt = &across.weights[i * across.stride];
            const Pixel* src = &row[across.first[i]];
            // Four sums side by side, so that each addition need not wait for the previous one.
            Pixel a0{0, 0, 0, 0}, a1 = a0, a2 = a0, a3 = a0;
            const std::size_t n = across.count[i];
            std::size_t k = 0;
            for (; k + 4 <= n; k += 4) {
                a0 += wt[k] * src[k];
                a1 += wt[k + 1] * src[k + 1];
                a2 += wt[k + 2] * src[k + 2];
                a3 += wt[k + 3] * src[k + 3];
            }
            // The 0 to 3 taps left over when the count is not a multiple of four.
            for (; k < n; ++k) a0 += wt[k] * src[k];
            out[i] = (a0 + a1) + (a2 + a3);
        }
    }

    // Then down each column, back to straight colours.
    Rgba result{width, height, std::vector<std::uint8_t>(width * height * 4)};
    // Whole rows are added into one accumulator row, so `mid` is read in memory order rather than
    // jumping a row for each tap.
    std::vector<Pixel> acc(width);
    for (std::size_t j = 0; j < height; ++j) {
        std::fill(acc.begin(), acc.end(), Pixel{0, 0, 0, 0});
        const float* wt = &down.weights[j * down.stride];
        for (std::size_t k = 0; k < down.count[j]; ++k) {
            const Pixel* src = &mid[(down.first[j] + k) * width];
            const float w = wt[k];
            for (std::size_t n = 0; n < width; ++n) acc[n] += w * src[n];
        }
        std::uint8_t* out = result.at(0, j);
        for (std::size_t i = 0; i < width; ++i, out += 4) {
            const Pixel p = acc[i];
            const std::uint8_t a = to_byte(p[3]);
            out[3] = a;
            // Also keeps the division below away from a zero or slightly negative alpha: past this
            // point p[3] is at least 0.5.
            if (a == 0) {
                out[0] = out[1] = out[2] = 0;
                continue;
            }
            const float k = 255.0f / p[3];
            for (int c = 0; c < 3; ++c) out[c] = to_byte(p[c] * k);
        }
    }
    return result;
}

std::expected<std::string, std::string> encode_png(const Rgba& image) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = static_cast<png_uint_32>(image.width);
    png.height = static_cast<png_uint_32>(image.height);
    png.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    // A libpng macro that takes png and size by name and sets size to the encoded length without
    // storing anything; the second call then fills a buffer of that length.
    if (!png_image_write_get_memory_size(png, size, 0, image.pixels.data(), 0, nullptr)) {
        // The message lives inside png, so it is copied before the structure is released.
        std::string message = png.message;
        png_image_free(&png);
        return std::unexpected(message);
    }
    std::string out(size, '\0');
    if (!png_image_write_to_memory(&png, out.data(), &size, 0, image.pixels.data(), 0, nullptr)) {
        std::string message = png.message;
        png_image_free(&png);
        return std::unexpected(message);
    }
    out.resize(size);
    return out;
}

std::expected<std::string, std::string> encode_jpeg(const Rgba& image, int quality) {
    auto w = std::make_unique<JpegWrite>();
    if (!jpeg_encode_into(*w, image, quality)) return std::unexpected(std::string(w->failure.message));
    // Copies the bytes out, because the buffer is freed with w on return.
    return std::string(reinterpret_cast<const char*>(w->buffer), w->size);
}

} // namespace dudove::image

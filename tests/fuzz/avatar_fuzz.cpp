// Any bytes may come in as a profile image: the format check, the three decoders within their
// limits, the Exif reader and the steps after decoding must never crash, hang or read out of
// bounds, and what they answer keeps its shape.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "avatar/avatar.hpp"
#include "avatar/exif.hpp"
#include "avatar/image.hpp"

namespace image = dudove::image;
namespace exif = dudove::exif;

namespace {

// Small enough that a header claiming the largest picture allowed stays quick to fill.
constexpr image::Limits LIMITS{.max_side = 1024, .max_memory = 16 * 1024 * 1024};

bool inside(std::string_view outer, std::string_view inner) {
    return inner.data() >= outer.data() && inner.data() + inner.size() <= outer.data() + outer.size();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (auto o = exif::orientation(bytes); o && (*o < 1 || *o > 8)) std::abort();
    for (auto block : {exif::in_jpeg(bytes), exif::in_png(bytes), exif::in_webp(bytes)}) {
        if (!block) continue;
        if (!inside(bytes, *block)) std::abort();
        (void)exif::orientation(*block);
    }

    auto format = dudove::avatar::precheck(bytes);
    if (!format && format.error().kind != common::ErrorKind::too_large && format.error().kind != common::ErrorKind::invalid)
        std::abort();
    for (image::Format f : {image::Format::Png, image::Format::Jpeg, image::Format::Webp}) {
        auto d = image::decode(bytes, f, LIMITS);
        if (!d) continue;
        const image::Rgba& img = d->image;
        if (img.width == 0 || img.height == 0 || img.width > LIMITS.max_side || img.height > LIMITS.max_side) std::abort();
        if (img.pixels.size() != img.width * img.height * 4) std::abort();
        if (d->orientation < 1 || d->orientation > 8) std::abort();
        const image::Rgba upright = image::orient(std::move(d->image), d->orientation);
        const std::size_t side = std::min(upright.width, upright.height);
        const image::Rgba square = image::crop(upright, (upright.width - side) / 2, (upright.height - side) / 2, side);
        const image::Rgba small = image::resize_lanczos3(square, 16, 16);
        if (small.pixels.size() != 16 * 16 * 4) std::abort();
    }
    return 0;
}

// Cost of turning a camera photo into a profile image: a 4000 × 3000 JPEG (quality 90, smooth
// gradients with fine detail, as a phone writes them) decoded, turned by its Exif orientation,
// cropped to its centred square, resized to 256 × 256 with Lanczos3 and encoded as PNG. Prints
// the median and the best of each step over the runs.
//
//   bench_avatar_bench [runs]      default: 9
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "avatar/avatar.hpp"
#include "avatar/image.hpp"
#include "machine.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace image = dudove::image;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Builds the test picture from formulas and a fixed seed, so each execution of the benchmark
// encodes the same pixels and timings can be compared between builds.
image::Rgba photo(std::size_t width, std::size_t height) {
    image::Rgba img{width, height, std::vector<std::uint8_t>(width * height * 4)};
    std::uint32_t noise = 12345;
    for (std::size_t y = 0; y < height; ++y)
        for (std::size_t x = 0; x < width; ++x) {
            // The unsigned multiply wraps modulo 2^32 by design. The grain is cut from the top
            // four bits because the low bits of such a generator repeat after short periods; 0 to
            // 15 minus 8 gives -8 to 7.
            noise = noise * 1664525u + 1013904223u;
            const double fx = static_cast<double>(x) / width, fy = static_cast<double>(y) / height;
            const int grain = static_cast<int>(noise >> 28) - 8;
            std::uint8_t* p = img.at(x, y);
            // The clamp has to come before the narrowing cast: at x = 0 the red gradient is 0, and
            // a grain of -8 would otherwise wrap to 248, a bright speck on a dark edge.
            p[0] = static_cast<std::uint8_t>(std::clamp(int(200 * fx + 30 * std::sin(x / 37.0)) + grain, 0, 255));
            p[1] = static_cast<std::uint8_t>(std::clamp(int(180 * fy + 40 * std::cos(y / 23.0)) + grain, 0, 255));
            p[2] = static_cast<std::uint8_t>(std::clamp(int(120 + 100 * std::sin((x + y) / 91.0)) + grain, 0, 255));
            p[3] = 255;
        }
    return img;
}

struct Times {
    std::vector<double> v;
    void add(double ms) { v.push_back(ms); }
    // Sorts the samples in place, so their run order is lost. An even count yields the upper of
    // the two middle values: with 4 runs, index 2, the third smallest. At least one sample must
    // have been added.
    double median() {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }
    double best() { return *std::min_element(v.begin(), v.end()); }
};

} // namespace

int main(int argc, char** argv) {
    bench::print_load("start");
    spdlog::set_level(spdlog::level::warn);
    // Text that is not a number reads as 0 and is raised to 1, which keeps the sample lists from
    // being empty.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    auto jpeg = image::encode_jpeg(photo(4000, 3000), 90);
    if (!jpeg) {
        std::fprintf(stderr, "encodage impossible : %s\n", jpeg.error().c_str());
        return 1;
    }
    fmt::print("4000 × 3000 JPEG, quality 90: {} bytes; {} runs\n", jpeg->size(), runs);

    Times decode, resize, encode, total;
    std::size_t png_bytes = 0;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = Clock::now();
        auto d = image::decode(*jpeg, image::Format::Jpeg);
        if (!d) {
            std::fprintf(stderr, "décodage impossible : %s\n", d.error().c_str());
            return 1;
        }
        decode.add(ms_since(t0));
        const auto t1 = Clock::now();
        // The decoded pixels are handed over as an rvalue, so d->image must not be read after this
        // call.
        const image::Rgba upright = image::orient(std::move(d->image), d->orientation);
        // Measured after the turn, since an orientation may swap width and height. An upright 4000
        // × 3000 image gives side 3000, cut from x = 500, y = 0.
        const std::size_t side = std::min(upright.width, upright.height);
        const image::Rgba square = image::crop(upright, (upright.width - side) / 2, (upright.height - side) / 2, side);
        const image::Rgba small = image::resize_lanczos3(square, 256, 256);
        // This step's time also includes the turning by orientation, not just the crop and the
        // resize.
        resize.add(ms_since(t1));
        const auto t2 = Clock::now();
        auto png = image::encode_png(small);
        encode.add(ms_since(t2));
        total.add(ms_since(t0));
        png_bytes = png ? png->size() : 0;
    }
    // Each column entry is taken from its own sorted list, so the step medians need not add up to
    // the total's median.
    fmt::print("{:<28} {:>10} {:>10}\n", "step (ms)", "median", "best");
    fmt::print("{:<28} {:>10.1f} {:>10.1f}\n", "decode", decode.median(), decode.best());
    fmt::print("{:<28} {:>10.1f} {:>10.1f}\n", "crop + Lanczos3 to 256", resize.median(), resize.best());
    fmt::print("{:<28} {:>10.1f} {:>10.1f}\n", "PNG encode", encode.median(), encode.best());
    fmt::print("{:<28} {:>10.1f} {:>10.1f}\n", "total", total.median(), total.best());
    fmt::print("PNG: {} bytes\n", png_bytes);
    bench::print_load("end");
    return 0;
}

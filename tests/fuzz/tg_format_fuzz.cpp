// Any byte string is a possible agent reply: every chunk the converter makes of it must be HTML
// that Telegram accepts, within the limit asked for.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "tg_format_property.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks the limit: the relay's 4096, a reduced one under a heading, or one
    // below the floor of 200.
    static constexpr std::size_t limits[] = {4096, 4000, 1000, 300, 200, 120, 0, 4200};
    const std::size_t limit = limits[data[0] % std::size(limits)];
    std::string_view markdown(reinterpret_cast<const char*>(data + 1), size - 1);
    if (auto fault = test_support::chunk_fault(markdown, limit)) {
        std::fprintf(stderr, "%s\n", fault->c_str());
        std::abort();
    }
    return 0;
}

#pragma once
// One fuzz input read as several: its pieces are separated by NUL bytes.
#include <string_view>

namespace test_support {

// The next piece of `rest`, up to a NUL byte or its end.
inline std::string_view cut(std::string_view& rest) {
    const auto nul = rest.find('\0');
    const std::string_view piece = rest.substr(0, nul);
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    return piece;
}

} // namespace test_support

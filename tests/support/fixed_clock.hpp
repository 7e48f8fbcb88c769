#pragma once
// The instant the tests' manual clocks start at (2023-11-14 22:13:20 UTC), one name for the files
// compiled together.
#include <cstdint>

namespace test_support {

inline constexpr std::int64_t NOW = 1'700'000'000'000;

} // namespace test_support

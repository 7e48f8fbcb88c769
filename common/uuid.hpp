#pragma once
#include <cstddef>
#include <string>

namespace common::uuid {

// A random (version 4) UUID in its lower-case hyphenated form.
std::string v4();
// The first `n` (at most 32) hexadecimal digits of a fresh v4 UUID: a random name stem.
std::string hex(std::size_t n);

} // namespace common::uuid

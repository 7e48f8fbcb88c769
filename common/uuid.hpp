#pragma once
#include <string>

namespace common::uuid {

// A random (version 4) UUID in its lower-case hyphenated form.
std::string v4();

} // namespace common::uuid

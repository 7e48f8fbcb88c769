#pragma once
// Comparison of secrets (tokens, keys) whose time does not depend on where the bytes differ.
#include <string_view>

namespace common::secret {

// True when `a` and `b` hold the same bytes. Runs over the longer of the two, so neither the
// position of the first difference nor the secret's prefix can be timed.
bool equal(std::string_view a, std::string_view b);

} // namespace common::secret

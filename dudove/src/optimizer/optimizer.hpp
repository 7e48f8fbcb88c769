#pragma once
// The optimizer's text cleaner: whatever goes to the analysis or to the owner passes here first.
#include <cstddef>
#include <string>
#include <string_view>

namespace dudove::optimizer {

// Secrets and e-mail addresses masked, invisible characters and C1 controls dropped, every run of
// blanks and controls one space (none at the ends), at most `max` characters: a longer text keeps
// max − 1 and "…".
std::string shown(std::string_view text, std::size_t max);

} // namespace dudove::optimizer

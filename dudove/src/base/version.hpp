#pragma once
#include <string_view>

namespace dudove {

// The daemon's version, printed by `version` and stored in dudove.json.
extern const std::string_view VERSION;

} // namespace dudove

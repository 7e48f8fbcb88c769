#pragma once
// Which agent is the Chief, read afresh from its record each time.
#include <string_view>

#include "base/home.hpp"

namespace dudove::chief {

// An unreadable record counts as the Chief: the stricter rules then apply to it.
bool is_chief(const home::Home& home, std::string_view agent);

} // namespace dudove::chief

#pragma once
// Waking the Chief for its mail: the senders' labels as they may be shown.
#include <string>
#include <string_view>

namespace dudove::chief::wake {

// A sender's label made harmless to show: white space as single spaces, only letters, digits,
// spaces, "-", "." and "_", at most 40 characters, trimmed; "?" when nothing is left.
std::string clean_from(std::string_view text);

} // namespace dudove::chief::wake

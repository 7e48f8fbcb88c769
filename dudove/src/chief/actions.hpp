#pragma once
// The Chief's action boards, as far as other parts of the daemon reach them.
#include <string>
#include <string_view>

namespace dudove::chief::actions {

// The first 4 bytes of the text's SHA-256 in lower-case hexadecimal: a fingerprint for logs
// that never shows the text.
std::string short_hash(std::string_view text);

} // namespace dudove::chief::actions

#pragma once
// RFC 3339 timestamps as outside programs write them: YYYY-MM-DDTHH:MM:SS[.frac](Z|±HH:MM).
#include <cstdint>
#include <optional>
#include <string_view>

namespace common {

// Milliseconds since the Unix epoch (floored, before 1970 too); none unless the text is strict
// RFC 3339, blanks around allowed.
std::optional<std::int64_t> rfc3339_ms(std::string_view text);

} // namespace common

#pragma once
// Global preferences kept in settings.json.
#include <expected>
#include <string>
#include <string_view>

namespace dudove::prefs {

// A fallback model setting: exactly "pause", or a valid model name.
std::expected<void, std::string> validate_fallback(std::string_view name);

} // namespace dudove::prefs

#pragma once
// Codex turn notifications as engine events: items started and completed, streamed deltas,
// token usage and the end of the turn. Pure.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engines/events.hpp"

namespace app::engines {

std::optional<EngineEvent> notification_to_event(std::string_view method, const nlohmann::json& params);
// A string, or an object's first key, with its first character upper-cased: "unauthorized" →
// "Unauthorized"; none for anything else or when empty.
std::optional<std::string> codex_error_code(const nlohmann::json& value);

} // namespace app::engines

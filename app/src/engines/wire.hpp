#pragma once
// Engine events as the stream-json lines a Claude chat prints, so that the session tracker and
// the chat view read every engine alike. Compact, keys in byte order, floats with a fraction,
// nulls kept: the tracker finds some line kinds by searching the text.
#include <optional>
#include <string>
#include <string_view>

#include "engines/events.hpp"

namespace app::engines {

// None for the events that have no line. `label` only names the line in the debug log.
std::optional<std::string> to_wire_line(const EngineEvent& event, std::string_view label, bool thinking_open);

} // namespace app::engines

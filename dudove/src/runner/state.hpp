#pragma once
// What a runner is doing, as the app and the bus name it.
#include <optional>
#include <ostream>
#include <string_view>

namespace dudove::runner {

enum class State { paused, working, waiting, idle, dead, stopped };

// "paused", "working", "waiting", "idle", "dead", "stopped": the text of the wire and the views.
std::string_view name(State state);
// The state of that exact text; none for any other.
std::optional<State> state_named(std::string_view text);

inline std::ostream& operator<<(std::ostream& out, State state) { return out << name(state); }

} // namespace dudove::runner

#include "runner/state.hpp"

#include <array>
#include <utility>

namespace dudove::runner {

namespace {

constexpr std::array<std::pair<State, std::string_view>, 6> NAMES{{
    {State::paused, "paused"},
    {State::working, "working"},
    {State::waiting, "waiting"},
    {State::idle, "idle"},
    {State::dead, "dead"},
    {State::stopped, "stopped"},
}};

} // namespace

std::string_view name(State state) {
    for (const auto& [s, text] : NAMES)
        if (s == state) return text;
    return "?";
}

std::optional<State> state_named(std::string_view text) {
    for (const auto& [s, t] : NAMES)
        if (t == text) return s;
    return std::nullopt;
}

} // namespace dudove::runner

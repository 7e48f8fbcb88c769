/*
 * Converts between State values and their wire texts through one shared table, so that name and
 * state_named cannot disagree about any pair.
 */
#include "runner/state.hpp"

#include "common/names.hpp"

namespace dudove::runner {

namespace {

constexpr common::NameTable<State, 6> NAMES{{
    {State::paused, "paused"},
    {State::working, "working"},
    {State::waiting, "waiting"},
    {State::idle, "idle"},
    {State::dead, "dead"},
    {State::stopped, "stopped"},
}};

} // namespace

std::string_view name(State state) {
    return common::name_in(NAMES, state);
}

std::optional<State> state_named(std::string_view text) {
    return common::named_in(NAMES, text);
}

} // namespace dudove::runner

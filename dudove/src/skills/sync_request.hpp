#pragma once
// The pending skills-sync request of the home ("skills-sync.json").
#include <cstdint>
#include <optional>

#include "common/json.hpp"
#include "base/home.hpp"

namespace dudove::skills::sync_request {

struct State {
    common::json::Json request; // null, or {"id", "at_ms", "agent", "reason"}
    std::optional<std::int64_t> last_done_ms;
    common::json::Ordered to_json() const;
};

// An unreadable or missing file reads as the empty state.
State state(const home::Home& home);

} // namespace dudove::skills::sync_request

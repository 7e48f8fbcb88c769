#pragma once
// The optimizer's analysis runs, as far as the owner's waiting list reads them. No run exists
// yet, so nothing waits.
#include <optional>

#include "common/json.hpp"
#include "base/home.hpp"

namespace dudove::optimizer::runs {

std::optional<common::json::Json> waiting_item(const home::Home& home);

} // namespace dudove::optimizer::runs

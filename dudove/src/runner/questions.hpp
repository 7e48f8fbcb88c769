#pragma once
// Questions that agents left waiting for the owner. Agents cannot leave questions yet, so there
// are none to list.
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "base/home.hpp"

namespace dudove::waiting {

// Agent id → since when an owner's message waits in its held queue.
using OwnerReplyLookup = std::function<std::optional<std::int64_t>(std::string_view agent)>;

std::vector<common::json::Json> questions(const home::Home& home, const OwnerReplyLookup& owner_reply);

} // namespace dudove::waiting

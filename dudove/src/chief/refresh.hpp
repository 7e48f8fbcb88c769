#pragma once
// A request in progress whose attached files changed under the Chief: every file is read again,
// the new versions recorded, and the request given back for a new pass or a new decision.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "base/home.hpp"
#include "chief/queue.hpp"
#include "common/error.hpp"

namespace dudove::chief::queue {

// The request as given back, and the note that says why.
std::expected<std::pair<Task, std::string>, common::Error> refresh(const home::Home& home, std::string_view id,
                                                                   std::int64_t now_ms);

} // namespace dudove::chief::queue

#pragma once
// Tasks set to the owner's clock, re-timed when the owner's time zone changes. Agents have no
// scheduled tasks yet, so there is nothing to re-time.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/civil_time.hpp"
#include "base/home.hpp"

namespace dudove::tasks {

// The number of the agent's tasks whose next run moved.
std::expected<std::size_t, std::string> retime_owner_time(const home::Home& home, std::string_view agent,
                                                          std::int64_t now_ms, const clock::Tz& tz);

} // namespace dudove::tasks

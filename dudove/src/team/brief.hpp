#pragma once
// A lead's morning brief: the scheduled task "Brief du matin" every lead gets, run at 9:00 in the
// owner's time zone, in which the lead looks at its team and sends the owner one point.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/home.hpp"
#include "common/error.hpp"
#include "store/record.hpp"
#include "tasks/task.hpp"

namespace dudove::team::brief {

inline constexpr std::string_view TITLE = "Brief du matin";

// The brief's prompt for that domain (the lead's trimmed role).
std::string prompt(std::string_view domain);
// A task is the brief by its title, its author "app" and its owner's-time cadence.
bool is_brief(const tasks::Task& task);

// The lead's brief, laid down when it has none.
std::expected<tasks::Task, common::Error> ensure_brief(const home::Home& home, const store::AgentConfig& lead,
                                                       std::int64_t now_ms);
// Deletes (archives) every brief of the lead; how many.
std::expected<std::size_t, common::Error> remove_brief(const home::Home& home, std::string_view lead);

} // namespace dudove::team::brief

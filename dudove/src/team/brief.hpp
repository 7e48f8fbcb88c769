#pragma once
// A lead's morning brief: its scheduled task "Brief du matin", kept in the lead's task list. The
// brief is not written yet: there is never one to remove and none is laid down (no task id).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/home.hpp"
#include "store/store.hpp"

namespace dudove::team::brief {

inline constexpr std::string_view TITLE = "Brief du matin";

std::expected<void, store::Error> remove_brief(const home::Home& home, std::string_view lead);
// The brief's task id.
std::expected<std::optional<std::string>, store::Error> ensure_brief(const home::Home& home,
                                                                     const store::AgentConfig& lead,
                                                                     std::int64_t now_ms);

} // namespace dudove::team::brief

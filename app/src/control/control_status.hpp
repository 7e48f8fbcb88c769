#pragma once
// The status tool: this Mac and every registered server, each read on a thread of its own
// against one budget, plus the owner requests. A read still running is joined by the next call.
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "control/control_deps.hpp"

namespace app::control {

std::expected<Json, common::Error> agents_status(const Deps& deps);
// Never fails: every failure is written into the view.
Json machine_view(const link::remote::Ctx& ctx, std::string_view id, std::string_view label, std::chrono::milliseconds limit);
// One subscription entry, or none.
std::optional<Json> accounts_view(const Json& element);

} // namespace app::control

#pragma once
// The owner tools: what the daemons hold for the owner's yes or no (approvals, team cards, the
// Chief's requests and actions) and the team tools, all acting in the owner's name for a session.
// Agent texts reach the session masked: secrets, e-mail addresses, past 2000 characters.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/control_deps.hpp"

namespace app::control::control_owner {

using control::Json;
template <class T>
using Result = std::expected<T, common::Error>;

std::string shown(std::string_view text);
Json shown_field(const Json& value, std::string_view key);
Json shown_deep(const Json& value);
bool would_mask(const Json& value);
Json cards_view(const Json& cards);
Result<std::vector<std::string>> targets(const link::remote::Ctx& ctx, const std::optional<std::string>& machine);
std::string who(const control::ControlRequest& request);
Json with_via(Json body);
Result<Json> owner_call(const link::remote::Ctx& ctx, const std::string& machine, std::string_view method,
                        const std::string& path, const std::optional<Json>& body);
void log_done(const control::ControlRequest& request, const std::string& machine, std::string_view target,
              const Result<Json>& result);

Result<Json> pending(const control::Deps& deps, const control::ControlRequest& request);
Result<Json> decide(const control::Deps& deps, const control::ControlRequest& request);
// The pending item a decision id names, read afresh from its machine as `agents_pending` lists it;
// none when that machine holds no such item now.
Result<std::optional<Json>> pending_item(const control::Deps& deps, std::string_view id);
Result<Json> teams(const control::Deps& deps, const control::ControlRequest& request);
Result<Json> team_create(const control::Deps& deps, const control::ControlRequest& request);
Result<Json> team_journal(const control::Deps& deps, const control::ControlRequest& request);
Result<Json> team_lead(const control::Deps& deps, const control::ControlRequest& request);
Result<Json> team_link(const control::Deps& deps, const control::ControlRequest& request);
Result<Json> team_undo(const control::Deps& deps, const control::ControlRequest& request);

} // namespace app::control::control_owner

#pragma once
// Who uses a shared skill, and whether it belongs to one team alone. An agent uses a skill it
// called, one its scheduled tasks name, or one it wrote, so this sits where the tasks are seen.
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/home.hpp"
#include "common/error.hpp"

namespace dudove::skill_usage {

// The agents known to use the skill: recorded uses, agents with a scheduled task naming it, and
// the skill's history authors (not "app"). Nothing when a source cannot be read or nobody is known.
std::optional<std::set<std::string>> users(const home::Home& home, std::string_view skill);

// The known users when the skill was created by the lead's team since tracking began and is used
// only inside it (the lead and the agents whose team is the lead), else why not.
std::expected<std::set<std::string>, common::Error> team_only(const home::Home& home, std::string_view skill,
                                                              std::string_view lead);

} // namespace dudove::skill_usage

#pragma once
// The scheduled tasks as the skill-usage tracking reads them: which skills an agent's tasks name.
#include "base/home.hpp"
#include "skills/skill_usage.hpp"

namespace dudove::tasks {

// Reads the agent's task list from `home` at each call.
skill_usage::TaskSkills skill_reader(const home::Home& home);

} // namespace dudove::tasks

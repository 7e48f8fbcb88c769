#pragma once
// Claude accounts, usage and CLI updates, in their least form: the update statuses' state object
// and the start-up calls, which start nothing yet.
#include <string_view>

namespace app::accounts {

struct CliUpdateState {};

void link_local_agents(std::string_view reason);
void spawn_launch_check();

} // namespace app::accounts

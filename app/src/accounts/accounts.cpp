#include "accounts/accounts.hpp"

namespace app::accounts {

void link_local_agents(std::string_view) {}
void spawn_launch_check() {}

} // namespace app::accounts

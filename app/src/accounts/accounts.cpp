/*
 * Provides a launch check with an empty body, so calling it does nothing.
 */
#include "accounts/accounts.hpp"

namespace app::accounts {

void spawn_launch_check() {}

} // namespace app::accounts

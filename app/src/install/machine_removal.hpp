#pragma once
// Removing a machine from the registry once no bot is moving to or from it: its entry first, then
// its tunnel, its shown plans and what the daemon handle knew of it.
#include <expected>
#include <optional>
#include <string>

#include "install/plans.hpp"
#include "link/remote.hpp"

namespace app::relay::bots {
struct Moves;
} // namespace app::relay::bots

namespace app::install::machine_removal {

// Why the machine may not go yet (a bot hand-off involves it), or nothing; the error when the
// daemons to ask cannot be listed.
std::expected<std::optional<std::string>, common::Error> removal_blocker(relay::bots::Moves& moves, const link::remote::Ctx& ctx,
                                                                         const std::string& machine);
void forget_machine(relay::bots::Moves& moves, const link::remote::Ctx& ctx, const std::string& machine);
// invalid for this Mac, conflict while a bot hand-off involves the machine, not_found for a
// machine the registry does not hold.
std::expected<bool, common::Error> remove_machine(relay::bots::Moves& moves, plans::PlanBook& book, const link::remote::Ctx& ctx,
                                                  const std::string& machine);

} // namespace app::install::machine_removal

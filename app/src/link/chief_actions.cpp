// The Chief's actions: accord, lease, the action itself, then delivered, handed back or bounced.
#include "link/chief_actions.hpp"

namespace app::link::chief_actions {

std::expected<void, std::string> run(chief_watch::Link&, Sessions&, const Json&, const std::vector<std::string>&,
                                     const AgentsLookup&) {
    return std::unexpected(std::string("pas encore construit"));
}

} // namespace app::link::chief_actions

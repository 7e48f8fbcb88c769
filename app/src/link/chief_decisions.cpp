// Owner decisions, escalations, decision cards, retries, relaunches on host additions and the delayed wake.
#include "link/chief_watch.hpp"

#include "link/chief_actions.hpp"

namespace app::link::chief_watch {


std::expected<void, std::string> decisions(Link&) { return {}; }
void escalations(Link&, const std::vector<std::string>&) {}
void cards(Link&, const std::string&, const Json&) {}
void retry_requested(Link&, const std::vector<std::string>&) {}
void retry_on_host_added(Link&, const MachineTasks&) {}
void wake(Link&) {}
std::string lead_name(const Json&) { return {}; }
bool task_cites(const Json&, std::string_view) { return false; }

} // namespace app::link::chief_watch

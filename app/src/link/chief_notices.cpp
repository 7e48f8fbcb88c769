// Request notices relayed to the Chief.
#include "link/chief_watch.hpp"

#include "link/chief_actions.hpp"

namespace app::link::chief_watch {


void notices(Link&, const std::string&, const Json&) {}
void notice_with(Link&, const std::string&, const Json&, std::string_view, const Json&) {}
void notice(Link&, const std::string&, const Json&, std::string_view, const std::optional<std::string>&) {}

} // namespace app::link::chief_watch

// Serving one of the Chief's requests: claim, pass, judgement and close.
#include "link/chief_watch.hpp"

#include "link/chief_actions.hpp"

namespace app::link::chief_watch {


void run_task(Link&, const std::string&, const Json&, bool, bool) {}
void finish_with(Link&, const std::string&, const std::string&, const Json&, std::string_view, const std::string&, const Json&) {}
void finish(Link&, const std::string&, const std::string&, const Json&, const std::string&, const std::string&) {}
std::string defang(std::string_view text) { return std::string(text); }

} // namespace app::link::chief_watch

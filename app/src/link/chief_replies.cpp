// The replies to the Chief's mail: each wait followed until its agent answers.
#include "link/chief_watch.hpp"

#include "link/chief_actions.hpp"

namespace app::link::chief_watch {


void replies(Link&, MailState&, std::int64_t, AgentsCache&) {}
std::optional<std::string> reply_of(const Pending&, const Json&) { return std::nullopt; }

} // namespace app::link::chief_watch

// The mail courier: the Chief's outbox carried to agents, looks and actions.
#include "link/chief_watch.hpp"

#include "link/chief_actions.hpp"

namespace app::link::chief_watch {


std::expected<void, std::string> mail(Link&, chief_actions::Sessions&, const std::vector<std::string>&, MailState&, std::int64_t,
                                      AgentsCache&) {
    return {};
}
std::expected<void, std::string> post_inbox(Link&, const std::string&, const std::string&, const std::string&, bool) {
    return std::unexpected(std::string("pas encore construit"));
}
void tell_waiting(Link&, MailState&, const Json&, const std::string&, std::int64_t) {}
std::optional<Json> agents_of(Link&, const std::string&) { return std::nullopt; }
std::optional<Json> cached_agents(Link&, AgentsCache&, const std::string&) { return std::nullopt; }
std::expected<std::string, std::string> resolve_agent(const Json&, std::string_view) { return std::unexpected(std::string("pas encore construit")); }
std::string name_key(std::string_view text) { return std::string(text); }
bool is_report_name(std::string_view) { return false; }

} // namespace app::link::chief_watch

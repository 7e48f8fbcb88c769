/*
 * Answers from the store's records on each call and keeps nothing in between; when a read fails,
 * is_chief assumes the Chief while designated hands back the error.
 */
#include "chief/designation.hpp"

#include "common/log.hpp"
#include "store/store.hpp"

namespace dudove::chief {

bool is_chief(const home::Home& home, std::string_view agent) {
    auto record = store::get(home, agent);
    if (!record) {
        common::log::warn("chief: config illisible, règle stricte", {{"agent", agent}, {"error", record.error()}});
        return true;
    }
    return record->chief;
}

std::expected<std::optional<store::AgentConfig>, common::Error> designated(const home::Home& home) {
    auto agents = store::list(home);
    if (!agents) return std::unexpected(std::move(agents.error()));
    // The first flagged record in list order wins; a second one goes unseen.
    for (auto& agent : *agents)
        if (agent.chief) return std::optional<store::AgentConfig>(std::move(agent));
    return std::optional<store::AgentConfig>();
}

} // namespace dudove::chief

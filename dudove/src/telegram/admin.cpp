#include "telegram/admin.hpp"

#include "common/log.hpp"
#include "telegram/config.hpp"

namespace dudove::telegram::admin {

void log_pending_handoffs_at_startup(const home::Home& home, std::int64_t now_ms) {
    namespace log = common::log;
    auto slots = config::handoff_slots(home);
    if (!slots) {
        log::error("telegram: remises illisibles au démarrage", {{"error", slots.error()}});
        return;
    }
    for (const auto& [agent, slot] : *slots) {
        const std::int64_t age = now_ms - slot.since_ms;
        if (age < HANDOFF_FORGOTTEN_MS)
            log::info("telegram: remise en cours au démarrage — bot non démarré ici", {{"agent", agent}, {"age_ms", age}});
        else
            log::warn("telegram: remise jamais terminée par l'app (confirm/cancel attendu) — bot non démarré ici",
                      {{"agent", agent}, {"age_ms", age}});
    }
}

} // namespace dudove::telegram::admin

#include "telegram/admin.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/log.hpp"
#include "telegram/config.hpp"

namespace dudove::telegram::admin {

namespace {

const config::TgUser* allowed(const config::TgSettings& s, std::int64_t id) {
    auto it = std::ranges::find(s.allowed_users, id, &config::TgUser::id);
    return it == s.allowed_users.end() ? nullptr : &*it;
}

} // namespace

bool file_goes_to_owner(std::optional<std::int64_t> origin_chat, const config::TgSettings& s) {
    std::optional<std::int64_t> to = origin_chat ? origin_chat : s.group_chat_id ? s.group_chat_id : s.owner_user_id;
    if (!to) return false;
    if (s.owner_user_id) return allowed(s, *s.owner_user_id) && *to == *s.owner_user_id;
    return *to > 0 && to != s.group_chat_id && allowed(s, *to);
}

std::string file_destination_words(std::optional<std::int64_t> origin_chat, const config::TgSettings& s) {
    std::optional<std::int64_t> to = origin_chat ? origin_chat : s.group_chat_id;
    if (!to && s.owner_user_id && allowed(s, *s.owner_user_id)) to = s.owner_user_id;
    if (!to) return "aucune conversation connue";
    if (to == s.group_chat_id) return "le groupe Telegram";
    if (const auto* user = allowed(s, *to); user && user->username)
        return fmt::format("la conversation privée de @{}", *user->username);
    return fmt::format("la conversation {}", *to);
}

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

#pragma once
// What the runner's files share about a notice: the conversation it goes to, whether its message
// came from the owner, and the quota pause's words. Only the runner's files include it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/civil_time.hpp"
#include "claude/quota.hpp"
#include "events/msg.hpp"

namespace dudove::runner {

inline constexpr std::string_view QUOTA_PAUSE = "⏸ garde-fou quota : conversation en pause jusqu’à la levée{}. Ton message sera "
                                                "traité à la reprise.";

using Key = std::optional<std::int64_t>;

// The conversation a notice goes to: a Telegram chat, or none for every other origin.
inline Key key_of(const std::optional<events::Origin>& to) {
    if (to) return to->chat_id;
    return std::nullopt;
}

inline bool from_owner(const std::optional<events::MsgOrigin>& origin) {
    if (!origin) return false;
    if (const auto* shown = origin->shown()) return shown->kind == events::ShownKind::app;
    if (const auto* tg = origin->telegram()) return tg->app || tg->owner;
    return false;
}

inline std::string until_suffix(quota::QuotaGuard& guard, const std::optional<std::string>& key, std::int64_t now) {
    if (!key) return {};
    auto until = guard.active_until(*key);
    if (!until || *until <= now) return {};
    static const clock::Local local;
    return fmt::format(" (≈ {})", clock::when(*until, now, local));
}

} // namespace dudove::runner

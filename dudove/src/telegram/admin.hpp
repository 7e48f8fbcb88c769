#pragma once
// Bot administration helpers of the Telegram layer.
//
// Where a file sent with the agent's "telegram_send_file" tool would go, told before it is sent:
// the runner lets a file to the owner's own conversation through without asking.
#include <cstdint>
#include <optional>
#include <string>

#include "base/home.hpp"
#include "base/settings_files.hpp"

namespace dudove::telegram::admin {

// `origin_chat`: the chat of the turn's Telegram origin, none when the turn did not come from
// Telegram.
bool file_goes_to_owner(std::optional<std::int64_t> origin_chat, const config::TgSettings& settings);
// "le groupe Telegram", "la conversation privée de @{}", "la conversation {}" or
// "aucune conversation connue".
std::string file_destination_words(std::optional<std::int64_t> origin_chat, const config::TgSettings& settings);

// A parked hand-over older than this was left unfinished by the app.
inline constexpr std::int64_t HANDOFF_FORGOTTEN_MS = 600'000;

// One log line per parked hand-over: its bot does not start here.
void log_pending_handoffs_at_startup(const home::Home& home, std::int64_t now_ms);

} // namespace dudove::telegram::admin

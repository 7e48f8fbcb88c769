#pragma once
// The team tick: once a minute, the action cards that leads posted for the owner and that stayed
// undecided for 24 hours are swept from the leads' boards, their Telegram cards closed and the
// leads told.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "base/home.hpp"
#include "chief/actions.hpp"

namespace dudove::team {

// Edits a lead's Telegram card with a closing note; the gateway's, which sits above this layer.
using CloseCard = std::function<void(std::string_view lead, const chief::actions::TgCard& card, std::string_view note)>;

inline constexpr std::string_view EXPIRED_NOTE = "⌛ expirée, rien n'a été fait";

// How many expired cards were told to their leads. A board with nothing old is not written.
std::size_t tick(const home::Home& home, const CloseCard& close_card, std::int64_t now_ms);

} // namespace dudove::team

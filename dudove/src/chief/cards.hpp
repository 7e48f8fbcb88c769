#pragma once
// The owner's decision cards on the requests filed to the Chief (chief-cards.json in the home):
// one card per request, bound to its content by a fingerprint, decided once.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "base/home.hpp"

namespace dudove::chief::mail {

inline constexpr std::string_view CARDS_FILE = "chief-cards.json";

// Fields in the order the file writes them, all always written.
struct Card {
    std::string card;    // 8 lower-case hexadecimal digits
    std::string machine; // "local" for this machine
    std::string id;      // the request's id on that machine
    std::string fp;      // the request's fingerprint
    std::optional<bool> accept; // none while undecided
    bool done = false;   // the decision was carried to the requesting machine
    bool used = false;   // the accord served once as proof for a pass
    std::int64_t at_ms = 0;

    bool operator==(const Card&) const = default;
};

std::expected<Card, common::Error> card_from(const common::json::Json& value);
common::json::Ordered card_json(const Card& card);

// The cards of the home, in file order; an unreadable file is an error, a missing one is empty.
std::expected<std::vector<Card>, common::Error> read_cards(const home::Home& home);

// The owner's answer from Telegram: true when a waiting card with this id was decided now,
// false when there is none (unknown or already decided).
std::expected<bool, common::Error> decide_card(const home::Home& home, std::string_view card_id, bool accept);

// The card's text for the owner, from the request as filed (requester, type, need, reason,
// number of files). Outside texts are masked and framed as quoted data.
std::string card_text(const common::json::Json& request);

} // namespace dudove::chief::mail

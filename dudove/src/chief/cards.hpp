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

// The file keeps this many cards, the oldest added dropped first.
inline constexpr std::size_t MAX_CARDS = 100;
// New cards per machine within CARD_WINDOW_MS.
inline constexpr std::size_t CARDS_PER_DAY = 20;
inline constexpr std::int64_t CARD_WINDOW_MS = 86'400'000;

// What binds a decision to the request's content: SHA-256 over the type, the cleaned needs and the
// files' digests in filing order, 64 lower-case hex digits. Stored cards compare with it across
// versions, so its inputs must never change form.
std::string fingerprint(std::string_view type, std::string_view needs, const common::json::Json& files);
// The same from a request body: `type` and `besoin` when texts, `fichiers` as it is.
std::string fingerprint_of(const common::json::Json& request);

// Whether a card may be posted for this request now: always when it has one already, else while
// the machine made fewer than CARDS_PER_DAY cards since `now_ms` minus a day. Reads without the lock.
std::expected<bool, common::Error> card_allowed(const home::Home& home, std::string_view machine, std::string_view id,
                                                std::int64_t now_ms);

struct Posted {
    std::string card;
    bool is_new = false;
};
// The request's card: the existing one when `strict` and its fp is `fp`, or when not `strict` and
// it is not done; otherwise every card of the request goes and a fresh undecided one is added.
std::expected<Posted, common::Error> card(const home::Home& home, std::string_view machine, std::string_view id,
                                          std::string_view fp, bool strict, std::int64_t now_ms);

// The owner's answer from Telegram: true when a waiting card with this id was decided now,
// false when there is none (unknown or already decided).
std::expected<bool, common::Error> decide_card(const home::Home& home, std::string_view card_id, bool accept);

enum class Shown { recorded, already_decided, text_changed };
// The owner's answer in the app, for the text the app showed (`fp`). An unknown card counts as
// already decided.
std::expected<Shown, common::Error> decide_card_shown(const home::Home& home, std::string_view card_id, bool accept,
                                                      std::string_view fp);

// The decisions the app has still to carry: {"accept", "card", "id", "machine"} per decided card
// not done, in file order. Reads without the lock.
std::expected<common::json::Ordered, common::Error> decided(const home::Home& home);

// The decision was carried; an unknown card is no error.
std::expected<void, common::Error> card_done(const home::Home& home, std::string_view card_id);

// Spends the owner's accord on this request's content once, for one pass. False when there is
// none, and when the cards cannot be read or written (a proof not written is not granted).
bool take_proof(const home::Home& home, std::string_view machine, std::string_view id, std::string_view fp);

// The card's text for the owner, from the request as filed (requester, type, need, reason,
// number of files). Outside texts are masked and framed as quoted data.
std::string card_text(const common::json::Json& request);

} // namespace dudove::chief::mail

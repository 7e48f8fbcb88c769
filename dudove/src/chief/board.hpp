#pragma once
// Action boards: the Chief's (chief-outbox.json in the home, shared with its mail) and each team
// lead's (outbox.json in the lead's team folder). Every change reads, changes and rewrites the
// whole list under the mail lock; readers go without it, since every write is a rename.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/home.hpp"
#include "chief/actions.hpp"
#include "common/error.hpp"
#include "common/json.hpp"

namespace dudove::chief::actions {

// The owner's accord an action waits for.
struct Gate {
    std::string card; // what the owner's answer names
    std::string why;
    std::optional<bool> accept; // none until the owner answers
    std::int64_t decided_ms = 0;
    std::optional<TgCard> tg;
    std::vector<std::string> codes;
    std::optional<std::string> base_sha;
    bool operator==(const Gate&) const = default;
};

} // namespace dudove::chief::actions

namespace dudove::chief::mail {

// One entry of an outbox or board: a mail or an action.
struct Out {
    std::string id;
    std::string kind;
    std::optional<std::string> machine;
    std::string to;
    std::string text;
    common::json::Json args; // null for a mail
    std::optional<actions::Gate> gate;
    bool taken = false;
    std::int64_t at_ms = 0;
    std::optional<std::string> lease;
    bool delivered = false;
    std::uint32_t releases = 0;
    bool from_mail = false;
    bool operator==(const Out&) const = default;
};

// The list stored at `path`; a missing file is empty. "{quoted path} illisible : {cause}".
std::expected<std::vector<Out>, common::Error> read_outs(const std::filesystem::path& path);
// The whole list written back, each entry without its default fields.
std::expected<void, common::Error> write_outs(const std::filesystem::path& path, const std::vector<Out>& list);

} // namespace dudove::chief::mail

namespace dudove::chief::actions {

using mail::Out;

// Which board: the Chief's, or the one of the lead named (an id already resolved to a lead).
struct Board {
    std::optional<std::string> lead;

    static Board chief() { return {}; }
    static Board of_lead(std::string id) { return {std::move(id)}; }
    std::filesystem::path path(const home::Home& home) const;
    // "chief:" or "[team]", for log lines.
    std::string_view label() const { return lead ? "[team]" : "chief:"; }
};

using common::Error;

// Posted this long ago, an action can no longer be decided nor taken under its gate.
inline constexpr std::int64_t LIFETIME_MS = 86'400'000;

// The six kinds; mail kinds are not actions.
bool is_action(std::string_view kind);

// One French line describing an entry, for cards, mails and notes.
std::string summary(const Out& entry);

enum class Decided { Done, Already, Expired, Unknown };

// The owner's answer on the gate that carries `card`.
std::expected<Decided, Error> decide_on(const Board& board, const home::Home& home, std::string_view card, bool accept,
                                        std::int64_t now_ms);
// The Telegram message of that card; an unreadable board counts as none.
std::optional<TgCard> card_tg_on(const Board& board, const home::Home& home, std::string_view card);
// A copy of the first action whose gate carries `card`.
std::expected<std::optional<Out>, Error> card_out_on(const Board& board, const home::Home& home, std::string_view card);
// Drops every entry with this id; an absent id is no error.
std::expected<void, Error> remove_on(const Board& board, const home::Home& home, std::string_view id);
// Leases the action to one taker; the updated entry carries the new lease.
std::expected<Out, Error> take_on(const Board& board, const home::Home& home, std::string_view id, std::int64_t now_ms);
// Marks the leased action carried out.
std::expected<void, Error> delivered_on(const Board& board, const home::Home& home, std::string_view id,
                                        std::string_view lease);

} // namespace dudove::chief::actions

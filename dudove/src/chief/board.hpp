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

// A lead's write of a shared skill waits with this reason; its card never reads as a replacement.
inline constexpr std::string_view SHARED_SKILL = "skill commun utilisé hors de l'équipe (ou usage inconnu)";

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
// "fait", "déjà décidé", "expirée", "inconnue": for log lines.
std::string_view name(Decided decided);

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

// Posting. Refusals are values whose kind gives the status (422 for every argument check).

// What the arguments of a checked action become on its entry.
struct Checked {
    std::string to;
    std::string text;
    common::json::Json args; // only the kind's keys, sorted
};

// The request's "args" checked for the kind and rebuilt.
std::expected<Checked, Error> check(std::string_view kind, const common::json::Json& request);
// Why the owner's accord is needed for these rebuilt arguments, none when it is not; `tainted`
// is whether the Chief's session read outside content.
std::optional<std::string> needs_owner(std::string_view kind, const common::json::Json& args, bool tainted);
// A fresh gate waiting for the owner: a new card, no answer yet.
Gate new_gate(std::string why);
// A new entry for a board, not yet on it.
std::expected<Out, Error> checked_out(const common::json::Json& request, std::int64_t now_ms);

// A posted entry's id, and a copy of the whole entry when it waits for the owner.
struct Posted {
    std::string id;
    std::optional<Out> gated;
};
// The Chief posts on its own board, gated when its rule or its marked session asks.
std::expected<Posted, Error> post(const home::Home& home, const common::json::Json& request, std::int64_t now_ms);
// Appends the request to the board, gated with `why` when given; 429 "sortie pleine" at 100.
std::expected<Posted, Error> post_on(const Board& board, const home::Home& home, const common::json::Json& request,
                                     std::optional<std::string> why, std::optional<std::string> base_sha,
                                     std::int64_t now_ms);

// A gate added on the watcher's word: the updated entry, and the Telegram card of the gate it
// replaced so that it can be closed.
struct Required {
    Out entry;
    std::optional<TgCard> replaced;
};
// Gates the action `id` of the Chief's board for one more reason ("skill_existant", "bypass");
// none when that reason is already asked.
std::expected<std::optional<Required>, Error> require(const home::Home& home, std::string_view id,
                                                      std::string_view code,
                                                      const std::optional<std::string>& base_sha);

// Leases handed back at most this many times.
inline constexpr std::uint32_t MAX_RELEASES = 5;
// Gives a lease of the Chief's board back, the accord kept; the new count of hand-backs.
std::expected<std::uint32_t, Error> untake(const home::Home& home, std::string_view id, std::string_view lease);

// An entry the sweep removed, and why; an empty reason for a silent removal.
struct Swept {
    Out entry;
    std::string why;
};
// Removes the refused and the old actions, in board order. A board with nothing to remove is
// neither locked nor written.
std::expected<std::vector<Swept>, Error> sweep_on(const Board& board, const home::Home& home, std::int64_t now_ms);
// The actions waiting for the owner, young, as the owner's waiting list shows them.
std::expected<common::json::Json, Error> pending_on(const Board& board, const home::Home& home, std::int64_t now_ms);

// The Chief's outbox as the app fetches it, once swept.
struct ForApp {
    std::vector<Out> kept;
    std::vector<Out> expired_cards; // swept while their Telegram card still waited
};
// Sweeps the Chief's board, mails the Chief about every action that ended undone, and lists the
// mails and the actions the app may take.
std::expected<ForApp, Error> for_app(const home::Home& home, std::int64_t now_ms);

// The owner's card of an action.
std::string card_text_on(const Board& board, const Out& action);
// Notes the Telegram message of a card on its gate; a card no gate carries changes nothing.
std::expected<void, Error> card_sent_on(const Board& board, const home::Home& home, std::string_view card,
                                        const TgCard& tg);

// An entry in its stored form, fields in order.
common::json::Ordered entry_json(const Out& entry);

} // namespace dudove::chief::actions

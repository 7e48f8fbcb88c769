#pragma once
// What a lead's action card becomes once the owner answers it: the change it proposes made and
// journaled, or the action dropped, and the lead told either way in its points inbox.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/home.hpp"
#include "chief/board.hpp"
#include "common/error.hpp"
#include "store/record.hpp"

namespace dudove::team::apply {

using common::Error;

// Why an action was not applied, and whether the change was made all the same (its journal entry
// or its team link failed after it): the lead is told either way.
struct Unapplied {
    Error error;
    bool made = false;
};

// What lives above this layer and must hear of a change: the runners and the app's views.
struct Hooks {
    // A member's setting changed.
    std::function<void(const std::string& member, std::string_view champ)> changed;
    // An agent was just created, before its link: rows a deleted namesake left are to go.
    std::function<void(const std::string& agent)> made;
    // An agent was created, linked to the team or not: its runner is to start.
    std::function<void(const std::string& agent)> created;
};

// The owner's answer carried out: `applied` false when it was a refusal; else the kind and what
// `apply` answered.
struct Settled {
    bool applied = false;
    std::string kind;
    std::string value;
    bool operator==(const Settled&) const = default;
};

// Whether a lead may apply an action alone (`why` none) and the skill version it was checked
// against.
struct Gated {
    std::optional<std::string> why;
    std::optional<std::string> base_sha;
    bool operator==(const Gated&) const = default;
};

using chief::actions::SHARED_SKILL;

// A new shared skill, or one used only inside the lead's team, is the lead's to change; any
// other sensitive change waits for the owner.
std::expected<Gated, Error> gate(const home::Home& home, std::string_view lead, const chief::mail::Out& action);

// Pays one of the day's free edits and applies; the unit comes back when nothing was changed.
std::expected<std::string, Error> apply_free(const home::Home& home, const store::AgentConfig& lead,
                                             const chief::mail::Out& action,
                                             const std::optional<std::string>& base_sha, std::string_view day,
                                             std::int64_t now_ms, const Hooks& hooks);

// Makes the change an action proposes and journals it with `via`: the journal entry's id for an
// edit, the new agent's id for a creation. A shared skill is written only while its SHA-256 is
// still `base_sha` ("absent" when none: the skill must not exist yet).
std::expected<std::string, Unapplied> apply(const home::Home& home, const store::AgentConfig& lead,
                                            const chief::mail::Out& action, std::string_view via,
                                            const std::optional<std::string>& base_sha, std::int64_t now_ms,
                                            const Hooks& hooks);

// The owner's answer on the lead's card, already recorded on the board. `by` "session" when an
// app session answered, noted on the journal entry.
std::expected<Settled, Error> settle(const home::Home& home, const store::AgentConfig& lead, std::string_view card,
                                     bool accept, std::int64_t now_ms, const std::optional<std::string>& by,
                                     const Hooks& hooks);

// Drops the action of a card whose agent is no longer a lead, applying nothing; the card's
// Telegram message, read before, so that the caller can close it.
std::optional<chief::actions::TgCard> close_stale_card(const home::Home& home, const store::AgentConfig& lead,
                                                       std::string_view card);

} // namespace dudove::team::apply

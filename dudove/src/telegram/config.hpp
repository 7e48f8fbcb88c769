#pragma once
// The stored halves of the Telegram configuration: the "telegram" section of settings.json
// (TgSettings, read by base/settings_files) and the "telegram" section of secrets.json, whose
// "bots" maps an agent to its bot token and whose "handoff_pending" parks tokens on their way to
// another machine. Every file operation holds FILES from its read to its write and writes at
// most once. A token never goes into a log line or an error text; the owner sees it masked.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/home.hpp"
#include "base/settings_files.hpp"
#include "common/error.hpp"

namespace dudove::telegram::config {

using common::Error;

// Writes the settings under "telegram", every other section kept. An unreadable "telegram"
// section is refused and nothing is written: valid settings never replace what cannot be read.
std::expected<void, Error> save_settings(const home::Home& home, const TgSettings& settings);
// The section as save_settings writes it.
Json settings_json(const TgSettings& settings);

// bot_tokens and bot_token are read in base/settings_files.hpp, for the layers below this one.
// Stores (or, without a token, removes) the agent's token and ends any hand-over parked for it.
// With `from_handoff` naming another agent whose parked token is this very token, that slot is
// taken over too; the result says whether it was.
std::expected<bool, Error> set_bot_token_taking(const home::Home& home, std::string_view agent,
                                                std::optional<std::string_view> token,
                                                std::optional<std::string_view> from_handoff = std::nullopt);

// Digits, ":", then 30 to 64 of [A-Za-z0-9_-]. The refusal shows a fixed example, never the input.
std::expected<void, Error> validate_token(std::string_view token);
// "123456:…wxyz": the public id and the last four characters; "…" for anything malformed.
std::string mask_token(std::string_view token);

// A bot token parked in "handoff_pending".
struct HandoffSlot {
    std::string token;
    std::optional<std::string> to; // "<machine>/<agent>"
    std::int64_t since_ms = 0;
    bool operator==(const HandoffSlot&) const = default;
};

// One entry of "handoff_pending"; none when "token" or "since_ms" cannot be read. A malformed
// "to" reads as no target.
std::optional<HandoffSlot> slot_of(const Json& value);

// "<machine>/<agent>", each part 1 to 64 of [a-z0-9-].
std::expected<void, Error> validate_handoff_target(std::string_view target);

struct HandoffStart {
    enum class Kind {
        Started,        // the token left "bots" for a new slot
        AlreadyPending, // no token in "bots", but a readable slot holds one
        NoBot,          // neither
    };
    Kind kind = Kind::NoBot;
    std::string token; // empty for NoBot
    bool operator==(const HandoffStart&) const = default;
};

std::expected<HandoffStart, Error> handoff_begin_to(const home::Home& home, std::string_view agent,
                                                    std::int64_t now_ms, std::optional<std::string_view> to);
// Readable slots sorted by agent id; unreadable ones are logged and skipped. Writes nothing.
std::expected<std::vector<std::pair<std::string, HandoffSlot>>, Error> handoff_slots(const home::Home& home);
// Puts the parked token back into "bots"; none when there was no readable slot (an unreadable
// one is removed).
std::expected<std::optional<std::string>, Error> handoff_restore(const home::Home& home, std::string_view agent);
// Forgets the agent's slot, readable or not; whether there was one.
std::expected<bool, Error> handoff_clear(const home::Home& home, std::string_view agent);

} // namespace dudove::telegram::config

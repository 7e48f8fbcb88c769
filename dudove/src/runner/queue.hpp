#pragma once
// The agent's held messages on disk ("queue.json"): what waits for a turn, the wait deadline of a
// subscription limit, and the turn a stop cut off, so that a restart loses no message and replays
// a cut turn once. The file is compact JSON, keys in their declared order.
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/home.hpp"
#include "base/settings_files.hpp"
#include "common/error.hpp"
#include "events/msg.hpp"

namespace dudove::runner {

namespace fs = std::filesystem;

// The first words of a replayed cut turn; a turn that already starts with them is not replayed again.
inline constexpr std::string_view REPLAY_MARK = "[Reprise après un redémarrage d'dudove]";
// Held messages beyond which a held conversation refuses new ones.
inline constexpr std::size_t HELD_MAX = 20;
// Replays a reloaded message keeps at most.
inline constexpr std::uint32_t REPLAYS_MAX = 3;

struct HeldItem {
    std::string text;
    std::optional<events::MsgOrigin> origin;
    std::uint32_t replays = 0;
    bool operator==(const HeldItem&) const = default;
};

struct HeldTurn {
    std::string text;
    std::optional<events::MsgOrigin> origin;
    std::uint32_t replays = 0;
    std::uint32_t tools = 0;
    // A turn that posts its user line: a log id drawn before the line, so that a reload can tell
    // whether the line was written before a crash ("log_after", written only when set).
    std::optional<std::uint64_t> log_after = std::nullopt;
    bool operator==(const HeldTurn&) const = default;
};

struct HeldQueue {
    std::optional<std::int64_t> hold_until;
    std::vector<HeldItem> items;
    std::optional<HeldTurn> turn;
    // In the journal only: the last log id given when this state was saved, so that a reload can
    // tell the turns that began after it, which the disk never heard of ("log_after").
    std::optional<std::uint64_t> log_after = std::nullopt;
};

std::string serialize(const HeldQueue& queue);
// Strict: a duplicate key, a wrong type or a missing "items" refuses the whole file.
std::expected<HeldQueue, common::Error> parse_queue(std::string_view bytes);

// One change of the held queue, as a line of its journal: the items taken from the front, those
// added at the back, and the wait deadline and turn as they now stand.
struct QueueChange {
    std::size_t drop = 0;
    std::vector<HeldItem> add;
    std::optional<std::int64_t> hold_until;
    std::optional<HeldTurn> turn;
    std::optional<std::uint64_t> log_after = std::nullopt; // as in HeldQueue
};

std::string serialize(const QueueChange& change);
std::expected<QueueChange, common::Error> parse_change(std::string_view bytes);

fs::path queue_path(const home::Home& home, std::string_view agent);
// Private atomic write through the fixed sibling "queue.json.tmp".
std::expected<void, common::Error> write_queue_file(const home::Home& home, std::string_view agent,
                                                    std::string_view bytes);
// Moves an existing "queue.json" into the trash; failures are only logged.
void retire_queue_file(const home::Home& home, std::string_view agent, std::int64_t now_ms);
// The same for its journal.
void retire_journal(const home::Home& home, std::string_view agent, std::int64_t now_ms);

// Keeps, repairs (replays brought back to the bound) or drops one reloaded entry. `lowered` tells
// a repair. Without Telegram settings every Telegram entry is dropped.
std::optional<HeldItem> valid_held(std::string_view agent, HeldItem item,
                                   const std::optional<telegram::config::TgSettings>& tg, bool* lowered = nullptr);

struct LoadedQueue {
    std::deque<HeldItem> held;
    std::optional<std::int64_t> hold_until;
    // The queue as it stands on disk: empty when the file went to the trash (the first save
    // writes it again) or there is none.
    HeldQueue on_disk;
    // What the owner must hear of a journal that went to the trash unread, when one did.
    std::optional<std::string> trashed_notice;
};

// Posts a cut turn's user line that a crash kept out of the agent's log.
using PostLine = std::function<void(const HeldTurn&)>;

// The start-up reload (the journal's queue when one stands, folded into queue.json): validation, the single replay of a cut turn (its user line posted first
// when the log lacks it), the rewrite of a file that changed, the trash for one that cannot be
// trusted.
LoadedQueue load_queue(const home::Home& home, std::string_view agent, std::int64_t now_ms,
                       const PostLine& post_line = {});

} // namespace dudove::runner

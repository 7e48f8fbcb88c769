#pragma once
// The held queue between two writes of queue.json: each save appends one line to "queue.journal"
// beside it and flushes it once, whatever the queue's length. The journal's first line is a whole
// queue in queue.json's form, each next line a change or a whole queue again. While a journal
// stands it is the queue, and queue.json its last fold (past a size bound, at a stop, at a start). Folding writes queue.json whole, then
// removes the journal: a kill in between leaves two files that say the same. A kill during an
// append leaves a cut last line, whose save was never answered.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/home.hpp"
#include "common/error.hpp"
#include "common/fd.hpp"
#include "runner/queue.hpp"

namespace dudove::runner {

// Past this size the journal is folded into queue.json at the next save.
inline constexpr std::size_t QUEUE_JOURNAL_MAX = 256 * 1024;

fs::path journal_path(const home::Home& home, std::string_view agent);

// The journal's lines that read, applied in turn; none when its first line is no whole queue.
std::optional<HeldQueue> replay_journal(std::string_view bytes);

// The texts of the messages that the journal's readable lines name, once each, in order: what an
// unreadable journal still tells of what it held.
std::vector<std::string> journal_texts(std::string_view bytes);

// The queue on disk: the journal's when there is one that reads, else queue.json's; none when
// neither holds one. An error when queue.json is all there is and cannot be read or parsed.
std::expected<std::optional<HeldQueue>, common::Error> read_held(const home::Home& home, std::string_view agent);

// Removes the journal; failures are only logged.
void remove_journal(const home::Home& home, std::string_view agent);

// Whether a save returns once its line is on disk, or leaves the line to the next save's flush (or
// the system's writeback): for a change that a power cut may undo because the older queue loses
// nothing (a message taken into a fresh turn is still held there). A kill never undoes it.
enum class Flush { now, with_next };

// One save: the line appended and what it makes of the durable queue.
struct JournalEntry {
    std::string line;
    QueueChange change;
    bool whole = false; // the line is a whole queue; `change.add` holds all its items
};

// Not thread-safe: its owner serializes saves.
class QueueJournal {
public:
    QueueJournal(home::Home home, std::string agent);

    // The queue as it stands on disk at the start (empty with none).
    void start_from(const HeldQueue& durable);
    // The line taking the durable queue to this one; none when they are equal. It compares and
    // serializes only what changed, so it is cheap enough for the caller's lock. `log_after`: the
    // last log id given when the caller took this state.
    std::optional<JournalEntry> entry(const std::deque<HeldItem>& held, std::optional<std::int64_t> hold_until,
                                      const std::optional<HeldTurn>& turn,
                                      std::optional<std::uint64_t> log_after = std::nullopt) const;
    // The line adding `items` behind the durable queue, the rest as it stands on disk.
    JournalEntry adding(std::vector<HeldItem> items) const;
    // Appends the line, flushed as asked; a journal is first written whole (and flushed) when
    // there is none.
    std::expected<void, common::Error> commit(JournalEntry entry, Flush flush = Flush::now);
    // Writes the durable queue to queue.json and removes the journal.
    std::expected<void, common::Error> fold();
    // Whether the next start takes that message again: it waits on disk, or is the turn on disk
    // that was never replayed yet.
    bool restarts(const std::string& text, const std::optional<events::MsgOrigin>& origin) const;
    bool has_journal() const { return exists_; }
    std::size_t journal_bytes() const { return length_; }

private:
    std::expected<void, common::Error> create(const std::string& line);
    std::expected<void, common::Error> append(const std::string& line, Flush flush);
    void apply(JournalEntry entry);

    home::Home home_;
    std::string agent_;
    std::deque<HeldItem> items_;
    std::optional<std::int64_t> hold_until_;
    std::optional<HeldTurn> turn_;
    std::optional<std::uint64_t> log_after_;
    common::UniqueFd fd_; // open for appends; closed after a failure, so the next save rewrites it whole
    bool exists_ = false;
    std::size_t length_ = 0;
};

} // namespace dudove::runner

/*
 * Keeps a copy in memory of the held queue as last saved and writes each new state to disk as one
 * journal line. entry() or adding() works out the line against that copy, commit() writes it and
 * moves the copy only on success, and fold() writes the copy to queue.json. No other save may come
 * between working out an entry and committing it, because its drop count refers to the copy as it
 * was. On the way back, read_held() replays the journal line by line.
 */
#include "runner/queue_journal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "common/file.hpp"
#include "common/log.hpp"

namespace dudove::runner {

namespace log = common::log;

namespace {

// Tells a change line from a whole queue by its first bytes, so serialize() must keep writing
// "drop" first and without spaces; otherwise changes would be parsed as whole queues and refused.
constexpr std::string_view CHANGE_START = R"({"drop":)";
// Saves compared item by item past this many dropped at the front are written whole instead.
constexpr std::size_t DROP_TRIES = 16;

bool apply_change(HeldQueue& queue, QueueChange change) {
    // A count past the end would make erase() run out of range, so the line is refused before the
    // queue is touched.
    if (change.drop > queue.items.size()) return false;
    queue.items.erase(queue.items.begin(), queue.items.begin() + static_cast<std::ptrdiff_t>(change.drop));
    std::ranges::move(change.add, std::back_inserter(queue.items));
    // These are replacements, not merges: a change without a deadline or turn clears the one that
    // stood.
    queue.hold_until = change.hold_until;
    queue.turn = std::move(change.turn);
    queue.log_after = change.log_after;
    return true;
}

// False when the line does not read: it and what follows are left out.
bool apply_line(HeldQueue& queue, std::string_view line) {
    if (!line.starts_with(CHANGE_START)) {
        auto whole = parse_queue(line);
        if (!whole) return false;
        queue = std::move(*whole);
        return true;
    }
    auto change = parse_change(line);
    return change && apply_change(queue, std::move(*change));
}

std::string with_newline(std::string line) {
    line += '\n';
    return line;
}

} // namespace

fs::path journal_path(const home::Home& home, std::string_view agent) { return home.agent_dir(agent) / "queue.journal"; }

std::optional<HeldQueue> replay_journal(std::string_view bytes) {
    std::optional<HeldQueue> queue;
    std::size_t lines = 0;
    // A last line without its newline is a cut append, never answered.
    for (std::size_t end; (end = bytes.find('\n')) != std::string_view::npos; bytes.remove_prefix(end + 1)) {
        const std::string_view line = bytes.substr(0, end);
        // A change needs a queue to act on, so only a whole queue can open the journal.
        if (!queue) {
            auto first = parse_queue(line);
            if (!first) return std::nullopt;
            queue = std::move(*first);
        } else if (!apply_line(*queue, line)) {
            log::warn("journal de la file : ligne illisible — la suite est ignorée", {{"line", lines + 1}});
            break;
        }
        ++lines;
    }
    return queue;
}

// Unlike replay_journal(), this reads on past a bad line and also tries a last line with no
// newline. A text seen again later keeps its first place.
std::vector<std::string> journal_texts(std::string_view bytes) {
    std::vector<std::string> out;
    auto note = [&](const std::string& text) {
        if (std::ranges::find(out, text) == out.end()) out.push_back(text);
    };
    auto note_all = [&](const auto& items, const std::optional<HeldTurn>& turn) {
        if (turn) note(turn->text);
        for (const HeldItem& i : items) note(i.text);
    };
    while (!bytes.empty()) {
        // Without a newline find() gives npos, and the smaller value makes the line run to the
        // end.
        const std::size_t end = std::min(bytes.find('\n'), bytes.size());
        const std::string_view line = bytes.substr(0, end);
        bytes.remove_prefix(std::min(end + 1, bytes.size()));
        if (line.starts_with(CHANGE_START)) {
            if (auto change = parse_change(line)) note_all(change->add, change->turn);
        } else if (auto whole = parse_queue(line)) {
            note_all(whole->items, whole->turn);
        }
    }
    return out;
}

std::expected<std::optional<HeldQueue>, common::Error> read_held(const home::Home& home, std::string_view agent) {
    // While it stands, the journal is newer than queue.json. One that cannot be read or replayed
    // falls through to queue.json without an error.
    if (auto journal = common::file::read_if_exists(journal_path(home, agent)); journal && *journal)
        if (auto queue = replay_journal(**journal)) return queue;
    auto bytes = common::file::read_if_exists(queue_path(home, agent));
    if (!bytes) return std::unexpected(common::Error::unreadable(common::errno_text(bytes.error())));
    if (!*bytes) return std::optional<HeldQueue>();
    auto queue = parse_queue(**bytes);
    if (!queue) return std::unexpected(queue.error());
    return std::optional<HeldQueue>(std::move(*queue));
}

void remove_journal(const home::Home& home, std::string_view agent) {
    if (::unlink(journal_path(home, agent).c_str()) != 0 && errno != ENOENT)
        log::error("journal de la file non retiré", {{"agent", agent}, {"error", common::errno_text(errno)}});
}

QueueJournal::QueueJournal(home::Home home, std::string agent) : home_(std::move(home)), agent_(std::move(agent)) {}

void QueueJournal::start_from(const HeldQueue& durable) {
    items_.assign(durable.items.begin(), durable.items.end());
    hold_until_ = durable.hold_until;
    turn_ = durable.turn;
    log_after_ = durable.log_after;
}

std::optional<JournalEntry> QueueJournal::entry(const std::deque<HeldItem>& held, std::optional<std::int64_t> hold_until,
                                                const std::optional<HeldTurn>& turn,
                                                std::optional<std::uint64_t> log_after) const {
    const std::size_t n = items_.size();
    // A shorter list means at least the difference left the front. Starting there also keeps the
    // three-iterator std::equal() below from reading past the end of held.
    const std::size_t first = n > held.size() ? n - held.size() : 0;
    // Looks for the smallest drop after which the remaining saved items open the new list. From
    // [A, B, C] to [C, D] it starts at 1, where B differs from C, and matches at 2: the change
    // drops two and adds D. At drop == n nothing is left to compare and the match is certain, so
    // the whole form is reached only when both lists hold at least 16 items.
    for (std::size_t drop = first; drop <= n && drop < first + DROP_TRIES; ++drop) {
        const auto kept = items_.begin() + static_cast<std::ptrdiff_t>(drop);
        if (!std::equal(kept, items_.end(), held.begin())) continue;
        JournalEntry out;
        out.change.drop = drop;
        out.change.add.assign(held.begin() + static_cast<std::ptrdiff_t>(n - drop), held.end());
        if (drop == 0 && out.change.add.empty() && hold_until == hold_until_ && turn == turn_) return std::nullopt;
        out.change.hold_until = hold_until;
        out.change.turn = turn;
        out.change.log_after = log_after;
        out.line = serialize(out.change);
        return out;
    }
    JournalEntry out;
    out.whole = true;
    out.change = QueueChange{n, {held.begin(), held.end()}, hold_until, turn, log_after};
    out.line = serialize(HeldQueue{hold_until, out.change.add, turn, log_after});
    return out;
}

JournalEntry QueueJournal::adding(std::vector<HeldItem> items) const {
    JournalEntry out;
    // Only messages added: what the disk knows of the turns stays as it was.
    out.change = QueueChange{0, std::move(items), hold_until_, turn_, log_after_};
    out.line = serialize(out.change);
    return out;
}

std::expected<void, common::Error> QueueJournal::create(const std::string& line) {
    // The base is the queue before this save and gives the file the whole first line that replay
    // needs. After a failed append it also replaces whatever part of the line reached the file.
    HeldQueue base{hold_until_, {items_.begin(), items_.end()}, turn_, log_after_};
    const std::string bytes = with_newline(serialize(base)) + with_newline(line);
    const fs::path path = journal_path(home_, agent_);
    auto written = home::write_private_via(path, home_.agent_dir(agent_) / "queue.journal.tmp", bytes);
    if (!written) return std::unexpected(common::Error::io(std::move(written.error())));
    exists_ = true;
    length_ = bytes.size();
    // Without a handle the next save writes the journal whole again: slower, never wrong.
    fd_.reset(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW));
    return {};
}

std::expected<void, common::Error> QueueJournal::append(const std::string& line, Flush flush) {
    const std::string bytes = with_newline(line);
    if (!common::file::write_all(fd_.get(), bytes)) {
        // Read before reset() closes the handle, as closing may change errno.
        const std::string error = common::errno_text(errno);
        // A cut line would hide the lines after it: the journal is written whole next time.
        fd_.reset();
        return std::unexpected(common::Error::io(fmt::format("journal de la file : écriture : {}", error)));
    }
    // The flush also carries every line appended before it unflushed.
    if (flush == Flush::now && ::fdatasync(fd_.get()) != 0) {
        const std::string error = common::errno_text(errno);
        fd_.reset();
        return std::unexpected(common::Error::io(fmt::format("journal de la file : fdatasync : {}", error)));
    }
    length_ += bytes.size();
    return {};
}

std::expected<void, common::Error> QueueJournal::commit(JournalEntry entry, Flush flush) {
    // create() serves both a missing journal and one whose handle was lost. On failure the copy
    // stays at the last successful save, so the next entry() includes the failed change again.
    auto done = fd_ ? append(entry.line, flush) : create(entry.line);
    if (!done) return done;
    apply(std::move(entry));
    return {};
}

void QueueJournal::apply(JournalEntry entry) {
    QueueChange& c = entry.change;
    if (entry.whole) items_.clear();
    else items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(c.drop));
    std::ranges::move(c.add, std::back_inserter(items_));
    hold_until_ = c.hold_until;
    turn_ = std::move(c.turn);
    log_after_ = c.log_after;
}

bool QueueJournal::restarts(const std::string& text, const std::optional<events::MsgOrigin>& origin) const {
    // Both text and origin must match, as the same words may come from two chats. A turn already
    // opened by REPLAY_MARK has had its replay and answers false.
    if (turn_ && turn_->text == text && turn_->origin == origin) return !text.starts_with(REPLAY_MARK);
    return std::ranges::any_of(items_, [&](const HeldItem& i) { return i.text == text && i.origin == origin; });
}

std::expected<void, common::Error> QueueJournal::fold() {
    if (!exists_) return {};
    HeldQueue queue{hold_until_, {items_.begin(), items_.end()}, turn_};
    if (auto written = write_queue_file(home_, agent_, serialize(queue)); !written) return written;
    // queue.json holds the whole state, turns included: nothing is left to tell apart.
    log_after_.reset();
    // The handle must go with the file: a later commit() that still had it would append to an
    // unlinked file, and those saves would vanish.
    fd_.reset();
    remove_journal(home_, agent_);
    exists_ = false;
    length_ = 0;
    return {};
}

} // namespace dudove::runner

/*
 * Holds, by terminal id, a transcript watcher with the shared store of lines it handed on. A line
 * passes through add, which keeps it and sends it in one locked step; a page that returns fetches
 * the store with lines_of and calls replay. The registry's own lock covers only its map, and each
 * store has a separate one, so a slow send does not hold up lookups of other terminals.
 */
#include "sessions/sessions.hpp"

#include "base/jsonl_watcher.hpp"
#include "base/log.hpp"

namespace app::sessions {

WatcherRegistry::WatcherRegistry(std::chrono::milliseconds period) : period_(period) {}
WatcherRegistry::~WatcherRegistry() { clear(); }

void TranscriptReplay::add(std::string_view line, const std::function<void(std::string_view)>& send) {
    std::lock_guard lock(mu_);
    kept_.emplace_back(line);
    bytes_ += line.size();
    // The newest line stays even when it alone is over KEPT: a 9 MiB line pushes out all those
    // before it and remains.
    while (bytes_ > KEPT && kept_.size() > 1) {
        bytes_ -= kept_.front().size();
        kept_.pop_front();
        ++before_;
    }
    // Runs with mu_ held, so `send` must not call add or replay on this object: the mutex is not
    // recursive.
    send(line);
}

void TranscriptReplay::replay(const std::function<void(std::size_t, const std::deque<std::string>&)>& send) {
    std::lock_guard lock(mu_);
    send(before_, kept_);
}

void WatcherRegistry::put(const std::string& term_id, std::unique_ptr<jsonl_watcher::JsonlWatcher> watcher,
                          std::shared_ptr<TranscriptReplay> lines) {
    Watch old;
    std::lock_guard lock(mu_);
    auto& slot = map_[term_id];
    old = std::move(slot);
    slot = {std::move(watcher), std::move(lines)};
    // `old` is declared before the guard: it is joined after the lock is released.
}

std::shared_ptr<TranscriptReplay> WatcherRegistry::lines_of(const std::string& term_id) const {
    std::lock_guard lock(mu_);
    auto it = map_.find(term_id);
    return it == map_.end() ? nullptr : it->second.lines;
}

bool WatcherRegistry::remove(const std::string& term_id) {
    Watch old;
    {
        std::lock_guard lock(mu_);
        auto it = map_.find(term_id);
        if (it == map_.end()) return false;
        old = std::move(it->second);
        map_.erase(it);
    }
    return true;
}

void WatcherRegistry::clear() {
    std::map<std::string, Watch> all;
    {
        std::lock_guard lock(mu_);
        all.swap(map_);
    }
}

std::size_t WatcherRegistry::size() const {
    std::lock_guard lock(mu_);
    return map_.size();
}

} // namespace app::sessions

#include "sessions/sessions.hpp"

#include "base/jsonl_watcher.hpp"
#include "base/log.hpp"

namespace app::sessions {

WatcherRegistry::WatcherRegistry(std::chrono::milliseconds period) : period_(period) {}
WatcherRegistry::~WatcherRegistry() { clear(); }

void WatcherRegistry::put(const std::string& term_id, std::unique_ptr<jsonl_watcher::JsonlWatcher> watcher) {
    std::unique_ptr<jsonl_watcher::JsonlWatcher> old;
    std::lock_guard lock(mu_);
    auto& slot = map_[term_id];
    old = std::move(slot);
    slot = std::move(watcher);
    // `old` is declared before the guard: it is joined after the lock is released.
}

bool WatcherRegistry::remove(const std::string& term_id) {
    std::unique_ptr<jsonl_watcher::JsonlWatcher> old;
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
    std::map<std::string, std::unique_ptr<jsonl_watcher::JsonlWatcher>> all;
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

#pragma once
// Sessions and terminals: the terminal manager and the transcript watchers of Claude terminals.
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "sessions/terminals.hpp"

namespace app::jsonl_watcher {
class JsonlWatcher;
}

namespace app::sessions {

// One transcript watcher per Claude terminal, by term id.
class WatcherRegistry {
public:
    explicit WatcherRegistry(std::chrono::milliseconds period = std::chrono::milliseconds(500));
    ~WatcherRegistry();
    std::chrono::milliseconds period() const { return period_; }
    // The watcher replaced or removed is joined outside the lock.
    void put(const std::string& term_id, std::unique_ptr<jsonl_watcher::JsonlWatcher> watcher);
    bool remove(const std::string& term_id);
    void clear();
    std::size_t size() const;

private:
    std::chrono::milliseconds period_;
    mutable std::mutex mu_;
    std::map<std::string, std::unique_ptr<jsonl_watcher::JsonlWatcher>> map_;
};


} // namespace app::sessions

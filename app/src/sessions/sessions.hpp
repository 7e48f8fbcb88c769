#pragma once
// Sessions and terminals: the terminal manager and the transcript watchers of Claude terminals.
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "sessions/terminals.hpp"

namespace app::jsonl_watcher {
class JsonlWatcher;
}

namespace app::sessions {

// The transcript lines a Claude terminal's watcher handed on, kept for a page that comes back to
// the terminal: a reloaded page shows them, then the next ones. A line is kept and sent under one
// lock, so a replay holds it or comes before its event.
class TranscriptReplay {
public:
    static constexpr std::size_t KEPT = 8u << 20;
    void add(std::string_view line, const std::function<void(std::string_view)>& send);
    // How many lines came before those kept (the oldest, past KEPT bytes), and those kept.
    void replay(const std::function<void(std::size_t before, const std::deque<std::string>& kept)>& send);

private:
    std::mutex mu_;
    std::deque<std::string> kept_;
    std::size_t bytes_ = 0;
    std::size_t before_ = 0;
};

// One transcript watcher per Claude terminal, by term id, with the lines it handed on.
class WatcherRegistry {
public:
    explicit WatcherRegistry(std::chrono::milliseconds period = std::chrono::milliseconds(500));
    ~WatcherRegistry();
    std::chrono::milliseconds period() const { return period_; }
    // The watcher replaced or removed is joined outside the lock.
    void put(const std::string& term_id, std::unique_ptr<jsonl_watcher::JsonlWatcher> watcher,
             std::shared_ptr<TranscriptReplay> lines = nullptr);
    bool remove(const std::string& term_id);
    void clear();
    std::size_t size() const;
    std::shared_ptr<TranscriptReplay> lines_of(const std::string& term_id) const;

private:
    struct Watch {
        std::unique_ptr<jsonl_watcher::JsonlWatcher> watcher;
        std::shared_ptr<TranscriptReplay> lines;
    };
    std::chrono::milliseconds period_;
    mutable std::mutex mu_;
    std::map<std::string, Watch> map_;
};


} // namespace app::sessions

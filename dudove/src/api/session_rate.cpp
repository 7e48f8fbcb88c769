/*
 * Sliding-window limiter: a single locked call drops the expired times of all senders, makes room
 * for a new one, then counts.
 */
#include "api/session_rate.hpp"

namespace dudove::api {

bool SessionRate::allow(std::string_view sender, std::int64_t now_ms) {
    std::lock_guard lock(mu_);
    for (auto it = times_.begin(); it != times_.end();) {
        auto& q = it->second;
        while (!q.empty() && now_ms - q.front() >= WINDOW_MS) q.pop_front();
        it = q.empty() ? times_.erase(it) : std::next(it);
    }
    auto it = times_.find(sender);
    if (it == times_.end()) {
        // Emptied queues were erased above, so `back()` is valid on each entry compared.
        if (times_.size() >= SENDERS) {
            auto stalest = times_.begin();
            for (auto s = times_.begin(); s != times_.end(); ++s)
                if (s->second.back() < stalest->second.back()) stalest = s;
            times_.erase(stalest);
        }
        it = times_.emplace(std::string(sender), std::deque<std::int64_t>{}).first;
    }
    // Thirty messages at 0 ms refuse another at 59,999 but not at 60,000.
    if (it->second.size() >= LIMIT) return false;
    it->second.push_back(now_ms);
    return true;
}

} // namespace dudove::api

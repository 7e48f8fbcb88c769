/*
 * Messages wait in order, leave as numbered batches, and count toward `held_` until their batch is
 * done or forgotten. `take` only moves bytes from queued to in flight, so the sum stays the same
 * there.
 */
#include "gtk/message_queue.hpp"

#include <utility>

namespace app::gtk {

void MessageQueue::add(std::string message) {
    held_ += message.size();
    queued_.push_back(std::move(message));
}

std::optional<MessageQueue::Batch> MessageQueue::take() {
    if (queued_.empty() || flying_.size() >= IN_FLIGHT) return std::nullopt;
    Batch batch{.id = ++next_id_, .messages = {}};
    // With 100 KiB and 40 KiB queued, the first goes alone, since 140 KiB would pass
    // `BATCH_BYTES`.
    std::size_t bytes = 0;
    // One message at least, however large.
    while (!queued_.empty() && (batch.messages.empty() || bytes + queued_.front().size() <= BATCH_BYTES)) {
        bytes += queued_.front().size();
        batch.messages.push_back(std::move(queued_.front()));
        queued_.pop_front();
    }
    flying_.emplace(batch.id, bytes);
    return batch;
}

void MessageQueue::done(std::uint64_t id) {
    auto it = flying_.find(id);
    if (it == flying_.end()) return;
    held_ -= it->second;
    flying_.erase(it);
}

void MessageQueue::forget_in_flight() {
    for (const auto& [_, bytes] : flying_) held_ -= bytes;
    flying_.clear();
}

} // namespace app::gtk

#include "gtk/script_queue.hpp"

#include <utility>
#include <vector>

#include "gtk/page.hpp"

namespace app::gtk {

void ScriptQueue::add(std::string script) {
    held_ += script.size();
    queued_.push_back(std::move(script));
}

std::optional<ScriptQueue::Batch> ScriptQueue::take() {
    if (queued_.empty() || flying_.size() >= IN_FLIGHT) return std::nullopt;
    std::vector<std::string> scripts;
    std::size_t bytes = 0;
    // One script at least, however large.
    while (!queued_.empty() && (scripts.empty() || bytes + queued_.front().size() <= BATCH_BYTES)) {
        bytes += queued_.front().size();
        scripts.push_back(std::move(queued_.front()));
        queued_.pop_front();
    }
    Batch batch{.id = ++next_id_, .body = page::batch_script(scripts), .scripts = scripts.size()};
    flying_.emplace(batch.id, bytes);
    return batch;
}

void ScriptQueue::done(std::uint64_t id) {
    auto it = flying_.find(id);
    if (it == flying_.end()) return;
    held_ -= it->second;
    flying_.erase(it);
}

void ScriptQueue::forget_in_flight() {
    for (const auto& [_, bytes] : flying_) held_ -= bytes;
    flying_.clear();
}

} // namespace app::gtk

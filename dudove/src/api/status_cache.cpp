#include "api/status_cache.hpp"

#include <system_error>

namespace dudove::api {

namespace fs = std::filesystem;

StatusCache::StatusCache(fs::path root, fs::path agents)
    : root_(std::move(root)), agents_(std::move(agents)), watch_(common::watch::Folders::open()),
      watched_(watch_.has_value()) {}

// Every folder is watched before its files are read for the next value: a change after that
// read is then seen by the next look. Under mu_.
void StatusCache::watch_folders() {
    bool all = watch_->add(root_) && watch_->add(agents_);
    std::error_code ec;
    for (fs::directory_iterator it(agents_, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code kind;
        if (it->is_directory(kind)) all = watch_->add(it->path()) && all;
    }
    // A folder that cannot be watched could change unseen: nothing is kept from now on.
    if (!all || ec) watched_ = false;
}

void StatusCache::take_changes() {
    if (!watch_->pending()) return;
    ++generation_;
    {
        std::lock_guard lock(kept_mu_);
        kept_.reset();
    }
    (void)watch_->changed();
}

std::shared_ptr<const StatusCache::Kept> StatusCache::quick_look(std::int64_t now_ms) const {
    if (watch_->pending()) return nullptr;
    std::shared_ptr<const Kept> kept;
    {
        std::lock_guard lock(kept_mu_);
        kept = kept_;
    }
    // Read after the watch: a change whose events another request has just taken moved it first.
    if (!kept || kept->generation != generation_.load()) return nullptr;
    if (kept->files->until_ms && now_ms >= *kept->files->until_ms) return nullptr;
    return kept;
}

std::shared_ptr<const StatusFiles> StatusCache::get(std::int64_t now_ms, const std::function<StatusFiles()>& compute) {
    if (!watched_) return std::make_shared<const StatusFiles>(compute());
    if (auto kept = quick_look(now_ms)) return kept->files;
    return look(now_ms, compute);
}

std::shared_ptr<const StatusFiles> StatusCache::look(std::int64_t now_ms, const std::function<StatusFiles()>& compute) {
    std::uint64_t generation;
    {
        std::lock_guard lock(mu_);
        take_changes();
        // Another request may have kept a value while this one waited for the lock.
        if (auto kept = quick_look(now_ms)) return kept->files;
        watch_folders();
        generation = generation_;
    }
    if (!watched_) return std::make_shared<const StatusFiles>(compute());
    auto fresh = std::make_shared<const Kept>(Kept{std::make_shared<const StatusFiles>(compute()), generation});
    {
        std::lock_guard lock(mu_);
        // A change seen here is seen by no other look: what any of them kept is stale too.
        take_changes();
        if (watched_ && generation == generation_) {
            std::lock_guard kept(kept_mu_);
            kept_ = fresh;
        }
    }
    return fresh->files;
}

std::shared_ptr<const std::string> StatusCache::rendered(const std::shared_ptr<const StatusFiles>& files,
                                                         std::string_view key) const {
    const auto last = rendered_.load(std::memory_order_acquire);
    if (!last || last->files != files || last->key != key) return nullptr;
    return last->body;
}

void StatusCache::keep_rendered(std::shared_ptr<const StatusFiles> files, std::string key,
                                std::shared_ptr<const std::string> body) {
    rendered_.store(std::make_shared<const Rendered>(Rendered{std::move(files), std::move(key), std::move(body)}),
                    std::memory_order_release);
}

} // namespace dudove::api

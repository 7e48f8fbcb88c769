#include "api/status_cache.hpp"

#include <system_error>

namespace dudove::api {

namespace fs = std::filesystem;

StatusCache::StatusCache(fs::path root, fs::path agents)
    : root_(std::move(root)), agents_(std::move(agents)), watch_(common::watch::Folders::open()) {}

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
    if (!all || ec) watch_.reset();
}

StatusFiles StatusCache::get(std::int64_t now_ms, const std::function<StatusFiles()>& compute) {
    std::shared_ptr<const StatusFiles> kept;
    std::uint64_t generation = 0;
    bool watched;
    {
        std::lock_guard lock(mu_);
        if (watch_ && watch_->changed()) {
            kept_.reset();
            ++generation_;
        }
        if (watch_ && kept_ && (!kept_->until_ms || now_ms < *kept_->until_ms)) {
            kept = kept_;
        } else if (watch_) {
            kept_.reset();
            watch_folders();
        }
        watched = watch_.has_value();
        generation = generation_;
    }
    if (kept) return *kept; // copied outside the lock
    if (!watched) return compute();
    auto fresh = std::make_shared<const StatusFiles>(compute());
    {
        std::lock_guard lock(mu_);
        if (watch_ && watch_->changed()) {
            // A change seen here is seen by no other look: what any of them kept is stale too.
            kept_.reset();
            ++generation_;
        } else if (watch_ && generation == generation_) {
            kept_ = fresh;
        }
    }
    return *fresh;
}

} // namespace dudove::api

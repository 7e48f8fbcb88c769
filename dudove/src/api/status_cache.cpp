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
    std::uint64_t generation;
    {
        std::lock_guard lock(mu_);
        if (!watch_) return compute();
        if (watch_->changed()) {
            kept_.reset();
            ++generation_;
        }
        if (kept_ && (!kept_->until_ms || now_ms < *kept_->until_ms)) return *kept_;
        kept_.reset();
        watch_folders();
        if (!watch_) return compute();
        generation = generation_;
    }
    StatusFiles fresh = compute();
    std::lock_guard lock(mu_);
    if (!watch_) return fresh;
    if (watch_->changed()) {
        // A change seen here is seen by no other look: what any of them kept is stale too.
        kept_.reset();
        ++generation_;
    } else if (generation == generation_) {
        kept_ = fresh;
    }
    return fresh;
}

} // namespace dudove::api

#include "api/status_cache.hpp"

#include <system_error>

namespace dudove::api {

namespace fs = std::filesystem;

namespace {

std::atomic<std::uint64_t> NEXT_ID{1};

} // namespace

struct StatusCache::Local {
    std::uint64_t cache = 0; // the cache's id: 0 holds nothing
    std::uint64_t version = 0;
    std::string key;
    std::optional<std::int64_t> until_ms;
    std::shared_ptr<const std::string> body; // this thread's own copy
};

StatusCache::StatusCache(fs::path root, fs::path agents)
    : root_(std::move(root)), agents_(std::move(agents)), id_(NEXT_ID.fetch_add(1)),
      watch_(common::watch::Folders::open()), watched_(watch_.has_value()) {}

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

void StatusCache::publish_kept(std::shared_ptr<const Kept> kept) {
    std::lock_guard lock(pub_mu_);
    kept_ = std::move(kept);
    version_.fetch_add(1);
}

void StatusCache::take_changes() {
    if (!watch_->pending()) return;
    ++generation_;
    publish_kept(nullptr);
    (void)watch_->changed();
}

std::shared_ptr<const StatusCache::Kept> StatusCache::quick_look(std::int64_t now_ms) const {
    if (watch_->pending()) return nullptr;
    std::shared_ptr<const Kept> kept;
    {
        std::lock_guard lock(pub_mu_);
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
        if (watched_ && generation == generation_) publish_kept(fresh);
    }
    return fresh->files;
}

std::shared_ptr<const std::string> StatusCache::published_body(const std::shared_ptr<const StatusFiles>& files,
                                                               std::string_view key, Local& local) const {
    std::lock_guard lock(pub_mu_);
    if (!kept_ || kept_->files != files || !rendered_ || rendered_->files != files || rendered_->key != key)
        return nullptr;
    local = Local{id_, version_.load(), std::string(key), files->until_ms,
                  std::make_shared<const std::string>(*rendered_->body)};
    return rendered_->body;
}

std::shared_ptr<const std::string> StatusCache::body(std::int64_t now_ms, std::string_view key,
                                                     const std::function<StatusFiles()>& compute,
                                                     const std::function<std::string(const StatusFiles&)>& render) {
    thread_local Local local;
    // The version is read after the watch, as the kept value is in quick_look.
    if (watched_ && !watch_->pending() && local.cache == id_ && local.version == version_.load() &&
        local.key == key && !(local.until_ms && now_ms >= *local.until_ms))
        return local.body;
    const auto files = get(now_ms, compute);
    if (auto kept = published_body(files, key, local)) return kept;
    auto fresh = std::make_shared<const std::string>(render(*files));
    std::lock_guard lock(pub_mu_);
    // Only the kept value's body is published: any other is already stale or never kept.
    if (kept_ && kept_->files == files) {
        rendered_ = std::make_shared<const Rendered>(Rendered{files, std::string(key), fresh});
        version_.fetch_add(1);
    }
    return fresh;
}

} // namespace dudove::api

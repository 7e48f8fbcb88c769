#pragma once
// What GET /status shows of the home's files: the agent count, the skills-sync state and the
// Chief's counts. The status is asked often and these rarely move, so they are computed again
// only once something changed in the folders they come from (the home, its agents folder and
// each agent's own), or when a request of the Chief's queue reaches a deadline. Without an
// inotify instance every look computes them, as a stat of each file would otherwise.
#include <cstdint>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/watch.hpp"

namespace dudove::api {

struct StatusFiles {
    std::size_t agents = 0;
    // Keys in byte order, as every object the API builds freely.
    common::json::Ordered skills_sync;
    common::json::Ordered chief;
    std::optional<std::int64_t> until_ms; // good until this moment at the latest
};

class StatusCache {
public:
    // The home's root and its agents folder.
    StatusCache(std::filesystem::path root, std::filesystem::path agents);

    // The values as they stand at `now_ms`; `compute` runs, outside the lock, whenever they may
    // have moved. A value computed while something changed is handed out but not kept.
    std::shared_ptr<const StatusFiles> get(std::int64_t now_ms, const std::function<StatusFiles()>& compute);

    // The status body for these values and the request's other inputs (`key`): the one last
    // rendered when neither moved, else `render` of the values `get` gives.
    std::shared_ptr<const std::string> body(std::int64_t now_ms, std::string_view key,
                                            const std::function<StatusFiles()>& compute,
                                            const std::function<std::string(const StatusFiles&)>& render);

private:
    struct Kept {
        std::shared_ptr<const StatusFiles> files;
        std::uint64_t generation;
    };
    struct Rendered {
        std::shared_ptr<const StatusFiles> files; // held, so that its address names no other value
        std::string key;
        std::shared_ptr<const std::string> body;
    };
    // What each request thread holds of the published body: its own copy, taken once per
    // `version_`, so that a request that finds nothing moved takes no lock and shares no count.
    struct Local;

    // The kept value when nothing waits in the watch and nothing moved since it was kept.
    std::shared_ptr<const Kept> quick_look(std::int64_t now_ms) const;
    std::shared_ptr<const StatusFiles> look(std::int64_t now_ms, const std::function<StatusFiles()>& compute);
    // Drops the kept value once the watch has events, before reading them: a request that then
    // finds the watch empty sees the version moved. Under mu_.
    void take_changes();
    void watch_folders();
    // Replaces what is published, under `pub_mu_`; every change moves the version.
    void publish_kept(std::shared_ptr<const Kept> kept);
    // The body published for `files` and `key`, kept for this thread too; null when another one is.
    std::shared_ptr<const std::string> published_body(const std::shared_ptr<const StatusFiles>& files,
                                                      std::string_view key, Local& local) const;

    const std::filesystem::path root_, agents_;
    const std::uint64_t id_; // names this cache in each thread's copy
    // `mu_` serialises the reads of the watch and the recomputations.
    std::mutex mu_;
    // Never closed while the cache lives: requests ask it for pending events without mu_.
    std::optional<common::watch::Folders> watch_;
    std::atomic<bool> watched_; // false once a folder could not be watched: nothing is kept
    std::atomic<std::uint64_t> generation_{0}; // moves whenever the folders changed
    // Held only to change what is published or to copy it, once per version and thread.
    mutable std::mutex pub_mu_;
    std::shared_ptr<const Kept> kept_;
    std::shared_ptr<const Rendered> rendered_;
    std::atomic<std::uint64_t> version_{1};
};

} // namespace dudove::api

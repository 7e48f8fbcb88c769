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

    // The status body last rendered from these very `files` with the same other inputs (`key`),
    // or null: a request that finds nothing moved sends the same bytes without rendering them.
    std::shared_ptr<const std::string> rendered(const std::shared_ptr<const StatusFiles>& files,
                                                std::string_view key) const;
    void keep_rendered(std::shared_ptr<const StatusFiles> files, std::string key,
                       std::shared_ptr<const std::string> body);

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

    // The kept value when nothing waits in the watch and nothing moved since it was kept.
    std::shared_ptr<const Kept> quick_look(std::int64_t now_ms) const;
    std::shared_ptr<const StatusFiles> look(std::int64_t now_ms, const std::function<StatusFiles()>& compute);
    // Drops the kept value once the watch has events, before reading them: a request that then
    // finds the watch empty sees the generation moved. Under mu_.
    void take_changes();
    void watch_folders();

    const std::filesystem::path root_, agents_;
    // Requests that find nothing changed take no lock but `kept_mu_`, held for a pointer copy.
    // `mu_` serialises the reads of the watch and the recomputations.
    std::mutex mu_;
    // Never closed while the cache lives: requests ask it for pending events without mu_.
    std::optional<common::watch::Folders> watch_;
    std::atomic<bool> watched_; // false once a folder could not be watched: nothing is kept
    std::atomic<std::uint64_t> generation_{0}; // moves whenever the folders changed
    mutable std::mutex kept_mu_;
    std::shared_ptr<const Kept> kept_;
    std::atomic<std::shared_ptr<const Rendered>> rendered_;
};

} // namespace dudove::api

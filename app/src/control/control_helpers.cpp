/*
 * Draws random hex text, sets file modes, moves files aside under a free name and writes private
 * token files, reporting failures as io errors that carry the system's reason. The rest is the
 * hand-off of one machine read: a Done guard accompanies the read and, when destroyed, takes its
 * entry out of the shared map and then fills the Pending slot that readers block on until their
 * deadline. The slot and the map have separate mutexes, and Done holds the map's only while
 * erasing.
 */
#include "control/control_helpers.hpp"

#include "common/crypto.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/fd.hpp"
#include "common/file.hpp"
#include "common/text.hpp"
#include "common/thread.hpp"

namespace app::control {

namespace {

std::string path_text(const fs::path& p) { return common::text::utf8_lossy(p.native()); }

// lstat does not follow links, so a dangling symlink still counts as a taken name and
// move_aside_at goes on to the next one.
bool exists_nofollow(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

} // namespace

std::expected<std::string, common::Error> random_hex(std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    // Zero bytes skips the generator and gives an empty string.
    if (n > 0 && !common::crypto::random_bytes(bytes))
        return std::unexpected(common::Error::io(fmt::format("aléa du système illisible : {}", common::errno_text(EIO))));
    return common::crypto::hex(bytes);
}

std::expected<void, common::Error> chmod(const fs::path& path, mode_t mode) {
    if (::chmod(path.c_str(), mode) != 0)
        return std::unexpected(common::Error::io(fmt::format("{} : droits non posés ({})", path_text(path), common::errno_text(errno))));
    return {};
}

std::expected<fs::path, common::Error> move_aside(const fs::path& path, std::string_view base) {
    return move_aside_at(path, base, common::SystemClock::instance().now_ms());
}

std::expected<fs::path, common::Error> move_aside_at(const fs::path& path, std::string_view base, std::int64_t ms) {
    const fs::path dir = path.parent_path();
    fs::path candidate = dir / fmt::format("{}-{}", base, ms);
    // With base "old" and ms 1700 the names tried are "old-1700", "old-1700-1" and so on to
    // "old-1700-999"; if that one exists too, n reaches 1000 and the move is given up with the
    // file left in place.
    for (int n = 1; exists_nofollow(candidate); ++n) {
        if (n > 999) return std::unexpected(common::Error::io(fmt::format("{} non rangé : aucun nom libre", path_text(path))));
        candidate = dir / fmt::format("{}-{}-{}", base, ms, n);
    }
    if (::rename(path.c_str(), candidate.c_str()) != 0)
        return std::unexpected(common::Error::io(fmt::format("{} non rangé : {}", path_text(path), common::errno_text(errno))));
    return candidate;
}

std::expected<void, common::Error> write_token(const fs::path& path, std::string_view text) {
    if (auto written = common::file::write_atomic(path, text, {.mode = 0600}); !written)
        return std::unexpected(common::Error::io(fmt::format("{} non écrit : {}", path_text(path), common::errno_text(written.error().err))));
    return {};
}

std::optional<nlohmann::json> Pending::wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    for (;;) {
        // The value is looked at before the clock, so a filled slot answers even when the deadline
        // has passed. Looping covers spurious wake-ups, which would otherwise end the wait early.
        if (value_) return *value_;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return std::nullopt;
        cv_.wait_for(lock, deadline - now);
    }
}

void Pending::fill(nlohmann::json value) {
    {
        std::lock_guard lock(mu_);
        if (!value_) value_ = std::move(value);
    }
    cv_.notify_all();
}

Done::~Done() {
    {
        std::lock_guard lock(reading_->mu);
        // A later read may have put its own slot under the same id, so the entry goes only if it
        // still holds this one. Erasing before the fill means a reader woken by it no longer finds
        // the finished read in the map.
        if (auto it = reading_->map.find(id_); it != reading_->map.end() && it->second == slot_) reading_->map.erase(it);
    }
    slot_->fill(result_ ? std::move(*result_) : unread(id_, label_, "lecture interrompue (erreur interne)"));
}

nlohmann::json unread(std::string_view id, std::string_view label, std::string_view error) {
    return nlohmann::json{{"accounts", nlohmann::json::array()},
                          {"agents", nlohmann::json::array()},
                          {"error", error},
                          {"id", id},
                          {"label", label},
                          {"reachable", false},
                          {"update_available", false},
                          {"version", nullptr}};
}

} // namespace app::control

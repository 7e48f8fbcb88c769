#include "browser/shots.hpp"

#include <system_error>

#include <fmt/format.h>

#include <vector>

#include "common/log.hpp"
#include "base/home.hpp"

namespace dudove::browser {

bool valid_approval_id(std::string_view id) {
    // Hyphenated lower-case UUID: it becomes a file name.
    if (id.size() != 36) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        char c = id[i];
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::expected<void, std::string> Shots::attach(std::string_view approval_id, std::string_view png) {
    if (!valid_approval_id(approval_id)) return std::unexpected("identifiant de validation invalide");
    std::error_code ec;
    fs::create_directories(dir_, ec);
    fs::path path = dir_ / ("approval-" + std::string(approval_id) + ".png");
    if (auto written = home::write_private(path, png); !written) return written;
    std::lock_guard lock(mu_);
    recorded_.insert_or_assign(std::string(approval_id), path);
    return {};
}

void Shots::note_without_shot(std::string_view approval_id) {
    std::lock_guard lock(mu_);
    recorded_.insert_or_assign(std::string(approval_id), std::nullopt);
}

std::optional<fs::path> Shots::shot_for(std::string_view approval_id) const {
    std::optional<fs::path> path;
    {
        std::lock_guard lock(mu_);
        auto it = recorded_.find(approval_id);
        if (it == recorded_.end()) return std::nullopt;
        path = it->second;
    }
    std::error_code ec;
    if (!path || !fs::is_regular_file(fs::symlink_status(*path, ec))) return std::nullopt;
    return path;
}

std::size_t Shots::sweep(const std::set<std::string>& live, const fs::path& trash, std::int64_t now_ms) {
    std::vector<std::pair<std::string, fs::path>> stale;
    {
        std::lock_guard lock(mu_);
        for (auto it = recorded_.begin(); it != recorded_.end();) {
            if (live.contains(it->first)) {
                ++it;
                continue;
            }
            if (it->second) stale.emplace_back(it->first, *it->second);
            it = recorded_.erase(it);
        }
    }
    std::size_t moved = 0;
    std::error_code ec;
    fs::create_directories(trash, ec);
    for (const auto& [id, path] : stale) {
        fs::path target = trash / fmt::format("approval-{}-{}.png", id, now_ms);
        std::error_code failed;
        fs::rename(path, target, failed);
        if (!failed) {
            ++moved;
            continue;
        }
        std::error_code probe;
        if (fs::exists(fs::symlink_status(path, probe)))
            common::log::warn("navigateur : capture non mise à la corbeille", {{"id", id}, {"error", failed.message()}});
    }
    return moved;
}

} // namespace dudove::browser

#include "browser/shots.hpp"

#include <system_error>

#include "home.hpp"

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

} // namespace dudove::browser

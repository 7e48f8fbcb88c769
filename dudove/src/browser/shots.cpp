#include "browser/shots.hpp"

#include <sys/stat.h>

#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/home.hpp"
#include "browser/files.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"

namespace dudove::browser {

namespace log = common::log;

bool valid_approval_id(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    for (char c : id) {
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex && c != '-') return false;
    }
    return true;
}

void Shots::set_clock(const common::Clock& clock) {
    std::lock_guard lock(mu_);
    clock_ = &clock;
}

std::int64_t Shots::now_ms() const {
    std::lock_guard lock(mu_);
    return clock_->now_ms();
}

std::expected<fs::path, std::string> Shots::store(const fs::path& browser_dir, std::string_view bytes) {
    if (auto root = ensure_dir(browser_dir, true); !root) return std::unexpected(root.error().text);
    const fs::path dir = browser_dir / "shots";
    if (auto made = ensure_dir(dir, false); !made) return std::unexpected(made.error().text);
    const std::string id = common::uuid::v4();
    const fs::path path = dir / (id + ".png");
    if (auto written = home::write_private_via(path, dir / (id + ".tmp"), bytes); !written)
        return std::unexpected(written.error());
    log::info("navigateur: capture de validation enregistrée", {{"bytes", bytes.size()}});
    return path;
}

void Shots::attach(const fs::path& browser_dir, std::string_view approval_id, std::string_view site,
                   const fs::path& image) {
    if (!valid_approval_id(approval_id) || image.parent_path() != browser_dir / "shots") {
        log::warn("navigateur: capture non liée (identifiant ou chemin inattendu)", {{"id", approval_id}});
        return;
    }
    const fs::path tied = image.parent_path() / (std::string(approval_id) + ".png");
    std::error_code ec;
    fs::rename(image, tied, ec);
    if (ec) {
        log::warn("navigateur: capture non liée à la validation", {{"id", approval_id}, {"error", ec.message()}});
        return;
    }
    log::info("navigateur: capture liée à la validation", {{"id", approval_id}, {"site", site}});
    std::lock_guard lock(mu_);
    entries_.insert_or_assign(std::string(approval_id), Entry{tied, std::string(site), clock_->now_ms(), std::nullopt});
}

void Shots::note_without_shot(std::string_view approval_id, std::string_view site) {
    std::lock_guard lock(mu_);
    entries_.insert_or_assign(std::string(approval_id), Entry{{}, std::string(site), clock_->now_ms(), std::nullopt});
}

std::optional<std::string> Shots::site_of(std::string_view approval_id) const {
    std::lock_guard lock(mu_);
    auto it = entries_.find(approval_id);
    if (it == entries_.end()) return std::nullopt;
    return it->second.site;
}

std::optional<fs::path> Shots::shot_for(std::string_view approval_id) const {
    fs::path path;
    {
        std::lock_guard lock(mu_);
        auto it = entries_.find(approval_id);
        if (it == entries_.end()) return std::nullopt;
        path = it->second.path;
    }
    std::error_code ec;
    if (path.empty() || !fs::is_regular_file(fs::symlink_status(path, ec))) return std::nullopt;
    return path;
}

std::size_t Shots::sweep(const fs::path& browser_dir, const fs::path& trash_root, std::int64_t now_ms,
                         const std::set<std::string>& pending) {
    std::vector<fs::path> gone;
    bool scan = false;
    {
        std::lock_guard lock(mu_);
        for (auto it = entries_.begin(); it != entries_.end();) {
            Entry& e = it->second;
            if (!e.resolved_ms && !pending.contains(it->first)) e.resolved_ms = now_ms;
            const bool old = now_ms - e.made_ms > keep_tied_ms;
            const bool done = e.resolved_ms && now_ms - *e.resolved_ms > keep_resolved_ms;
            if (old || done) {
                if (!e.path.empty()) gone.push_back(e.path);
                it = entries_.erase(it);
            } else {
                ++it;
            }
        }
        if (now_ms - last_scan_ms_ >= scan_every_ms) {
            scan = true;
            last_scan_ms_ = now_ms;
        }
    }
    const fs::path trash = trash_root / "browser-shots";
    std::size_t moved = 0;
    auto move = [&](const fs::path& file) {
        if (approval::to_trash(file, trash, now_ms)) ++moved;
    };
    for (const auto& file : gone) move(file);
    if (scan) {
        std::set<fs::path> referenced;
        {
            std::lock_guard lock(mu_);
            for (const auto& [id, e] : entries_)
                if (!e.path.empty()) referenced.insert(e.path);
        }
        std::error_code ec;
        fs::directory_iterator it(browser_dir / "shots", ec);
        std::vector<fs::path> stale;
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const fs::path file = it->path();
            if (referenced.contains(file)) continue;
            struct stat st {};
            if (::lstat(file.c_str(), &st) != 0) continue;
            const std::int64_t mtime_ms =
                static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
            if (mtime_ms > now_ms) continue;
            if (now_ms - mtime_ms > keep_untied_ms) stale.push_back(file);
        }
        for (const auto& file : stale) move(file);
    }
    if (moved > 0) log::info("navigateur: captures de validation balayées", {{"moved", moved}});
    return moved;
}

namespace approval {

bool to_trash(const fs::path& file, const fs::path& trash_dir, std::int64_t now_ms) {
    if (!file.has_filename()) return false;
    const std::string name = common::text::utf8_lossy(file.filename().native());
    std::error_code ec;
    fs::path target = trash_dir / file.filename();
    if (fs::exists(fs::symlink_status(target, ec))) target = trash_dir / fmt::format("{}-{}", now_ms, name);
    fs::create_directories(trash_dir, ec);
    if (!ec) fs::rename(file, target, ec);
    if (ec == std::errc::no_such_file_or_directory) return false;
    if (ec) {
        log::warn("navigateur: capture de validation non rangée", {{"error", ec.message()}});
        return false;
    }
    log::info("navigateur: capture de validation rangée dans la corbeille");
    return true;
}

} // namespace approval

} // namespace dudove::browser

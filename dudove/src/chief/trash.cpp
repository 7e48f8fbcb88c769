/*
 * Opens the workspace folder for callers and trims the trash to its newest entries. `open_ws`
 * turns any failure to open into one conflict and leaves the precise errno to the log, while
 * `purge_trash` gathers the dated entries first, then sorts and deletes, so nothing is removed
 * while the folder is being listed.
 */
#include "chief/trash.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

#include "base/media.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace dudove::chief::jobs {

namespace fs = std::filesystem;

std::expected<common::UniqueFd, common::Error> open_ws(const fs::path& workspace) {
    auto dir = base::media::open_at(std::nullopt, workspace.native(), O_RDONLY | O_DIRECTORY);
    if (!dir) {
        common::log::warn("chief: dossier de l'atelier refusé",
                          {{"path", workspace.native()}, {"error", common::errno_text(dir.error())}});
        return std::unexpected(common::Error::conflict("dossier de l'atelier invalide"));
    }
    return std::move(*dir);
}

void purge_trash(const fs::path& trash) {
    struct Entry {
        std::int64_t sec;
        std::int64_t nsec;
        fs::path path;
    };
    std::vector<Entry> entries;
    std::error_code ec;
    fs::directory_iterator it(trash, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        const fs::path& path = it->path();
        // The lossy text serves the prefix test only; the deletion uses the path's own bytes, so a
        // name that is not valid UTF-8 still works.
        if (!common::text::utf8_lossy(path.filename().native()).starts_with("chief-")) continue;
        // The entry itself: a link is dated and deleted as a link, never followed.
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue;
        entries.push_back({st.st_mtim.tv_sec, st.st_mtim.tv_nsec, path});
    }
    if (entries.size() <= TRASH_KEPT) return;
    std::ranges::sort(entries, [](const Entry& a, const Entry& b) {
        return std::tie(a.sec, a.nsec, a.path.native()) < std::tie(b.sec, b.nsec, b.path.native());
    });
    // The oldest come first, so cutting the tail spares the newest: of 13 entries, 13 - 10 = 3
    // remain in the list and are deleted.
    entries.resize(entries.size() - TRASH_KEPT);
    for (const Entry& entry : entries) {
        std::error_code removed;
        fs::remove_all(entry.path, removed);
        if (removed)
            common::log::warn("chief: corbeille non purgée",
                              {{"path", entry.path.native()}, {"error", removed.message()}});
    }
}

} // namespace dudove::chief::jobs

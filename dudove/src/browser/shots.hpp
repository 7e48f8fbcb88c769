#pragma once
// The page images that go with browser approvals and with autonomous committing actions, kept in
// the browser folder's "shots" directory: stored under a random name, tied to the approval that
// shows it, and moved to the trash once nobody needs it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/clock.hpp"

namespace dudove::browser {

namespace fs = std::filesystem;

class Shots {
public:
    static constexpr std::int64_t keep_tied_ms = 86'399'999;     // strictly older than this goes
    static constexpr std::int64_t keep_resolved_ms = 3'599'999;  // after the approval stopped waiting
    static constexpr std::int64_t scan_every_ms = 3'600'000;
    static constexpr std::int64_t keep_untied_ms = 86'399'999;

    explicit Shots(const common::Clock& clock = common::SystemClock::instance()) : clock_(&clock) {}
    void set_clock(const common::Clock& clock);

    // Writes the image under a fresh "{uuid}.png" in `browser_dir`/shots; its path.
    std::expected<fs::path, std::string> store(const fs::path& browser_dir, std::string_view bytes);
    // Ties a stored image to an approval: renamed "{approval id}.png". A failure leaves it untied.
    void attach(const fs::path& browser_dir, std::string_view approval_id, std::string_view site,
                const fs::path& image);
    void note_without_shot(std::string_view approval_id, std::string_view site);
    std::optional<std::string> site_of(std::string_view approval_id) const;
    // The image's path while it names a regular file.
    std::optional<fs::path> shot_for(std::string_view approval_id) const;
    // Resolves the entries no longer pending, drops the old ones, and at most once an hour scans the
    // folder for untied images over a day old; how many files went to `trash_root`/browser-shots.
    std::size_t sweep(const fs::path& browser_dir, const fs::path& trash_root, std::int64_t now_ms,
                      const std::set<std::string>& pending);

private:
    struct Entry {
        fs::path path; // empty: the approval has no image
        std::string site;
        std::int64_t made_ms = 0;
        std::optional<std::int64_t> resolved_ms;
    };
    std::int64_t now_ms() const;

    mutable std::mutex mu_;
    const common::Clock* clock_;
    std::map<std::string, Entry, std::less<>> entries_;
    std::int64_t last_scan_ms_ = 0;
};

// 1 to 64 characters, each "-" or an ASCII hexadecimal digit.
bool valid_approval_id(std::string_view id);

namespace approval {
// Moves `file` into `trash_dir` under its own name, or "{now}-{name}" when that one is taken.
// A file already gone is no failure. Whether it moved.
bool to_trash(const fs::path& file, const fs::path& trash_dir, std::int64_t now_ms);
} // namespace approval

} // namespace dudove::browser

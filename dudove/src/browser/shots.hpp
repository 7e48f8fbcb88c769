#pragma once
// Screenshots that go with browser actions waiting for the owner's approval, one per approval,
// kept in the browser folder's "shots" directory.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace dudove::browser {

namespace fs = std::filesystem;

class Shots {
public:
    explicit Shots(fs::path dir) : dir_(std::move(dir)) {}

    // Keeps the screenshot of an approval; an id that is not a UUID is refused.
    std::expected<void, std::string> attach(std::string_view approval_id, std::string_view png);
    void note_without_shot(std::string_view approval_id);
    // The screenshot's path while it exists as a regular file.
    std::optional<fs::path> shot_for(std::string_view approval_id) const;
    // Moves the screenshots of approvals not in `live` to `trash`; how many moved.
    std::size_t sweep(const std::set<std::string>& live, const fs::path& trash, std::int64_t now_ms);

private:
    fs::path dir_;
    mutable std::mutex mu_;
    std::map<std::string, std::optional<fs::path>, std::less<>> recorded_;
};

bool valid_approval_id(std::string_view id);

} // namespace dudove::browser

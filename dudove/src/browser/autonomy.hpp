#pragma once
// Browsing autonomy: on a granted site left in autonomous mode an agent acts without asking, but
// protected actions still go to the owner, and every autonomous action counts against rolling
// hourly limits and is journaled per agent.
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "browser/backend.hpp"

namespace dudove::browser {

namespace fs = std::filesystem;

// One autonomous action, one compact JSON line of the agent's journal.
struct ActionEntry {
    std::string id;
    std::int64_t ms = 0;
    std::string site;
    std::string tool;  // short name
    std::string label; // already masked
    std::string url;   // at most 160 characters
    bool commit = false;
    bool label_from_agent = false;
    std::optional<std::string> shot; // the screenshot's file stem
    bool operator==(const ActionEntry&) const = default;

    // A fresh id, the given time, the URL cut.
    static ActionEntry make(std::string_view site, std::string_view tool, std::string_view label, std::string_view url,
                            bool commit, bool label_from_agent, std::optional<std::string> shot, std::int64_t now_ms);
    std::string to_line() const;
    static std::optional<ActionEntry> parse(std::string_view line);
};

// Why an action on an autonomous site still needs the owner.
enum class Why : std::uint8_t { Secret = 0, Payment = 1, Account = 2, File = 3, Doubt = 4, Rate = 5 };
std::string_view why_text(Why why);

class ActionLog {
public:
    static constexpr std::size_t max_per_hour = 200;
    static constexpr std::size_t max_commits_per_hour = 40;
    static constexpr std::int64_t window_ms = 3'600'000;
    static constexpr std::size_t trim_above = 2'097'152;
    static constexpr std::size_t max_recent = 200;

    // One more action, committing or not, fits the limits at `now_ms`. Records nothing.
    bool has_room(std::string_view agent, bool commit, std::int64_t now_ms);
    // Checks the limits again at the entry's time, appends the line and counts it.
    std::expected<void, std::string> record(const fs::path& browser_dir, std::string_view agent,
                                            const ActionEntry& entry);
    // Newest first, at most min(limit, 200).
    std::vector<ActionEntry> recent(const fs::path& browser_dir, std::string_view agent, std::size_t limit);

private:
    struct Window {
        std::deque<std::int64_t> all, commits;
    };
    bool fits(std::string_view agent, bool commit, std::int64_t now_ms); // mu_ held

    std::mutex mu_;
    std::map<std::string, Window, std::less<>> windows_;
};

namespace autonomy {

// What the gate read of the page, for the protected-action rules.
struct AutonomyCheck {
    std::optional<std::string> selector;
    std::optional<std::string> key;
    std::string tool;
    std::string url;
    std::string label;
    std::string page_label;
    TargetFacts target;
    std::uint8_t files = 2; // 2 no upload, 1 every staged file an image or a video, 0 otherwise
    bool found = false;
};

// The first protected rule the action falls under (`autonomy::protected`, a reserved word in C++).
std::optional<Why> protected_reason(const AutonomyCheck& check);
std::optional<Why> url_guard(std::string_view url);
// " word word " of the lower-cased text; two spaces when it has none.
std::string words(std::string_view text);
bool has_word(std::string_view padded, std::span<const std::string_view> list);
bool secret_selector(std::string_view selector);
// 1 to 64 ASCII letters, digits, "-" or "_".
bool valid_agent_id(std::string_view agent);
// Cuts the journal to the lines after the first newline at or past its middle byte (mu held).
void trim(const fs::path& actions_dir, std::string_view agent);

} // namespace autonomy

} // namespace dudove::browser

#pragma once
// Texts shown to the owner, on Telegram cards and in the app alike.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/civil_time.hpp"
#include "common/json.hpp"
#include "telegram/updates.hpp"

namespace dudove::telegram::texts {

using common::json::Json;

// The text escaped for Telegram HTML, stopped before the character whose escaped form would pass
// `cap` UTF-16 units; and whether it was cut. Nothing is appended to a cut text.
std::pair<std::string, bool> escape_capped(std::string_view text, std::size_t cap);

struct ApprovalCard {
    std::string html;
    bool truncated = false; // the tool name, the summary or the detail was cut
    bool invisible = false; // a hidden character was shown as its marker
};
// The approval card; the summary and detail come already masked, `masked` says whether masking
// changed them. Never over 4000 UTF-16 units before the caller's last line.
ApprovalCard approval_html(std::string_view agent_name, std::string_view tool, std::string_view summary,
                           std::string_view detail, bool masked);

// Whether the network permission's input names a host a rule could hold; the texts do not judge
// hosts themselves.
using HostFinder = std::function<bool(std::string_view tool, const Json& input)>;
// The reply markup: Allow / Deny, and "always" when offered and recordable. None when the id
// cannot travel in a button's 64 bytes of data.
std::optional<Json> approval_keyboard(std::string_view approval_id, std::string_view tool, std::string_view input,
                                      bool offer_always, const HostFinder& network_host);

// How an approval ended, for the line its card gets.
namespace outcome {
struct User {
    rules::Decision decision = rules::Decision::Allow;
    std::string name; // "@username" or the user id
};
struct App {
    bool allowed = false;
};
struct Lead {
    bool allowed = false;
};
struct Expired {};
struct Withdrawn {};
} // namespace outcome
using CardOutcome = std::variant<outcome::User, outcome::App, outcome::Lead, outcome::Expired, outcome::Withdrawn>;

// The one line put under a decided card (plain text: the caller escapes it).
std::string decision_line(const CardOutcome& outcome);

// The owner's one-line notices of an agent's own doings (a shared skill written, a task planned).
std::string skill_info(std::string_view author, std::string_view skill, bool created, std::string_view sha);
std::string task_info(std::string_view author, std::string_view title, std::string_view cadence);
// A general browser cut that left copies behind; the reason is given masked.
std::string browser_off_incomplete(std::string_view reason);

// The replies of /status, /tasks and /memory, in Markdown.
std::string status_md(std::string_view name, std::string_view model, const std::optional<std::string>& effort,
                      std::string_view state, const std::optional<std::string>& session, std::size_t held,
                      std::size_t pending);
// One task as /tasks lists it; the cadence already labelled, the delivery already in words.
struct TaskLine {
    std::string title;
    std::string cadence;
    std::optional<std::int64_t> next_ms;
    std::string delivery; // "privé", "groupe" or "aucune"
    bool paused = false;
};
std::string tasks_md(const std::vector<TaskLine>& tasks, const clock::Tz& tz);
// The agent's notes and profile with their gauges, masked; the notes store's error when either
// file cannot be read.
std::expected<std::string, std::string> memory_md(const std::filesystem::path& agent_dir);

// "▰▰▰▱▱▱▱▱▱▱ 30 % — 660/2 200"
std::string gauge(std::uint64_t used, std::uint64_t limit);
// Digits in groups of three, a space between groups.
std::string thousands(std::uint64_t n);
// Inline code that no backquote or line feed can break out of.
std::string code(std::string_view text);
// Outside text with the marks that Markdown would read turned into spaces.
std::string plain(std::string_view text);

} // namespace dudove::telegram::texts

#pragma once
// Notifications: a title, a body, a kind and a source, shown at once as the front-end event
// "kestrune-notification" and as a desktop notification. The session tool servers append them to
// ~/.kestrune/notifications.jsonl, which the app follows; the front end and app modules dispatch
// them directly.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/jsonl_watcher.hpp"
#include "common/clock.hpp"
#include "shell/bridge.hpp"
#include "shell/shell.hpp"
#include "shell/states.hpp"

namespace app::shell::notifications {

enum class NotifKind { Info, Success, Warn, Error };

std::string_view json_name(NotifKind kind); // "info"…
std::string_view log_name(NotifKind kind);  // "Info"…
std::optional<NotifKind> kind_named(std::string_view name);

struct Notification {
    std::string title;
    std::string body;
    NotifKind kind = NotifKind::Info;
    std::string source;
    std::uint64_t ts_ms = 0;

    bool operator==(const Notification&) const = default;
};

Value to_json(const Notification& n);
// One line of the file: `title` required; the rest defaulted; other keys ignored.
std::expected<Notification, std::string> parse(std::string_view line);

inline constexpr std::string_view EVENT = "kestrune-notification";

// The one live watcher of the file.
class NotificationsWatcher {
public:
    // Stops the watcher held before, if any.
    void replace(std::optional<jsonl_watcher::JsonlWatcher> watcher);

private:
    std::mutex mu_;
    std::optional<jsonl_watcher::JsonlWatcher> watcher_;
};

// ~/.kestrune/notifications.jsonl, /tmp standing in for a missing home; creates nothing.
std::filesystem::path notifications_path();

// Emits the event to every window, then shows the desktop notification; failures are logged.
void dispatch(Shell& shell, const Notification& n);

void ensure_permission();
// Follows the file from its present end: lines already there were shown by an earlier launch.
void start_watcher(Shell& shell, const States& states, const common::Clock& clock = common::SystemClock::instance(),
                   std::chrono::milliseconds period = jsonl_watcher::JsonlWatcher::PERIOD);

// The last `limit` (20 when absent, at most 200) readable lines of the file, oldest first.
std::vector<Notification> recent(std::optional<std::uint64_t> limit);

// The check of the `kind` argument: one of the four names.
std::optional<std::string> is_kind(const nlohmann::ordered_json& value);

Result notify_user(Ctx& ctx, const Args& args);
Result list_recent_notifications(Ctx& ctx, const Args& args);

} // namespace app::shell::notifications

#pragma once
// Task notifications: "user" lines that Claude Code writes into a conversation and the owner never
// typed. Transcript readers leave them out of the owner's turns; the live tracker only logs them.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace app::task_notification {

enum class Source { Transcript, Live };

struct TaskNotification {
    std::string task_id, status, summary, subkind, text;
};

bool is_task_notification(const nlohmann::json& line, Source source, std::string_view site);
// Versions before 2.1.157 may mark a notification only by its text.
bool text_fallback_allowed(const nlohmann::json& line);
TaskNotification parse_fields(std::string_view text);

} // namespace app::task_notification

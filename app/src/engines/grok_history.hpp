#pragma once
// The Grok program's own record of its sessions, read only: ~/.grok/sessions/<project folder with
// every "/" as "%2F">/<session id>/ holds "chat_history.jsonl" and "events.jsonl".
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "engines/events.hpp"

namespace app::engines::grok {

// None without a home folder; neither checks that the folder exists.
std::optional<std::filesystem::path> grok_sessions_root(const std::filesystem::path& project);
std::optional<std::filesystem::path> grok_session_dir(const std::filesystem::path& project, std::string_view session_id);

// A string, or the "text" strings of an array's parts joined by line feeds; else empty.
std::string grok_content_text(const nlohmann::json* content);
// The user's own words of a user line: inside <user_query>, none for a context line.
std::optional<std::string> grok_user_message(std::string_view text);
// (role, text) of the last user or assistant message of a history file.
std::optional<std::pair<std::string, std::string>> grok_last_message(const std::filesystem::path& history);

// A session id becomes a folder name: 1 to 128 of [A-Za-z0-9-].
bool valid_session_id(std::string_view id);
// The rows of one session, in file order; the error "lecture de l'historique grok : …".
std::expected<std::vector<EngineHistoryRecord>, common::Error> grok_load_history(const std::filesystem::path& project,
                                                                              std::string_view session_id);

} // namespace app::engines::grok

#pragma once
// The session reading tools: every project's saved sessions, and one session's dashboard,
// transcript tail and notes. They read the app's files afresh on every call and change nothing.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/tool.hpp"

namespace app::mcp {

Result<Json> list_sessions(const Json& args);
Result<Json> read_session_dashboard(const Json& args);
Result<Json> tool_read_transcript(const Json& args);
Result<Json> read_session_notes(const Json& args);

// 1 to 128 of [A-Za-z0-9_-]: a session id becomes a file name, so nothing else reaches a path.
bool valid_session_id(std::string_view id);

struct SessionHome {
    std::string project_id;
    std::filesystem::path project_dir;
};
// The first project (in listing order) whose sessions.json holds the session.
std::optional<SessionHome> find_session_in_disk(std::string_view session_id);
// The saved tab of a session, as its project's sessions.json holds it; none when it is not found.
std::optional<Json> saved_session(std::string_view session_id);

} // namespace app::mcp

#pragma once
// What the front end keeps per project: the project list over AppState, each project's task list
// (stored and returned byte for byte, written with a compare-and-swap on its hash) and its two
// dashboard files. Project ids are checked before any folder is made.
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "shell/bridge.hpp"

namespace app::workspace::projects {

inline constexpr std::string_view EMPTY_TASKS = R"({"tasks":[]})";
inline constexpr std::string_view SWITCHED_EVENT = "project_switched";

// "invalid project id: \"a/b\"" for an id that cannot name a project folder, or nothing.
std::optional<std::string> bad_project_id(std::string_view id);
// FNV-1a 64 of the text's bytes, 16 lower-case hexadecimal digits.
std::string version_hash(std::string_view text);

// $HOME/.kestrune/projects/<id>/tasks.json; creates nothing.
std::expected<std::filesystem::path, common::Error> tasks_path(std::string_view id);
std::expected<std::string, common::Error> read_tasks(std::string_view id);
// {"status":"written"} or {"status":"conflict","current":…}; without a hash the write is unconditional.
std::expected<shell::Value, common::Error> write_tasks(std::string_view id, std::string_view body,
                                                     const std::optional<std::string>& expected_hash);
// {"bodies":{id: text}, "unreadable":{id: error}}; bad ids are in neither.
shell::Value read_all_tasks(std::span<const std::string> ids);

shell::Outcome read_project_tasks(shell::Ctx& ctx, const shell::Args& args);
shell::Outcome write_project_tasks(shell::Ctx& ctx, const shell::Args& args);
shell::Outcome read_all_project_tasks(shell::Ctx& ctx, const shell::Args& args);

shell::Outcome dashboard_path(shell::Ctx& ctx, const shell::Args& args);
shell::Outcome dashboard_mtime_ms(shell::Ctx& ctx, const shell::Args& args);
shell::Outcome read_session_dashboard(shell::Ctx& ctx, const shell::Args& args);
shell::Outcome write_session_dashboard(shell::Ctx& ctx, const shell::Args& args);
shell::Outcome dashboard_json_path(shell::Ctx& ctx, const shell::Args& args);
shell::Outcome read_dashboard_json(shell::Ctx& ctx, const shell::Args& args);
shell::Outcome dashboard_json_mtime_ms(shell::Ctx& ctx, const shell::Args& args);

// Each takes the AppState as the argument "state".
shell::Outcome add_project(shell::Ctx& ctx, const shell::Args& args);
shell::Outcome list_projects(shell::Ctx& ctx, const shell::Args& args);
shell::Outcome remove_project(shell::Ctx& ctx, const shell::Args& args);
shell::Outcome rename_project(shell::Ctx& ctx, const shell::Args& args);
shell::Outcome switch_project(shell::Ctx& ctx, const shell::Args& args);

} // namespace app::workspace::projects

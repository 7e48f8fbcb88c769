// The command table: every front-end command of the app, with where it runs and its arguments.
// A subsystem that is not built yet answers "not built yet: <command>".
#include <vector>

#include "accounts/accounts_rotation.hpp"
#include "accounts/usage_snapshot.hpp"
#include "app/agents.hpp"
#include "app/core.hpp"
#include "base/config.hpp"
#include "base/state.hpp"
#include "base/storage.hpp"
#include "chat/chat.hpp"
#include "common/text.hpp"
#include "link/daemon_link.hpp"
#include "link/extension.hpp"
#include "link/remote.hpp"
#include "sessions/commands.hpp"
#include "sessions/sessions.hpp"
#include "sessions/terminal_commands.hpp"
#include "shell/files.hpp"
#include "shell/notifications.hpp"
#include "shell/windows.hpp"
#include "workspace/workspace.hpp"

namespace app {

using shell::Args;
using shell::Ctx;
using shell::Result;
using shell::Runs;
using shell::Value;
namespace arg = shell::arg;

namespace {

Result workflows_path(Ctx&, const Args&) {
    auto root = storage::kestrune_dir();
    if (!root) return std::unexpected(root.error().text);
    return Value(common::text::utf8_lossy((*root / "workflows.json").native()));
}

Result capture_is_recording(Ctx&, const Args&) { return Value(sessions::WATCHING.load(std::memory_order_seq_cst)); }

Result agents_machine_status(Ctx&, const Args& args) {
    auto handle = link::remote::Ctx::from_system();
    if (!handle) return std::unexpected(handle.error());
    try {
        return handle->status(args.text("machine")).to_json();
    } catch (const std::exception& e) {
        return std::unexpected(std::string("agents_machine_status : tâche interrompue (") + e.what() + ")");
    }
}

Result export_extension_zip(Ctx&, const Args&) {
    auto zip = link::extension::export_zip(link::extension::system_programs());
    if (!zip) return std::unexpected(zip.error());
    return Value(*zip);
}

Result kestrune_extension_dir(Ctx&, const Args&) {
    auto dir = link::extension::extension_dir();
    if (!dir) return std::unexpected(dir.error());
    return Value(*dir);
}

Result open_chrome_extensions(Ctx&, const Args&) {
    if (auto opened = link::extension::open_chrome_extensions(link::extension::system_programs()); !opened)
        return std::unexpected(opened.error());
    return Value(nullptr);
}

Result read_global_config(Ctx&, const Args&) {
    auto config = config::read_global_config();
    if (!config) return std::unexpected(config.error());
    return config::to_json(*config);
}

Result write_global_config(Ctx& ctx, const Args& args) {
    if (auto written = config::write_global_config(args.value("config"), ctx.states.get<config::ConfigCache>()); !written)
        return std::unexpected(written.error());
    return Value(nullptr);
}

Result global_config_set_aside(Ctx&, const Args&) {
    auto name = config::global_config_set_aside();
    if (!name) return std::unexpected(name.error());
    return Value(*name);
}

shell::Command later(std::string_view name, Runs runs, std::vector<shell::Arg> args = {}) {
    return {name, runs, std::move(args), shell::not_built};
}

} // namespace

std::span<const shell::Command> table() {
    using namespace shell::files;
    using namespace shell::notifications;
    using namespace shell::windows;
    using namespace workspace;
    constexpr Runs H = Runs::handler, A = Runs::async;
    static const std::vector<shell::Command> rows{
        // App shell and project state.
        {"close_secondary_window", H, {arg::state<SecondaryWindowState>("state")}, close_secondary_window},
        {"file_kind", H, {arg::text("path")}, file_kind},
        {"file_size", H, {arg::text("path")}, file_size},
        {"focus_secondary_window", H, {arg::text("termId"), arg::state<SecondaryWindowState>("state")}, focus_secondary_window},
        {"list_dir", H, {arg::text("path")}, list_dir},
        {"list_recent_notifications", H, {arg::opt_count("limit"), arg::state<NotificationsWatcher>("watcher")},
         list_recent_notifications},
        {"load_layout", H, {arg::text("projectId")}, load_layout},
        {"load_open_files", H, {arg::text("projectId")}, load_open_files},
        {"notify_user", H,
         {arg::text("title"), arg::opt_text("body"), arg::of_shape("kind", is_kind, true), arg::opt_text("source")},
         notify_user},
        {"open_file", A, {}, open_file},
        {"open_files_multi", A, {}, open_files_multi},
        {"open_folder", A, {}, open_folder},
        {"open_secondary_window", A,
         {arg::text("termId"), arg::text("entryJson"), arg::state<SecondaryWindowState>("state")}, open_secondary_window},
        {"read_file", H, {arg::text("path")}, read_file},
        {"read_file_bytes_base64", H, {arg::text("path")}, read_file_bytes_base64},
        {"save_layout", H, {arg::text("projectId"), arg::value("layout")}, save_layout},
        {"save_open_files", H, {arg::text("projectId"), arg::of_shape("files", is_open_files)}, save_open_files},
        {"stash_dropped_file", H, {arg::text("src")}, stash_dropped_file},
        {"stash_paste_as_attachment", H, {arg::text("content")}, stash_paste_as_attachment},
        {"write_file", H, {arg::text("path"), arg::text("content"), arg::opt_text("expectedHash")}, write_file},
        // Claude accounts, usage and CLI updates.
        {"accounts_rotation_get", H, {}, accounts_rotation::accounts_rotation_get},
        {"accounts_rotation_set", H, {arg::record("args")}, accounts_rotation::accounts_rotation_set},
        later("cli_update_check_now", H),
        later("cli_update_snapshot", H),
        later("read_claude_daily_activity", H),
        later("read_claude_subscription", H),
        later("read_claude_usage", H),
        later("read_claude_usage_limits", A),
        {"read_claude_usage_snapshot", H, {}, usage_snapshot::read_claude_usage_snapshot},
        // Claude chat engine.
        {"chat_answer_permission", H,
         {arg::text("termId"), arg::text("requestId"), arg::text("decision"), arg::state<chat::ChatManager>("state")},
         chat::chat_answer_permission},
        later("chat_duplicate_session", H),
        later("chat_fork_at_uuid", H),
        later("chat_interrupt", H),
        later("chat_interrupt_and_resume", H),
        {"chat_kill", H, {arg::text("termId"), arg::state<chat::ChatManager>("state")}, chat::chat_kill},
        later("chat_load_history", H),
        later("chat_resume_other_session", H),
        {"chat_send_tool_result", H,
         {arg::text("termId"), arg::text("toolUseId"), arg::text("content"), arg::state<chat::ChatManager>("state")},
         chat::chat_send_tool_result},
        {"chat_send_user_text", H, {arg::text("termId"), arg::text("text"), arg::state<chat::ChatManager>("state")}, chat::chat_send_user_text},
        later("chat_send_user_with_attachments", H, {arg::text("termId"), arg::text("text"), arg::texts("paths")}),
        later("chat_session_seen", H),
        later("chat_session_snapshot", H),
        later("chat_set_fast_mode", H),
        later("chat_set_session_id", H),
        {"chat_spawn", H, {arg::record("args"), arg::state<chat::ChatManager>("state")}, chat::chat_spawn_command},
        later("chat_switch_model", H),
        later("list_resumable_sessions", H),
        later("rewind_session", H),
        // Sessions, titles, drafts and terminals.
        {"capture_is_recording", H, {}, capture_is_recording},
        later("capture_toggle", H),
        {"clear_terminal_scrollback", H, {arg::text("projectId"), arg::text("sessionId")},
         sessions::commands::clear_terminal_scrollback},
        {"file_draft_delete", A, {arg::text("path")}, sessions::commands::file_draft_delete},
        {"file_draft_list", A, {}, sessions::commands::file_draft_list},
        {"file_draft_save", A, {arg::text("path"), arg::text("text"), arg::opt_text("base")},
         sessions::commands::file_draft_save},
        {"jsonl_mtime_ms", H, {arg::text("projectCwd"), arg::text("sessionId")}, sessions::commands::jsonl_mtime_ms},
        {"kill_terminal", H,
         {arg::text("id"), arg::state<sessions::TerminalManager>("terminals"),
          arg::state<sessions::WatcherRegistry>("watchers")},
         sessions::terminal_commands::kill_terminal},
        later("list_conversations", A),
        {"load_sessions", H, {arg::text("projectId")}, sessions::commands::load_sessions},
        {"load_terminal_scrollback", H, {arg::text("projectId"), arg::text("sessionId")},
         sessions::commands::load_terminal_scrollback},
        {"pty_resize", H,
         {arg::text("id"), arg::of_shape("cols", shell::arg::is_u16), arg::of_shape("rows", shell::arg::is_u16),
          arg::state<sessions::TerminalManager>("terminals")},
         sessions::terminal_commands::pty_resize},
        {"pty_write", H, {arg::text("id"), arg::text("data"), arg::state<sessions::TerminalManager>("terminals")},
         sessions::terminal_commands::pty_write},
        {"remove_session", H, {arg::text("projectId"), arg::text("sessionId"), arg::flag("keepName")},
         sessions::commands::remove_session},
        {"save_sessions", H, {arg::text("projectId"), arg::of_shape("sessions", sessions::commands::is_sessions)},
         sessions::commands::save_sessions},
        {"save_terminal_scrollback", H, {arg::text("projectId"), arg::text("sessionId"), arg::text("content")},
         sessions::commands::save_terminal_scrollback},
        later("session_auto_title", A),
        {"set_session_label", H, {arg::text("projectId"), arg::text("sessionId"), arg::text("label")},
         sessions::commands::set_session_label},
        {"spawn_terminal", H,
         {arg::text("cwd"), arg::opt_count16("cols"), arg::opt_count16("rows"),
          arg::of_shape("kind", sessions::terminal_commands::is_kind, true), arg::opt_flag("skipPermissions"),
          arg::opt_text("resumeSessionId"), arg::state<sessions::TerminalManager>("terminals"),
          arg::state<sessions::WatcherRegistry>("watchers")},
         sessions::terminal_commands::spawn_terminal},
        later("transcribe_audio", H),
        // Codex and Grok engines.
        later("codex_available", A),
        later("codex_engine_info", A),
        later("codex_load_history", A),
        later("codex_models", A),
        later("codex_quota_read", A),
        later("grok_available", H),
        later("grok_load_history", H),
        later("grok_usage", H),
        // Daemon install and service management.
        later("agents_machine_plan", A),
        later("agents_machine_plan_running", H, {arg::text("machine")}),
        later("agents_machine_run_plan", A),
        later("agents_service_ensure", A),
        later("agents_service_repair", A),
        later("agents_service_status", A),
        later("agents_service_update", A),
        // Daemon link: machines, tunnels and proxy.
        {"agents_api", A, {arg::text("method"), arg::text("path"), arg::opt_value("body"), arg::opt_text("machine")},
         agents::agents_api},
        {"agents_bot_move", A,
         {arg::opt_text("fromMachine"), arg::text("fromAgent"), arg::opt_text("toMachine"), arg::text("toAgent")},
         agents::agents_bot_move},
        {"agents_bot_pending", H, {}, agents::agents_bot_pending},
        {"agents_bot_reconcile", A, {}, agents::agents_bot_reconcile},
        {"agents_events_start", H, {arg::opt_text("machine")}, agents::agents_events_start},
        {"agents_events_stop", A, {}, agents::agents_events_stop},
        {"agents_file_claim_drop", H, {arg::texts("paths")}, agents::agents_file_claim_drop},
        {"agents_file_read_range", H, {arg::text("token"), arg::count("offset"), arg::count("len")},
         agents::agents_file_read_range},
        {"agents_file_save", A, {arg::opt_text("machine"), arg::text("agent"), arg::text("path"), arg::text("name")},
         agents::agents_file_save},
        later("agents_machine_add", A),
        later("agents_machine_remove", A),
        {"agents_machine_status", A, {arg::text("machine")}, agents_machine_status},
        later("agents_machines_list", A),
        // Control socket and owner requests.
        later("agents_claude_decide", A),
        later("agents_claude_requests", H),
        later("agents_switch_set", H),
        // Chief watcher.
        later("agents_assistant_info", A),
        later("agents_assistant_save", A),
        later("chief_session_opened", H),
        // Browser relay, skills sync and browser extension.
        later("agents_browser_copy_now", A),
        later("agents_browser_cut_all", A),
        later("agents_browser_pair", A),
        later("agents_browser_refresh", A),
        later("agents_browser_sync_status", A),
        {"agents_skills_sync", A, {arg::of_shape("accept", shell::arg::is_object, true), arg::of_shape("keep", shell::arg::is_object, true)},
         agents::agents_skills_sync},
        {"export_extension_zip", H, {}, export_extension_zip},
        {"kestrune_extension_dir", H, {}, kestrune_extension_dir},
        {"open_chrome_extensions", H, {}, open_chrome_extensions},
        // Automation: schedules, workflows, variables and skills management.
        later("append_workflow_run", H),
        later("create_schedule", H, {arg::record("args")}),
        later("create_workflow", H),
        later("delete_schedule", H),
        later("delete_skill", H),
        later("delete_variable", H),
        later("delete_workflow", H),
        later("install_skill_from_path", H),
        later("install_skill_from_text", H),
        later("list_schedules", H),
        later("list_skills", H),
        later("list_variables", H),
        later("list_workflow_runs", H),
        later("list_workflows", H),
        later("read_skill_file", H),
        later("run_schedule_now", H),
        later("secrets_set", H),
        later("secrets_status", H),
        later("set_skill_enabled", H),
        later("set_variable", H),
        later("update_schedule", H, {arg::record("args")}),
        later("update_workflow", H),
        later("variables_path", H),
        {"workflows_path", H, {}, workflows_path},
        // Workspace commands.
        {"add_project", H, {arg::text("path"), arg::state<state::AppState>("state")}, projects::add_project},
        {"check_environment", H, {}, environment::check_environment},
        {"dashboard_json_mtime_ms", H, {arg::text("projectId")}, projects::dashboard_json_mtime_ms},
        {"dashboard_json_path", H, {arg::text("projectId")}, projects::dashboard_json_path},
        {"dashboard_mtime_ms", H, {arg::text("projectId"), arg::text("sessionId")}, projects::dashboard_mtime_ms},
        {"dashboard_path", H, {arg::text("projectId"), arg::text("sessionId")}, projects::dashboard_path},
        {"global_config_set_aside", H, {}, global_config_set_aside},
        {"kill_process", H, {arg::of_shape("pid", processes::is_i32)}, processes::kill_process},
        {"list_processes", H, {arg::text("projectPath")}, processes::list_processes},
        {"list_projects", H, {arg::state<state::AppState>("state")}, projects::list_projects},
        {"list_reports", H, {}, report::list_reports_command},
        {"open_chrome", H, {arg::text("url"), arg::of_shape("width", arg::is_u32), arg::of_shape("height", arg::is_u32)},
         processes::open_chrome_command},
        {"open_external_url", H, {arg::text("url")}, processes::open_external_url_command},
        later("project_icon", A),
        {"read_all_project_tasks", H, {arg::texts("projectIds")}, projects::read_all_project_tasks},
        {"read_dashboard_json", H, {arg::text("projectId")}, projects::read_dashboard_json},
        {"read_global_config", H, {}, read_global_config},
        {"read_global_memory", H, {}, memory::read_global_memory_command},
        {"read_project_memory", H, {arg::text("projectPath")}, memory::read_project_memory_command},
        {"read_project_tasks", H, {arg::text("projectId")}, projects::read_project_tasks},
        {"read_session_dashboard", H, {arg::text("projectId"), arg::text("sessionId")}, projects::read_session_dashboard},
        {"remove_project", H, {arg::text("id"), arg::state<state::AppState>("state")}, projects::remove_project},
        {"rename_project", H, {arg::text("id"), arg::text("name"), arg::state<state::AppState>("state")},
         projects::rename_project},
        {"reveal_in_finder", H, {arg::text("path")}, processes::reveal_in_finder_command},
        {"subagents_unwatch", H, {arg::text("watchId"), arg::state<workspace::SubagentWatchers>("watchers")},
         subagents::subagents_unwatch},
        {"subagents_watch", H,
         {arg::text("watchId"), arg::text("projectCwd"), arg::text("sessionId"), arg::state<workspace::SubagentWatchers>("watchers")},
         subagents::subagents_watch},
        {"switch_project", H, {arg::text("id"), arg::state<state::AppState>("state")}, projects::switch_project},
        {"user_first_name", H, {}, user::user_first_name_command},
        {"write_global_config", H, {arg::value("config"), arg::state<config::ConfigCache>("cache")}, write_global_config},
        {"write_global_memory", H, {arg::text("content")}, memory::write_global_memory_command},
        {"write_project_memory", H, {arg::text("projectPath"), arg::text("content")}, memory::write_project_memory_command},
        {"write_project_tasks", H, {arg::text("projectId"), arg::text("body"), arg::opt_text("expectedHash")},
         projects::write_project_tasks},
        {"write_session_dashboard", H, {arg::text("projectId"), arg::text("sessionId"), arg::text("html")},
         projects::write_session_dashboard},
    };
    return rows;
}

} // namespace app

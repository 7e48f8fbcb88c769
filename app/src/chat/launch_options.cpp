#include "chat/launch_options.hpp"

#include <csignal>
#include <mutex>
#include <thread>
#include <vector>

#include "accounts/usage_snapshot.hpp"
#include "base/claude_bin.hpp"
#include "base/log.hpp"
#include "base/project_trust.hpp"
#include "base/storage.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "common/text.hpp"

namespace app::launch_options {

namespace {

constexpr std::string_view TARGET = "kestrune::chat";

void add(common::process::Spec& cmd, std::initializer_list<std::string_view> args) {
    for (auto a : args) cmd.args.emplace_back(a);
}

std::optional<std::uint32_t> part(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
        if (n > UINT32_MAX) return std::nullopt;
    }
    return static_cast<std::uint32_t>(n);
}

std::string text_of(const std::filesystem::path& p) { return common::text::utf8_lossy(p.native()); }

bool chrome_enabled() {
    auto home = storage::home_dir();
    if (!home) return false;
    auto text = common::file::read(*home / ".claude.json", common::file::OUTSIDE);
    if (!text) return false;
    auto doc = common::json::parse(*text);
    if (!doc || !doc->is_object()) return false;
    auto it = doc->find("claudeInChromeDefaultEnabled");
    return it != doc->end() && it->is_boolean() && it->get<bool>();
}

} // namespace

bool supports_restricted(const std::optional<std::string>& version) {
    if (!version) return false;
    std::string_view text = common::text::trim(*version);
    text = text.substr(0, std::min(text.find_first_of(" \t\n\r"), text.size()));
    const auto pieces = common::text::split(text, '.');
    if (pieces.size() < 3) return false;
    auto major = part(pieces[0]), minor = part(pieces[1]), patch = part(pieces[2]);
    if (!major || !minor || !patch) return false;
    if (*major != 2) return *major > 2;
    if (*minor != 1) return *minor > 1;
    return *patch >= 248;
}

void apply_permission_flags(common::process::Spec& cmd, bool skip, std::optional<std::string_view> profile) {
    if (profile != ASSISTANT) return apply_permission_flags(cmd, skip, profile, std::nullopt);
    apply_permission_flags(cmd, skip, profile, detected_claude_version());
}

void apply_permission_flags(common::process::Spec& cmd, bool skip, std::optional<std::string_view> profile,
                            const std::optional<std::string>& version) {
    if (profile != ASSISTANT) {
        if (skip) add(cmd, {"--dangerously-skip-permissions"});
        else add(cmd, {"--permission-prompt-tool", "stdio", "--disallowedTools", "AskUserQuestion,EnterPlanMode,ExitPlanMode"});
        return;
    }
    add(cmd, {"--permission-mode", "dontAsk", "--tools", "", "--allowedTools", "mcp__kestrune__agents_status",
              "mcp__kestrune__agents_vps_add", "mcp__kestrune__agents_vps_check", "mcp__kestrune__agents_agent_create",
              "mcp__kestrune__agents_agent_update", "mcp__kestrune__agents_skills_sync", "mcp__kestrune__agents_bot_move",
              "mcp__kestrune__agents_account_login", "mcp__kestrune__agents_request_status", "mcp__kestrune__agents_vps_install",
              "mcp__kestrune__agents_update", "mcp__kestrune__agents_machine_remove", "mcp__kestrune__agents_agent_delete",
              "--disallowedTools",
              "Bash,Read,Write,Edit,MultiEdit,Glob,Grep,WebFetch,WebSearch,Task,Agent,NotebookEdit,TodoWrite,AskUserQuestion,"
              "EnterPlanMode,ExitPlanMode,mcp__kestrune__run_subtask,mcp__kestrune__list_sessions,"
              "mcp__kestrune__read_session_transcript,mcp__kestrune__read_session_dashboard,mcp__kestrune__read_session_notes,"
              "mcp__kestrune__report,mcp__kestrune__notify_user,mcp__kestrune__agents_send,mcp__kestrune__agents_messages,"
              "mcp__kestrune__agents_team_lead,mcp__kestrune__agents_team_create,mcp__kestrune__agents_team_link,"
              "mcp__kestrune__agents_teams,mcp__kestrune__agents_team_journal,mcp__kestrune__agents_team_undo,"
              "mcp__kestrune__agents_pending,mcp__kestrune__agents_decide,mcp__kestrune-browser",
              "--setting-sources", "project,local", "--settings",
              R"({"disableAllHooks":true,"autoMemoryEnabled":false,"claudeMdExcludes":["**/CLAUDE.md","**/CLAUDE.local.md","**/.claude/rules/**"]})",
              "--disable-slash-commands"});
    cmd.env["KESTRUNE_ASSISTANT"] = "1";
    cmd.env["CLAUDE_CODE_DISABLE_AUTO_MEMORY"] = "1";
    if (supports_restricted(version)) add(cmd, {"--restricted"});
    else log::info(TARGET, "assistant : --restricted omis (version de claude inconnue ou < 2.1.248)");
}

std::optional<std::filesystem::path> apply_mcp_config(common::process::Spec& cmd, std::string_view term_id,
                                                      std::optional<std::string_view> session_id,
                                                      std::optional<std::string_view> profile) {
    auto base = usage_snapshot::mcp_config_path();
    std::error_code ec;
    if (profile == ASSISTANT) {
        add(cmd, {"--strict-mcp-config"});
        if (!base || !std::filesystem::exists(*base, ec)) {
            log::warn(TARGET, "assistant sans aucun outil MCP", {{"term_id", term_id}});
            return std::nullopt;
        }
        auto written = usage_snapshot::write_session_mcp_config_only(term_id, session_id, *base, "kestrune");
        if (!written) {
            log::warn(TARGET, "config MCP de l'assistant impossible", {{"term_id", term_id}, {"e", written.error()}});
            log::warn(TARGET, "assistant sans aucun outil MCP", {{"term_id", term_id}});
            return std::nullopt;
        }
        cmd.args.push_back("--mcp-config");
        cmd.args.push_back(text_of(*written));
        return *written;
    }
    const bool chrome = chrome_enabled();
    log::info(TARGET, "Claude in Chrome (--chrome) selon claudeInChromeDefaultEnabled", {{"term_id", term_id}, {"enabled", chrome}});
    if (chrome) add(cmd, {"--chrome"});
    if (!base) {
        log::warn(TARGET, "chemin de la config MCP de base introuvable — session sans outils MCP", {{"e", base.error()}});
        return std::nullopt;
    }
    if (!std::filesystem::exists(*base, ec)) {
        log::warn(TARGET, "config MCP de base introuvable — session sans outils MCP", {{"term_id", term_id}, {"path", text_of(*base)}});
        return std::nullopt;
    }
    auto written = usage_snapshot::write_session_mcp_config(term_id, session_id, *base);
    cmd.args.push_back("--mcp-config");
    if (written) {
        cmd.args.push_back(text_of(*written));
        return *written;
    }
    log::warn(TARGET, "config MCP de session impossible — config de base", {{"term_id", term_id}, {"e", written.error()}});
    cmd.args.push_back(text_of(*base));
    return std::nullopt;
}

void apply_project_trust(common::process::Spec& cmd, const std::filesystem::path& cwd, std::optional<std::string_view> profile) {
    if (profile == ASSISTANT) return;
    // The CLI keeps the last --settings alone: those the launch set so far ride in a trusted
    // folder's copy.
    nlohmann::json own = nlohmann::json::object();
    std::vector<std::size_t> given;
    for (std::size_t i = 0; i + 1 < cmd.args.size(); ++i) {
        if (cmd.args[i] != "--settings") continue;
        auto value = common::json::parse(cmd.args[i + 1]);
        if (!value || !value->is_object()) continue;
        own = project_trust::merged_settings(std::move(own), *value);
        given.push_back(i++);
    }
    auto trust = project_trust::launch(cwd, own);
    if (trust.claude_settings)
        for (auto it = given.rbegin(); it != given.rend(); ++it)
            cmd.args.erase(cmd.args.begin() + static_cast<std::ptrdiff_t>(*it), cmd.args.begin() + static_cast<std::ptrdiff_t>(*it + 2));
    for (auto& a : trust.claude_args) cmd.args.push_back(std::move(a));
    for (auto& [k, v] : trust.claude_env) cmd.env[k] = std::move(v);
}

// The CLI keeps the last --settings alone: a setting joins the one already given (the assistant's
// lock-down among them) rather than push it out.
static void add_settings(common::process::Spec& cmd, const nlohmann::json& settings) {
    for (std::size_t i = 0; i + 1 < cmd.args.size(); ++i) {
        if (cmd.args[i] != "--settings") continue;
        auto given = common::json::parse(cmd.args[i + 1]);
        if (!given || !given->is_object()) continue;
        cmd.args[i + 1] = project_trust::merged_settings(std::move(*given), settings).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        return;
    }
    add(cmd, {"--settings", settings.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)});
}

void apply_fast_mode(common::process::Spec& cmd, bool enabled) {
    if (enabled) add_settings(cmd, {{"fastMode", true}});
}

std::optional<std::string> probe_version(const std::filesystem::path& claude, std::chrono::milliseconds limit) {
    common::process::Spec invocation{.program = claude.native(), .args = {"--version"}};
    invocation.in = common::process::Stdio::Null;
    invocation.err = common::process::Stdio::Null;
    invocation.out = common::process::Stdio::Pipe;
    auto child = common::process::spawn(invocation);
    if (!child) {
        log::warn(TARGET, "version de claude : lancement impossible", {{"error", child.error()}});
        return std::nullopt;
    }
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (child->try_wait()) break;
        if (std::chrono::steady_clock::now() >= until) {
            log::warn(TARGET, "version de claude : délai dépassé ou attente impossible, processus tué", {{"ok", true}});
            child->kill(SIGKILL);
            child->wait();
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    auto out = common::file::read_fd(child->stdout_pipe().get(), 1 << 20);
    if (!out) return std::nullopt;
    const std::string text(common::text::trim(common::text::utf8_lossy(*out)));
    if (text.empty()) return std::nullopt;
    return text;
}

const std::optional<std::string>& detected_claude_version() {
    static std::once_flag once;
    static std::optional<std::string> version;
    std::call_once(once, [] {
        if (auto claude = claude_bin::resolve_opt()) version = probe_version(*claude, std::chrono::seconds(3));
        log::info(TARGET, "version de claude détectée", {{"version", version.value_or("")}});
    });
    return version;
}

} // namespace app::launch_options

#pragma once
// The Codex side of the chat commands and of the engine panel: user input as a new turn or a
// steer of the running one, consent answers, tool results, interrupts, the retirement of a
// terminal's session, and the front-end commands codex_available, codex_engine_info and
// codex_quota_read.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "engines/app_server.hpp"
#include "engines/codex_sessions.hpp"
#include "engines/events.hpp"
#include "shell/bridge.hpp"

namespace app::engines {

struct CodexEngineInfo {
    bool installed = false, logged_in = false;
    std::optional<std::string> version, dialect, detail;
    std::uint64_t probed_ms = 0;
};
nlohmann::ordered_json to_json(const CodexEngineInfo& info);
CodexEngineInfo build_info(const EngineAvailability& availability, std::optional<std::string> version, std::optional<std::string> dialect,
                           std::uint64_t probed_ms);

// `what` names the calling command in the log.
std::expected<void, common::Error> send_turn_input(shell::Shell& shell, AppServerProcess& server, std::string_view term_id,
                                                 CodexSession& session, nlohmann::json input, std::string_view what);
// Removes and winds down the terminal's session; its tracker, for the closing edge.
std::shared_ptr<TermTracker> retire_session(AppServerProcess& server, std::string_view term_id);
// The user's decision on a waiting ask, sent with the id exactly as Codex gave it. False when
// the session has no such ask.
// A start failure gives the ask back and fails with "SESSION_DEAD: {}".
std::expected<bool, common::Error> answer_permission(shell::Shell& shell, AppServerProcess& server, std::string_view term_id,
                                                   CodexSession& session, std::string_view request_id, Decision decision);
std::expected<void, common::Error> send_tool_result(shell::Shell& shell, AppServerProcess& server, CodexSession& session,
                                                  std::string_view tool_use_id, std::string_view output);
// The running turn interrupted, waited for at most 30 s; false when no turn runs.
std::expected<bool, common::Error> interrupt_turn(shell::Shell& shell, AppServerProcess& server, CodexSession& session);

CodexEngineInfo codex_engine_info(shell::Shell& shell, AppServerProcess& server);

namespace commands {
shell::Outcome codex_available(shell::Ctx& ctx, const shell::Args& args);
shell::Outcome codex_engine_info(shell::Ctx& ctx, const shell::Args& args);
shell::Outcome codex_quota_read(shell::Ctx& ctx, const shell::Args& args);
shell::Outcome codex_models(shell::Ctx& ctx, const shell::Args& args);
shell::Outcome codex_load_history(shell::Ctx& ctx, const shell::Args& args);
} // namespace commands

} // namespace app::engines

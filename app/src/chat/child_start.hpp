#pragma once
// What every start of a `claude` chat child shares: the launch (chat_spawn), the relaunches of
// interrupt-and-resume and model switching, and the resume fallback.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/accounts_rotation.hpp"
#include "base/config.hpp"
#include "chat/chat.hpp"
#include "common/error.hpp"
#include "common/process.hpp"

namespace app::chat {

inline constexpr std::string_view MISSING_CLAUDE =
    "claude CLI not found. Install with: npm install -g @anthropic-ai/claude-code, brew install claude, or use the Anthropic native "
    "installer (drops it at ~/.local/bin/claude).";

// The seven arguments every chat child starts with.
std::vector<std::string> fixed_arguments();
// "--effort" and the effort the request or the settings give, when it is a known word.
void apply_effort(common::process::Spec& cmd, std::string_view term_id, const std::optional<std::string>& effort,
                  const config::ClaudeEngineSettings& settings);
// The project's variables and the task-board prompt (not for the assistant).
void apply_project_env(common::process::Spec& cmd, const std::filesystem::path& cwd, std::optional<std::string_view> profile);
// The account of the launch; its token reaches claude alone, never what claude runs.
accounts_rotation::Pick apply_account(shell::Shell& shell, common::process::Spec& cmd, std::string_view term_id,
                                      const std::optional<std::string>& prior_term);
// One fresh respawn within 30 s when claude refuses the resume; none without a resume or for a
// child that is itself a fallback.
std::optional<ResumeFallback> arm_resume_fallback(const std::optional<std::string>& resume_id, std::string_view term_id,
                                                  ChatSpawnArgs args, const common::Clock& clock);

struct ChildStart {
    std::string term_id;
    ChatChild record; // its process and io are filled in here
    session_state::edge::Spawned spawned;
    std::string_view spawn_error; // the prefix of a start failure
};
// Removes the per-terminal MCP configuration written for a launch that failed.
void discard_mcp_file(std::string_view term_id, const std::optional<std::filesystem::path>& file);
// Starts the command in its own group with piped stdio, emits "spawned", registers the child
// (ending one registered meanwhile), then starts its readers and watches its exit.
std::expected<void, common::Error> start_child(shell::Shell& shell, ChatManager& manager, common::process::Spec cmd, ChildStart start);

// A terminal's `claude` started again in place, with its tracker: the permission flags come after
// the effort and fast mode, and the fallback, when armed, starts fresh.
struct Relaunch {
    std::string term_id, cwd;
    std::optional<std::string> resume_id, model, effort, profile, agent_id, org_project;
    bool skip_permissions = false, fast_mode = false;
    std::shared_ptr<session_state::Tracker> tracker;
    std::string_view spawn_error;
};
std::expected<void, common::Error> relaunch(shell::Shell& shell, ChatManager& manager, Relaunch r);
// The conversation claimed for the terminal's relaunch, before its child is stopped; refused while
// another chat runs it.
std::expected<ConversationClaim, common::Error> claim_for_relaunch(ChatManager& manager, Conversation c, std::string_view term_id);

} // namespace app::chat

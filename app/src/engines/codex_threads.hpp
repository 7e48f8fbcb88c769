#pragma once
// Codex threads and turns: the thread of a terminal started fresh (with the owner's own
// instructions, in whichever spelling the installed codex accepts) or resumed, and the
// parameters of every turn request the app sends.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "engines/rpc.hpp"

namespace app::engines {

struct Dialect {
    std::string approval_never, approval_on_request, sandbox_full_access, sandbox_workspace_write;
    bool operator==(const Dialect&) const = default;
};
const Dialect& kebab_dialect();
const Dialect& camel_dialect();
// "camel" for the camelCase spellings, "kebab" for any other.
std::string_view dialect_name(const Dialect& d);
std::string debug_text(const Dialect& d);

struct ThreadHandle {
    std::string thread_id, session_id;
};

struct ThreadStartOutcome {
    ThreadHandle handle;
    std::optional<Dialect> dialect; // none when resumed
    bool resumed = false;
};

inline constexpr std::chrono::milliseconds REQUEST_LIMIT{30'000};

// Kebab-case first; the camelCase spelling only when the app-server refuses a spelling.
std::expected<std::pair<Dialect, ThreadHandle>, common::Error> negotiate_and_start(
    RpcClient& client, const std::filesystem::path& cwd, const std::optional<std::string>& model, const std::optional<std::string>& effort,
    bool ask_approvals, const std::optional<std::string>& developer_instructions, std::chrono::milliseconds timeout = REQUEST_LIMIT,
    const nlohmann::json& trust_config = nlohmann::json::object());
// The dialect `codex-dialect.json` in `folder` records for exactly that version.
std::optional<Dialect> load_cached_dialect(const std::filesystem::path& folder, std::string_view version);

std::expected<ThreadStartOutcome, common::Error> start_or_resume(RpcClient& client, const std::filesystem::path& cwd,
                                                               const std::optional<std::string>& model,
                                                               const std::optional<std::string>& effort, bool ask_approvals,
                                                               const std::optional<std::string>& resume_thread,
                                                               std::chrono::milliseconds timeout = REQUEST_LIMIT,
                                                               const nlohmann::json& trust_config = nlohmann::json::object());
// thread/resume's parameters: the folder's trust override rides along, for an app-server that
// loads the thread's configuration again.
nlohmann::json thread_resume_params(std::string_view thread_id, const nlohmann::json& trust_config);

nlohmann::json thread_start_params(const std::filesystem::path& cwd, const std::optional<std::string>& model,
                                   const std::optional<std::string>& effort, bool ask_approvals, const Dialect& dialect,
                                   const std::optional<std::string>& developer_instructions,
                                   const nlohmann::json& trust_config = nlohmann::json::object());
std::expected<ThreadHandle, common::Error> parse_thread_start_response(const nlohmann::json& result);
// The owner's part of ~/.claude/CLAUDE.md: what comes before the app's own block, trimmed.
std::optional<std::string> read_owner_developer_instructions();

nlohmann::json text_input(std::string_view text);
nlohmann::json local_image_input(std::string_view path);
nlohmann::json turn_start_params(std::string_view thread_id, nlohmann::json input, const std::optional<std::string>& model,
                                 const std::optional<std::string>& effort);
nlohmann::json turn_steer_params(std::string_view thread_id, nlohmann::json input, std::string_view expected_turn_id);
nlohmann::json tool_output_params(std::string_view thread_id, std::string_view name, std::string_view output);
nlohmann::json turn_interrupt_params(std::string_view thread_id, std::string_view turn_id);

} // namespace app::engines

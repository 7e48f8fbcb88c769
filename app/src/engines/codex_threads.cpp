/*
 * Builds the parameters of thread and turn requests and opens a thread on the app-server.
 * start_or_resume tries the given thread first and falls back to a fresh one only if the server
 * does not know it. A fresh start reads the owner's instructions and goes through
 * negotiate_and_start, which tries the two spellings of the sandbox values in turn. Failures are
 * told apart by the words of the error message, so the two matchers at the top decide whether
 * there is another try. The timeout holds for each request, so a failed resume and two starts can
 * take three times as long.
 */
#include "engines/codex_threads.hpp"
#include "common/error.hpp"
#include "base/machine_codes.hpp"

#include <fstream>
#include <sstream>

#include "base/log.hpp"
#include "base/storage.hpp"
#include "common/json.hpp"
#include "common/text.hpp"

namespace app::engines {

namespace {

constexpr std::string_view THREADS_LOG = "kestrune::codex";
constexpr std::string_view BRIEF_BEGIN = "<!-- KESTRUNE_AGENT_BRIEF_BEGIN -->";

// Matches on lower-cased text, which is why "approvalpolicy" is written that way here. "Unknown
// variant `workspace-write`" counts as a rejection and earns a second try; a message with none of
// these words does not.
bool dialect_rejection(std::string_view message) {
    const std::string lower = common::text::ascii_lower(message);
    for (std::string_view word : {"sandbox", "approvalpolicy", "unknown variant", "unknown field"})
        if (lower.find(word) != std::string::npos) return true;
    return false;
}

// 0.169.0 says "no rollout found for thread id …" for a thread it does not know.
bool unknown_thread(std::string_view message) {
    const std::string lower = common::text::ascii_lower(message);
    if (lower.find("no rollout found") != std::string::npos) return true;
    // Both parts are needed: "Thread abc not found" matches, while "model not found" does not. A
    // match that is too wide would start a new thread and hide the real error.
    return lower.find("thread") != std::string::npos &&
           (lower.find("not found") != std::string::npos || lower.find("unknown") != std::string::npos);
}

} // namespace

// The two dialects share the approval words and differ only in the sandbox values. The static
// object lives to the end of the program, so references and pointers to it stay valid.
const Dialect& kebab_dialect() {
    static const Dialect d{"never", "on-request", "danger-full-access", "workspace-write"};
    return d;
}

const Dialect& camel_dialect() {
    static const Dialect d{"never", "on-request", "dangerFullAccess", "workspaceWrite"};
    return d;
}

// Any dialect not equal to the camel one is named "kebab". The two names are those
// load_cached_dialect understands.
std::string_view dialect_name(const Dialect& d) { return d == camel_dialect() ? "camel" : "kebab"; }

std::string debug_text(const Dialect& d) {
    return "Dialect { approval_never: \"" + d.approval_never + "\", approval_on_request: \"" + d.approval_on_request +
           "\", sandbox_full_access: \"" + d.sandbox_full_access + "\", sandbox_workspace_write: \"" + d.sandbox_workspace_write + "\" }";
}

// ask_approvals sets two things together: true gives on-request approvals with the workspace
// sandbox, false gives no approvals with full access. Changing one without the other would break
// that pairing.
nlohmann::json thread_start_params(const std::filesystem::path& cwd, const std::optional<std::string>& model,
                                   const std::optional<std::string>& effort, bool ask_approvals, const Dialect& dialect,
                                   const std::optional<std::string>& developer_instructions, const nlohmann::json& trust_config) {
    nlohmann::json p{{"cwd", common::text::utf8_lossy(cwd.native())},
                     {"approvalPolicy", ask_approvals ? dialect.approval_on_request : dialect.approval_never},
                     {"sandbox", ask_approvals ? dialect.sandbox_workspace_write : dialect.sandbox_full_access},
                     {"config", {{"project_doc_fallback_filenames", {"CLAUDE.md"}}}}};
    // Unset values are left out of the request, not sent as null.
    if (model) p["model"] = *model;
    if (effort) p["effort"] = *effort;
    if (developer_instructions) p["developerInstructions"] = *developer_instructions;
    // Trust entries are laid over the config built above, so an entry with the same key wins. An
    // empty or null trust_config adds nothing.
    for (const auto& [key, value] : trust_config.items()) p["config"][key] = value;
    return p;
}

// Carries no model, effort, approval or sandbox values, so those given to start_or_resume have no
// effect on a resumed thread. An empty or null trust_config leaves the config key out.
nlohmann::json thread_resume_params(std::string_view thread_id, const nlohmann::json& trust_config) {
    nlohmann::json p{{"threadId", std::string(thread_id)}};
    if (!trust_config.empty()) p["config"] = trust_config;
    return p;
}

// Also reads the thread/resume reply, though its error texts speak of thread/start. Each key is
// checked with contains first, because operator[] on a const json object must not be used with a
// missing key.
std::expected<ThreadHandle, common::Error> parse_thread_start_response(const nlohmann::json& result) {
    if (!result.is_object() || !result.contains("thread")) return std::unexpected(common::Error::upstream("thread/start response missing 'thread'"));
    const auto& thread = result["thread"];
    if (!thread.is_object() || !thread.contains("id") || !thread["id"].is_string())
        return std::unexpected(common::Error::upstream("thread.id missing or not a string"));
    if (!thread.contains("sessionId") || !thread["sessionId"].is_string())
        return std::unexpected(common::Error::upstream("thread.sessionId missing or not a string"));
    return ThreadHandle{thread["id"].get<std::string>(), thread["sessionId"].get<std::string>()};
}

std::expected<std::pair<Dialect, ThreadHandle>, common::Error> negotiate_and_start(
    RpcClient& client, const std::filesystem::path& cwd, const std::optional<std::string>& model, const std::optional<std::string>& effort,
    bool ask_approvals, const std::optional<std::string>& developer_instructions, std::chrono::milliseconds timeout,
    const nlohmann::json& trust_config) {
    // Kebab is tried first and camel once after it. A pointer is used so that the dialect can be
    // switched and the accepted one returned with the handle.
    const Dialect* dialect = &kebab_dialect();
    auto result = client.request_timeout("thread/start", thread_start_params(cwd, model, effort, ask_approvals, *dialect, developer_instructions, trust_config), timeout);
    if (!result) {
        // Only a refusal of the wording is worth another try. Any other failure is returned at
        // once, since a different spelling would not cure it.
        if (!dialect_rejection(result.error().message)) return std::unexpected(common::Error::upstream(result.error().message));
        log::info(THREADS_LOG, "[Kestrune][codex][protocol] dialect rejected, trying the other casing",
                  {{"dialect", debug_text(*dialect)}, {"error", result.error().message}});
        dialect = &camel_dialect();
        // The same request again, changed only in its sandbox value.
        result = client.request_timeout("thread/start", thread_start_params(cwd, model, effort, ask_approvals, *dialect, developer_instructions, trust_config), timeout);
        if (!result) {
            if (!dialect_rejection(result.error().message)) return std::unexpected(common::Error::upstream(result.error().message));
            log::info(THREADS_LOG, "[Kestrune][codex][protocol] dialect rejected, giving up — no third try",
                      {{"dialect", debug_text(*dialect)}, {"error", result.error().message}});
            // This error code is for the case where both spellings were refused, so callers can
            // tell it from the plain upstream errors above.
            return std::unexpected(codes::failure(common::ErrorKind::upstream, codes::CODEX_PROTOCOL, "neither dialect was accepted for thread/start (" + result.error().message + ")"));
        }
    }
    auto handle = parse_thread_start_response(*result);
    if (!handle) return std::unexpected(handle.error());
    return std::pair{*dialect, std::move(*handle)};
}

// Returns a dialect only if the file was written for exactly this version. A file that is missing,
// unreadable as JSON or incomplete gives nullopt, as does an unknown dialect name.
std::optional<Dialect> load_cached_dialect(const std::filesystem::path& folder, std::string_view version) {
    std::ifstream in(folder / "codex-dialect.json", std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    auto parsed = common::json::parse(text.str());
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto v = common::json::get_string(*parsed, "version");
    auto d = common::json::get_string(*parsed, "dialect");
    auto at = common::json::get_int(*parsed, "decided_ms", 0);
    // decided_ms must be readable for the entry to count, but its value is not used further.
    if (!v || !d || !at || *v != version) return std::nullopt;
    if (*d == "camel") return camel_dialect();
    if (*d == "kebab") return kebab_dialect();
    return std::nullopt;
}

// Returns the part of the owner's CLAUDE.md that stands before the brief marker. The failures end
// in nullopt and a log line, so a thread can start without instructions.
std::optional<std::string> read_owner_developer_instructions() {
    auto home = storage::home_dir();
    if (!home) {
        log::warn(THREADS_LOG, "read_owner_developer_instructions: no home dir, skipping R15(b)");
        return std::nullopt;
    }
    const auto path = *home / ".claude" / "CLAUDE.md";
    std::ifstream in(path, std::ios::binary);
    std::ostringstream buf;
    if (in) buf << in.rdbuf();
    const std::string text = buf.str();
    // An empty file does not end here: copying nothing marks buf as failed, not in, so it goes on
    // to the check for empty text below.
    if (!in || !common::text::is_valid_utf8(text)) {
        log::info(THREADS_LOG, "read_owner_developer_instructions: no CLAUDE.md, Codex starts without R15(b) developer instructions",
                  {{"path", path.native()}, {"error", !in ? "unreadable" : "not UTF-8"}});
        return std::nullopt;
    }
    // Without the marker, find returns npos and substr keeps the whole text. "Be brief.\n"
    // followed by the marker and more gives "Be brief.".
    const auto own = common::text::trim(std::string_view(text).substr(0, text.find(BRIEF_BEGIN)));
    if (own.empty()) {
        log::info(THREADS_LOG, "read_owner_developer_instructions: owner's part of CLAUDE.md is empty, no developerInstructions sent");
        return std::nullopt;
    }
    log::info(THREADS_LOG, "read_owner_developer_instructions: loaded owner developerInstructions", {{"bytes", static_cast<std::uint64_t>(own.size())}});
    // own is a view into text, which ends with this function, so a copy is returned.
    return std::string(own);
}

std::expected<ThreadStartOutcome, common::Error> start_or_resume(RpcClient& client, const std::filesystem::path& cwd,
                                                               const std::optional<std::string>& model,
                                                               const std::optional<std::string>& effort, bool ask_approvals,
                                                               const std::optional<std::string>& resume_thread,
                                                               std::chrono::milliseconds timeout, const nlohmann::json& trust_config) {
    if (resume_thread) {
        log::info(THREADS_LOG, "start_or_resume: resuming existing thread", {{"thread_id", *resume_thread}});
        auto resumed = client.request_timeout("thread/resume", thread_resume_params(*resume_thread, trust_config), timeout);
        if (resumed) {
            auto handle = parse_thread_start_response(*resumed);
            if (!handle) return std::unexpected(handle.error());
            log::info(THREADS_LOG, "start_or_resume: resumed", {{"thread_id", handle->thread_id}});
            // No dialect is returned, as a resume sends no values that depend on one; true marks
            // the thread as resumed.
            return ThreadStartOutcome{std::move(*handle), std::nullopt, true};
        }
        // Other failures, such as a timeout, are returned. Starting fresh on them would replace a
        // conversation that may still exist with an empty one.
        if (!unknown_thread(resumed.error().message)) return std::unexpected(common::Error::upstream(resumed.error().message));
        log::info(THREADS_LOG, "start_or_resume: thread/resume named an unknown thread — starting fresh", {{"error", resumed.error().message}});
    }
    log::info(THREADS_LOG, "start_or_resume: negotiating a fresh thread/start");
    // Read only for a fresh start, and anew each time, so an edit to the file counts from the next
    // new thread.
    const auto instructions = read_owner_developer_instructions();
    auto started = negotiate_and_start(client, cwd, model, effort, ask_approvals, instructions, timeout, trust_config);
    if (!started) return std::unexpected(started.error());
    log::info(THREADS_LOG, "start_or_resume: fresh thread started", {{"thread_id", started->second.thread_id}});
    // Returns the dialect the server accepted along with the handle, and false because the thread
    // is new.
    return ThreadStartOutcome{std::move(started->second), started->first, false};
}

nlohmann::json text_input(std::string_view text) {
    return nlohmann::json{{"type", "text"}, {"text", std::string(text)}, {"text_elements", nlohmann::json::array()}};
}

nlohmann::json local_image_input(std::string_view path) { return nlohmann::json{{"type", "localImage"}, {"path", std::string(path)}}; }

// The input goes in as given, so the caller builds it in full. Model and effort are left out when
// unset, as in thread_start_params.
nlohmann::json turn_start_params(std::string_view thread_id, nlohmann::json input, const std::optional<std::string>& model,
                                 const std::optional<std::string>& effort) {
    nlohmann::json p{{"threadId", std::string(thread_id)}, {"input", std::move(input)}};
    if (model) p["model"] = *model;
    if (effort) p["effort"] = *effort;
    return p;
}

// Unlike turn_start_params it names the turn the input is meant for and has no place for a model
// or effort.
nlohmann::json turn_steer_params(std::string_view thread_id, nlohmann::json input, std::string_view expected_turn_id) {
    return nlohmann::json{{"threadId", std::string(thread_id)}, {"input", std::move(input)}, {"expectedTurnId", std::string(expected_turn_id)}};
}

// Sends a tool's output in place of user input: the input list is there but empty, and namespace
// is sent as an explicit null.
nlohmann::json tool_output_params(std::string_view thread_id, std::string_view name, std::string_view output) {
    return nlohmann::json{{"threadId", std::string(thread_id)},
                          {"input", nlohmann::json::array()},
                          {"toolOutput", {{"name", std::string(name)}, {"namespace", nullptr}, {"output", std::string(output)}}}};
}

// Needs the turn id as well as the thread id, so the caller must know which turn is running.
nlohmann::json turn_interrupt_params(std::string_view thread_id, std::string_view turn_id) {
    return nlohmann::json{{"threadId", std::string(thread_id)}, {"turnId", std::string(turn_id)}};
}

} // namespace app::engines

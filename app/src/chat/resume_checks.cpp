/*
 * Decides whether a conversation can be passed to --resume by looking at its transcript on disk,
 * and recognises the CLI's refusal in its output.
 */
#include "chat/resume_checks.hpp"

#include "base/claude_paths.hpp"
#include "base/log.hpp"
#include "common/json.hpp"
#include "common/text.hpp"

namespace app::resume_checks {

namespace {
constexpr std::string_view MISSING = "No conversation found with session ID";
}

// An empty result covers a missing file, a directory, a failed status or size query and a file of
// 0 bytes. The error_code overloads report failure without throwing.
std::optional<std::string> resume_arg_at(const std::filesystem::path& transcript, std::string_view session_id) {
    std::error_code ec;
    const auto status = std::filesystem::status(transcript, ec);
    if (ec || !std::filesystem::is_regular_file(status)) return std::nullopt;
    const auto size = std::filesystem::file_size(transcript, ec);
    if (ec || size == 0) return std::nullopt;
    return std::string(session_id);
}

// What an empty result leads to is up to the caller: interrupt_and_resume starts fresh, while
// chat_resume_other_session refuses.
std::optional<std::string> resume_arg_for(const std::filesystem::path& cwd, std::string_view session_id) {
    const auto transcript = claude_paths::predict_jsonl_path(cwd, session_id);
    auto arg = resume_arg_at(transcript, session_id);
    if (!arg)
        log::warn("kestrune::chat",
                  "no transcript on disk — respawning FRESH instead of --resume (the CLI would exit 1: \"No conversation found "
                  "with session ID\")",
                  {{"session_id", session_id}, {"transcript", common::text::utf8_lossy(transcript.native())}});
    return arg;
}

bool line_reports_missing_conversation(std::string_view stream, std::string_view line) {
    if (stream != "stderr" || line.find(MISSING) == std::string_view::npos) return false;
    return !common::json::parse(common::text::trim(line)).has_value();
}

} // namespace app::resume_checks

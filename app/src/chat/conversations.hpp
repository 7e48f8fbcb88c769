#pragma once
// Claude Code's stored conversations, read and edited through their transcript files: the
// resumable list of a project, the tail of one conversation, and the rewind, fork and copy of a
// transcript. A rewind of a conversation that a chat runs stops that chat's claude first and
// resumes it afterwards; fork and copy make new conversations and touch no running child.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "shell/bridge.hpp"

namespace app::chat::conversations {

namespace fs = std::filesystem;

inline constexpr std::uintmax_t LIST_WHOLE_MAX = 2'097'152;
inline constexpr std::size_t LIST_HEAD_BYTES = 16'384;
inline constexpr std::uintmax_t HISTORY_TAIL_BYTES = 4'194'304;
inline constexpr std::size_t HISTORY_MAX_LINES = 1500;

// A front-end session id becomes a transcript file name: 1 to 128 of [A-Za-z0-9-], checked before
// any file is touched.
std::expected<void, common::Error> check_session_id(std::string_view session_id);

struct ResumableSession {
    std::string session_id, jsonl_path;
    std::uint64_t modified_ms = 0, size_bytes = 0;
    std::string first_user_text;
    std::uint32_t user_turn_count = 0;
};
nlohmann::ordered_json to_json(const ResumableSession& row);

// The conversations under `transcripts` (~/.claude/projects) of the folder `cwd`, newest first.
std::expected<std::vector<ResumableSession>, common::Error> list_resumable(const fs::path& transcripts, const fs::path& cwd);
// The last lines of a transcript, raw; none when it does not exist.
std::expected<std::vector<std::string>, common::Error> load_history(const fs::path& transcript);

// Lines as the edits see them: "\n" ends a line, a "\r" before it is dropped, no empty line after
// a final "\n"; joined back with "\n" and one final "\n" when not empty.
std::vector<std::string_view> split_lines(std::string_view text);
std::string join_lines(const std::vector<std::string>& lines);

// Cuts the last `n` user turns (0 counts as 1) off the transcript in place; the lines kept.
std::expected<std::uint32_t, common::Error> rewind(const fs::path& transcript, std::uint32_t n, std::string_view session_id);
// A new conversation beside the transcript with every line before the one whose `uuid` is
// `fork_at`; its session id.
std::expected<std::string, common::Error> fork_at(const fs::path& transcript, std::string_view fork_at_uuid, std::string_view session_id);
// A new conversation beside the transcript with all its lines; its session id.
std::expected<std::string, common::Error> duplicate(const fs::path& transcript, std::string_view session_id);

shell::Outcome list_resumable_sessions(shell::Ctx& ctx, const shell::Args& args);
shell::Outcome chat_load_history(shell::Ctx& ctx, const shell::Args& args);
shell::Outcome rewind_session(shell::Ctx& ctx, const shell::Args& args);
shell::Outcome chat_fork_at_uuid(shell::Ctx& ctx, const shell::Args& args);
shell::Outcome chat_duplicate_session(shell::Ctx& ctx, const shell::Args& args);

} // namespace app::chat::conversations

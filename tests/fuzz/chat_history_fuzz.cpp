// Any bytes may stand in a session's transcript (a .jsonl cut by a crash, or written by a newer
// CLI) when a chat reads its history back and the conversation lists read its turns and last
// message. Each answers lines or texts that are valid UTF-8, within their bounds, or nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "base/claude_paths.hpp"
#include "chat/conversations.hpp"
#include "common/file.hpp"
#include "common/text.hpp"
#include "fuzz_home.hpp"
#include "sessions/conversations.hpp"
#include "sessions/transcripts.hpp"

namespace {

namespace fs = std::filesystem;
namespace history = app::chat::conversations;
namespace transcripts = app::sessions::transcripts;

void utf8_or_abort(std::string_view text) {
    if (!common::text::is_valid_utf8(text)) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fs::path home = test_support::fuzz_home("chat-history-fuzz");
    static const fs::path cwd = home / "work";
    static const fs::path transcripts_dir = home / ".claude" / "projects";
    static const fs::path file = [] {
        const fs::path dir = transcripts_dir / app::claude_paths::project_dir_name(cwd);
        fs::create_directories(dir);
        return dir / "0b7f2c1e-0000-4000-8000-000000000001.jsonl";
    }();
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (!common::file::write_atomic(file, bytes)) std::abort();

    auto lines = history::load_history(file);
    if (!lines) std::abort();
    if (lines->size() > history::HISTORY_MAX_LINES) std::abort();
    for (const auto& line : *lines) {
        if (line.empty()) std::abort();
        utf8_or_abort(line);
        if (auto said = transcripts::message_text(line)) {
            utf8_or_abort(said->first);
            utf8_or_abort(said->second);
        }
    }

    auto rows = history::list_resumable(transcripts_dir, cwd);
    if (!rows || rows->size() > 1) std::abort();
    for (const auto& row : *rows) {
        if (row.size_bytes != size) std::abort();
        utf8_or_abort(row.first_user_text);
    }

    const auto [role, last] = app::sessions::conversations::last_message(file, size);
    utf8_or_abort(role);
    utf8_or_abort(last);
    (void)transcripts::is_automated_transcript(file);
    return 0;
}

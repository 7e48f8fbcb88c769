#pragma once
// The history of past conversations of every project and engine in one list, most recent first:
// Claude transcripts on disk, Codex threads from the shared app-server, Grok sessions' files.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "base/state.hpp"
#include "common/clock.hpp"
#include "sessions/session_titles.hpp"
#include "shell/bridge.hpp"

namespace app::sessions::conversations {

struct ConversationEntry {
    std::string project_id{}, project_name{}, project_path{}, session_id{}, label{};
    bool saved = false, opened = false;
    std::string engine{};
    std::optional<std::string> model{};
    std::uint64_t modified_ms = 0, size_bytes = 0;
    std::string last_text{}, last_role{}, ai_title{}, last_prompt{}, gen_title{};
};
nlohmann::ordered_json to_json(const ConversationEntry& e);

// Codex's "thread/list", as the list needs it.
class ThreadSource {
public:
    enum class Failure { failed, timed_out };
    virtual ~ThreadSource() = default;
    // The app-server's client is there (started when needed); the error says why not.
    virtual std::expected<void, common::Error> ensure_started() = 0;
    // "thread/list" {"cwd": cwd, "limit": 100}, waiting at most `limit`.
    virtual std::expected<nlohmann::json, Failure> thread_list(const std::string& cwd, std::chrono::milliseconds limit) = 0;
};

inline constexpr std::chrono::seconds THREAD_LIST_TTL{120};
inline constexpr std::chrono::seconds THREAD_LIST_LIMIT{30};

// The last answers of "thread/list" per project path; kept for the process.
class ThreadListCache {
public:
    explicit ThreadListCache(const common::Clock& clock = common::SystemClock::instance()) : clock_(clock) {}
    std::optional<nlohmann::json> fresh(const std::string& key);
    std::optional<nlohmann::json> last(const std::string& key);
    void store(const std::string& key, nlohmann::json value);
    static ThreadListCache& global();

private:
    const common::Clock& clock_;
    std::mutex mu_;
    std::map<std::string, std::pair<std::chrono::steady_clock::time_point, nlohmann::json>> map_;
};

// (role, text clipped to 160) of the last message in the transcript's last 64 KiB.
std::pair<std::string, std::string> last_message(const std::filesystem::path& path, std::uint64_t size);
// The end of a transcript: its last message, and the model of its last answer (none in its last
// 64 KiB, or only the CLI's own "<synthetic>" ones).
struct TranscriptEnd {
    std::string role, text;
    std::optional<std::string> model;
};
TranscriptEnd transcript_end(const std::filesystem::path& path, std::uint64_t size);

struct Sources {
    ThreadSource* codex = nullptr; // none: Codex threads are not listed
    ThreadListCache* cache = nullptr;
    // The AI titles, when there is a service.
    std::shared_ptr<titles::TitleService> titles{};
    ai_oneshot::OneShotQueue* queue = nullptr;
    titles::Emitter emit{};
};

std::vector<ConversationEntry> collect_conversations(const std::vector<state::Project>& projects,
                                                     std::map<std::string, std::set<std::string>>& seen);
std::vector<ConversationEntry> list_conversations(const std::vector<state::Project>& projects, const Sources& sources);

shell::Outcome list_conversations_command(shell::Ctx& ctx, const shell::Args& args);

} // namespace app::sessions::conversations

#pragma once
// Short titles written by a model for the sessions nobody named: one decision pass per listing,
// within a launch budget of 30 one-shot calls, the accepted titles kept in session-titles.json and
// sent to the front end as "session-title-updated".
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/ai_oneshot.hpp"
#include "common/clock.hpp"
#include "sessions/transcript_titles.hpp"
#include "shell/shell.hpp"

namespace app::sessions::titles {

struct TitleEntry {
    std::string title;
    std::uint64_t generated_ms = 0;
    std::uint32_t user_msgs_at_generation = 0;
};

struct NameCandidate {
    std::string session_id, label, ai_title;
    std::optional<std::filesystem::path> transcript{};
    std::uint64_t modified_ms = 0;
    bool open = false;
};

using ExcerptOf = std::function<std::optional<UserExcerpt>(const std::filesystem::path&)>;
using Emitter = std::shared_ptr<std::function<void(const std::string& session_id, const std::string& title)>>;

inline constexpr std::uint32_t LAUNCH_BUDGET = 30;
inline constexpr std::uint32_t KEPT_FOR_ACTIVE = 5;

// The title a model answered, or none when it is not one.
std::optional<std::string> validate_title(std::string_view answer);
// The 329-byte preamble, then the excerpt's messages, secrets masked.
std::string title_prompt(const UserExcerpt& excerpt);

class TitleService : public std::enable_shared_from_this<TitleService> {
public:
    static std::shared_ptr<TitleService> create(std::filesystem::path file, const common::Clock& clock = common::SystemClock::instance());

    std::optional<std::string> title_of(std::string_view session_id);
    // One decision pass: the number of calls queued.
    std::size_t consider(const std::vector<NameCandidate>& candidates, const ExcerptOf& excerpt_of, ai_oneshot::OneShotQueue& queue,
                         const Emitter& emit);
    std::uint32_t calls();
    // The reason the session was last skipped for, as logged.
    std::optional<std::string> skip_reason(std::string_view session_id);

private:
    TitleService(std::filesystem::path file, const common::Clock& clock);
    struct State {
        std::map<std::string, TitleEntry> cache;
        bool loaded = false;
        std::map<std::string, std::pair<std::uint64_t, std::uint32_t>> queued;
        std::set<std::string> rejected;
        std::map<std::string, std::string> last_skip;
        std::uint32_t calls = 0;
    };
    void load_locked();
    void log_once(const std::string& session_id, std::string_view reason);
    void complete(const std::string& session_id, std::uint32_t user_msgs, const ai_oneshot::RunResult& outcome, const Emitter& emit);
    std::uint64_t now() const;

    const std::filesystem::path file_;
    const common::Clock& clock_;
    const std::uint64_t launched_ms_;
    std::mutex mu_;
    State state_;
};

// The process-wide service, made on the first call that finds the data root.
std::shared_ptr<TitleService> global();
// Emits "session-title-updated" {session_id, title} to every window.
Emitter emitter(shell::Shell& shell);

} // namespace app::sessions::titles

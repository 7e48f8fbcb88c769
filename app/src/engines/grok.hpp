#pragma once
// Grok sessions: no process between messages; each user message runs one `grok` process (a
// turn) whose streaming JSON feeds the terminal's chat state, one turn at a time per session with
// at most 8 messages waiting. A waiter thread per turn watches the process (grok_watch), ends the
// turn and starts the next waiting message.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/clock.hpp"
#include "common/fd.hpp"
#include "common/process.hpp"
#include "common/thread.hpp"

namespace app::engines {

bool is_grok_model(std::string_view model);

namespace grok {

inline constexpr std::size_t MAX_PENDING = 8;
// The words of a GROK_BUSY refusal.
inline constexpr std::string_view BUSY = "a turn is already running on this session";
inline constexpr std::string_view RESUME_NOTICE = R"({"type":"system","subtype":"kestrune_notice","code":"resume_restarted"})";

// A reader of one output pipe of a turn; destroying it waits for it to end.
class Reader {
public:
    virtual ~Reader() = default;
};

// What a turn needs of its terminal's chat state: the tracker, the stream readers and the clocks
// they keep. The chat engine gives one per Grok terminal; tests give their own.
class TurnPort {
public:
    virtual ~TurnPort() = default;
    // The turn opened in the chat state, named for `lines_done`.
    virtual std::uint64_t turn_start() = 0;
    // Every line of the process that ran `turn` has been read.
    virtual void lines_done(std::uint64_t turn) = 0;
    virtual void turn_abort(std::string_view reason) = 0;
    virtual void set_session_id(std::string_view session_id) = 0;
    // A line of type "result" was ingested since the turn started.
    virtual bool result_seen() = 0;
    // Reads a pipe of the turn's process line by line into the chat state; `ends` is the process's
    // pidfd, whose readiness ends the reading even while something it started holds the pipe.
    virtual std::expected<std::unique_ptr<Reader>, common::Error> read(common::UniqueFd pipe, bool is_stdout, int ends) = 0;
    // A "chat_event" line of stdout that the tracker does not see.
    virtual std::expected<void, common::Error> emit_line(std::string_view line) = 0;
    // Kept by the readers: the last output line, and the last input or result; the flag is cleared
    // by the reader on a result line.
    virtual std::atomic<std::int64_t>& last_output_ms() = 0;
    virtual std::atomic<std::int64_t>& last_input_ms() = 0;
    virtual std::atomic<bool>& in_flight() = 0;
};

class GrokRegistry;

struct SpecSettings {
    std::filesystem::path cwd;
    std::optional<std::string> model{}, rules{}, effort{};
    bool skip_permissions = false, trust = false;
};

// One terminal's Grok session.
class GrokSpec {
public:
    GrokSpec(SpecSettings settings, std::string session_id, bool has_session, std::shared_ptr<TurnPort> port);

    const SpecSettings settings;
    const std::shared_ptr<TurnPort> port;

    std::atomic<bool> has_session{false};
    std::atomic<std::uint32_t> pid{0};
    std::atomic<bool> stop_requested{false}, dead_resume{false}, fresh_retry{false};

    std::string session_id();
    void set_session_id(std::string id);
    std::string last_prompt();
    std::size_t pending_size();

    // Takes `pid` (0 from then on) and SIGKILLs the turn's `grok` process alone, through its
    // handle: a process already reaped is never signalled. Concurrent calls kill once.
    void kill_current_turn();
    // The terminal is gone: its waiting messages are dropped and its running turn is killed as a
    // stopped one, so that nothing more runs for it.
    void retire();

private:
    friend class GrokRegistry;
    friend struct Turns;
    friend std::expected<void, common::Error> run_turn(GrokRegistry&, const std::shared_ptr<GrokSpec>&, std::string_view, std::string);
    friend void stop_turn(GrokRegistry&, const std::shared_ptr<GrokSpec>&, std::string_view);
    std::mutex session_mu_, pending_mu_, prompt_mu_, current_mu_;
    std::string session_id_;
    std::deque<std::string> pending_;
    std::string last_prompt_;
    std::shared_ptr<common::process::Child> current_;
};

// How the engine waits: the injected clock and the watch's poll period.
struct Timing {
    const common::Clock* clock = &common::SystemClock::instance();
    std::chrono::milliseconds poll{200};
};

// Grok sessions by terminal id, and the waiter threads of their turns. Its lock is held only to
// find, insert, remove or copy entries.
class GrokRegistry {
public:
    explicit GrokRegistry(Timing timing = {});
    ~GrokRegistry();
    GrokRegistry(const GrokRegistry&) = delete;
    GrokRegistry& operator=(const GrokRegistry&) = delete;

    std::shared_ptr<GrokSpec> get(std::string_view term_id) const;
    void insert(std::string term_id, std::shared_ptr<GrokSpec> spec);
    std::shared_ptr<GrokSpec> remove(std::string_view term_id);
    bool contains(std::string_view term_id) const;
    bool any_in_flight() const;
    std::vector<std::pair<std::string, std::shared_ptr<GrokSpec>>> entries() const;

    // At exit: kills every running turn's `grok` process, then joins every waiter.
    void shutdown();

    const Timing& timing() const { return timing_; }
    bool closing() const { return closing_.load(); }
    common::ThreadGroup& waiters() { return waiters_; }

private:
    Timing timing_;
    std::atomic<bool> closing_{false};
    mutable std::mutex mu_;
    std::map<std::string, std::shared_ptr<GrokSpec>, std::less<>> map_;
    common::ThreadGroup waiters_;
};

// The chat commands' entry points.
std::expected<void, common::Error> run_turn(GrokRegistry& registry, const std::shared_ptr<GrokSpec>& spec, std::string_view term_id,
                                          std::string message);
void launch_pending(GrokRegistry& registry, const std::shared_ptr<GrokSpec>& spec, std::string_view term_id);
// The interrupt: stop_requested, then the turn's tree, deepest first; with nothing running the
// waiting messages start.
void stop_turn(GrokRegistry& registry, const std::shared_ptr<GrokSpec>& spec, std::string_view term_id);

// SIGKILL to everything under `pid`, deepest first, then to `pid`, which must be a child of
// `parent` (0: this process) when it is signalled: a pid is only ever signalled through a pidfd
// opened while it was still the child we found.
void kill_tree(pid_t pid, pid_t parent = 0);

// The arguments of one turn, as run_turn_inner builds them.
std::vector<std::string> turn_args(const SpecSettings& settings, std::string_view message, bool resume, std::string_view session_id);
// The reasoning-effort flag's value: trimmed low|medium|high|xhigh, else none (a warning unless blank).
std::optional<std::string> effort_flag(std::optional<std::string_view> effort);

// Where the session's history lies, for chat start's resume check.
bool history_exists(const std::filesystem::path& cwd, std::string_view session_id);

} // namespace grok

// The shared state object of the shell.
using grok::GrokRegistry;

} // namespace app::engines

#pragma once
// One-shot passes: one `claude` process started for a single prompt (a scheduled task, a learning
// review, a renewal summary, a Chief job), answered, then stopped. At most one pass of a kind runs
// at a time for one agent of one home. Its permission requests are decided like the agent's own;
// those that need the owner become pending approvals tied to the pass's run id, whose answers are
// written to the pass's standard input and which are withdrawn when the pass ends.
//
// run() blocks its calling thread for the whole pass. The pieces it is made of (the slot registry,
// the stdout reader, the line writer, the final wait) serve the machine's tool-less pass too.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "claude/claude_cli.hpp"
#include "claude/output_lines.hpp"
#include "claude/stream.hpp"
#include "common/fd.hpp"
#include "common/process.hpp"
#include "base/home.hpp"
#include "policy/approvals.hpp"
#include "runner/ask.hpp"
#include "runner/ctx.hpp"
#include "claude/pass.hpp"

namespace dudove::oneshot {

namespace fs = std::filesystem;
using claude_cli::Line;
using claude_cli::PassTools;

inline constexpr std::size_t MAX_ANSWER_CHARS = 12'000;
inline constexpr std::string_view TRUNCATION_MARK = "\n\n… (tronqué)";
// The pseudo agent of the machine's tool-less pass.
inline constexpr std::string_view MACHINE_AGENT = "~machine";
// No stdout line is held longer than this: one runaway line must not take the daemon's memory.
// Of a longer line only the result is read, each of its texts cut to LONG_LINE_STRING_CHARS
// characters: more than the answer keeps, so masking still sees a secret across the answer's cut.
inline constexpr std::size_t MAX_LINE_BYTES = claude_cli::MAX_LINE_BYTES;
inline constexpr std::size_t LONG_LINE_STRING_CHARS = MAX_ANSWER_CHARS + 4096;

// Nothing, or "genre de passe invalide : \"…\"".
std::expected<void, std::string> check_kind(std::string_view kind);

// The ownership of one entry (home, agent, kind) of the process-wide pass registry. Dropping it
// removes the entry.
class RunSlot {
public:
    // "passe « {kind} » déjà en cours pour cet agent" when the same entry is taken.
    static std::expected<RunSlot, std::string> take(const fs::path& home, std::string_view agent,
                                                    std::string_view kind);
    // The pass's claude, once started; cleared when its dialogue ends so that stop_agent no
    // longer signals it.
    void set_pid(std::optional<pid_t> pid);

    RunSlot(RunSlot&& other) noexcept;
    RunSlot& operator=(RunSlot&&) = delete;
    RunSlot(const RunSlot&) = delete;
    ~RunSlot();

private:
    RunSlot(fs::path home, std::string agent, std::string kind);
    fs::path home_;
    std::string agent_;
    std::string kind_;
    bool owned_ = true;
};

// Items from a pass's stdout reader to the pass. The end mark closes it; the pass dropping its
// end makes the reader stop.
class Items {
public:
    enum class Status { item, end, timeout };
    struct Next {
        Status status;
        std::optional<Line> line;
    };

    // false once nobody receives any more.
    bool push(Line line);
    void end();
    // The next item, waiting at most until `deadline`; once it has passed, a time-out even when
    // items wait.
    Next next_until(std::chrono::steady_clock::time_point deadline);
    // The pass no longer receives.
    void hang_up();
    // Hands each item to `handle` until the end mark, `handle` returning false or the deadline, then
    // hangs up; true when the deadline ended it.
    bool feed_until(std::chrono::steady_clock::time_point deadline, const std::function<bool(const Line&)>& handle);

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Line> queue_;
    bool ended_ = false;
    bool hung_up_ = false;
};

// A pass's stdout reader: the queue its receiver keeps, and the thread, whose stop ends the
// reading once what is already in the pipe has been read.
struct Reader {
    std::shared_ptr<Items> items;
    std::jthread thread;
};

// Starts the reader of a pass's standard output: each line (without its end) goes to `on_line`
// first, then its items are pushed. The end of the output, a read error, a line that is not
// valid UTF-8 or the thread's stop ends it with the end mark. Fails when no thread can be made.
std::expected<Reader, std::string> start_reader(common::UniqueFd out,
                                                std::function<void(std::string_view line)> on_line = {});
// Starts the drainer of a pass's standard error; its stop ends it like the end of the pipe.
std::expected<std::jthread, std::string> start_drainer(std::string label, common::UniqueFd err);

// A pass's claude once started: the child, its stdin (shared with the approvals), the items of
// its stdout and the two threads reading its pipes (stopped and joined before the child goes).
struct Started {
    common::process::Child child;
    permissions::StdinHandle in;
    std::shared_ptr<Items> items;
    std::jthread reader;
    std::jthread drainer;
};

// Starts claude for a pass holding `slot`: stderr goes to a drainer under `label`, stdout to a
// reader calling `on_line`; `announce` runs once both are read, then the prompt is sent. Any
// failure kills and reaps the process group before the error comes back.
std::expected<Started, std::string> start_pass(const common::process::Spec& command, RunSlot& slot,
                                               std::string label,
                                               std::function<void(std::string_view line)> on_line,
                                               const std::function<void()>& announce, std::string_view prompt);

// Ends a started pass: closes stdin (once no approval holds it), frees the slot's pid, interrupts
// a claude that gave no result and reaps it, with more grace for one that did; then ends the
// reader and the drainer.
void end_pass(Started& started, RunSlot& slot, bool answered, std::string_view agent, const runner::PassEnd& timing);

// One whole line under the handle's lock; "stdin de claude : {}" on failure.
std::expected<void, std::string> write_line(const permissions::StdinHandle& in, std::string_view line);
// Waits for the child's end within `grace`; then kills its group and waits.
void reap(common::process::Child& child, std::chrono::milliseconds grace, std::string_view agent);
// A text over MAX_ANSWER_CHARS characters is cut there and given the truncation mark.
std::string bounded(std::string_view text);
// Files to the owner by Telegram go without asking; everything else is runner::decide_ask.
runner::AskDecision file_or_decide(const runner::Ctx& ctx, std::string_view agent, std::string_view request_id,
                                   std::string_view tool, const nlohmann::json& input);

// The base path of a pass's files in the run folder: "{agent}-oneshot-{kind}".
fs::path pass_base(const home::Home& home, std::string_view agent, std::string_view kind);

std::expected<Outcome, std::string> run(runner::Ctx& ctx, const OneShot& shot);

// SIGINT to every pass of the agent now, SIGKILL `kill_after` later (on the process's timer) to
// those still in dialogue. Returns how many were signalled.
std::size_t stop_agent(const fs::path& home, std::string_view agent,
                       std::chrono::milliseconds kill_after = std::chrono::seconds(5));
// The same for every pass of that kind on the home, whichever agent runs it.
std::size_t stop_kind(const fs::path& home, std::string_view kind,
                      std::chrono::milliseconds kill_after = std::chrono::seconds(5));
// True as soon as the agent has no pass left; false after `limit`.
bool wait_agent_idle(const fs::path& home, std::string_view agent, std::chrono::milliseconds limit);

} // namespace dudove::oneshot

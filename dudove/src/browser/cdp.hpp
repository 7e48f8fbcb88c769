#pragma once
// The DevTools connection of the headless backend: a Chromium started with
// --remote-debugging-pipe, commands on its descriptor 3, replies and events on its descriptor 4,
// never a network port. Every frame may carry page content, cookies or typed text: buffers are
// zeroed once handled and only sizes, counts and method names are logged.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "browser/backend.hpp"
#include "common/fd.hpp"
#include "common/process.hpp"

namespace dudove::browser::cdp {

using Json = nlohmann::json;

struct CdpEvent {
    std::string method;
    std::optional<std::string> session;
    Json params; // null when the frame has none
};

inline constexpr std::size_t EVENT_QUEUE = 1024;
inline constexpr std::size_t MAX_FRAME = 64u << 20; // JSON bytes, without the NUL

// The reader's queue to the event loop. Ordinary events are bounded and dropped when it is full;
// Fetch events are never dropped (a paused request left unanswered hangs its page for good) and
// the loop takes them first.
class EventQueue {
public:
    enum class Push { Queued, Full, NoReceiver };
    Push push(CdpEvent event);
    // Blocks until an event comes; nothing once the sender is gone and the queue is empty.
    std::optional<CdpEvent> pop();
    void close_sender();
    void close_receiver();

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<CdpEvent> fetch_, other_;
    bool sender_ = true, receiver_ = true;
};

// The receiving end handed to the event loop; a second take gets one that is already disconnected.
class EventReceiver {
public:
    explicit EventReceiver(std::shared_ptr<EventQueue> queue) : queue_(std::move(queue)) {}
    EventReceiver(EventReceiver&&) = default;
    EventReceiver& operator=(EventReceiver&&) = default;
    ~EventReceiver() {
        if (queue_) queue_->close_receiver();
    }
    std::optional<CdpEvent> recv() { return queue_ ? queue_->pop() : std::nullopt; }

private:
    std::shared_ptr<EventQueue> queue_;
};

class CdpTransport {
public:
    virtual ~CdpTransport() = default;
    virtual Result<Json> send(std::string_view method, const Json& params, const std::optional<std::string>& session,
                              std::chrono::milliseconds limit) = 0;
    virtual Done send_nowait(std::string_view method, const Json& params, const std::optional<std::string>& session) = 0;
    virtual EventReceiver take_events() = 0;
    virtual bool alive() const = 0;
    virtual void shutdown() = 0;
    virtual void after_event() {}
    virtual bool take_resync() = 0;
};

// One waiting caller's reply: filled by the reader, or disconnected when the reader ends.
struct ReplySlot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Json> reply;
    bool disconnected = false;
};

struct PendingReplies {
    std::mutex mu;
    std::map<std::uint64_t, std::shared_ptr<ReplySlot>> waiting;
};

// The Chromium child under one lock; reaped once, never signalled after.
struct ChildHandle {
    std::mutex mu;
    common::process::Child child;
    bool reaped = false;
};

// SIGKILL to the child's whole group; with `wait`, reaps it too.
void reap_child(ChildHandle& child, bool wait);

// The 20 arguments of the product's Chromium for a profile folder.
std::vector<std::string> chrome_args(const std::filesystem::path& profile);

class PipeTransport final : public CdpTransport {
public:
    // Chromium from `chrome` with `chrome_args(profile)` then `extra`.
    static Result<std::shared_ptr<PipeTransport>> spawn_with(const std::filesystem::path& chrome,
                                                            const std::filesystem::path& profile,
                                                            const std::vector<std::string>& extra);
    // The same over any program and arguments (the fake Chromium of the tests).
    static Result<std::shared_ptr<PipeTransport>> spawn_program(const std::filesystem::path& program,
                                                               std::vector<std::string> args);
    ~PipeTransport() override;
    PipeTransport(const PipeTransport&) = delete;
    PipeTransport& operator=(const PipeTransport&) = delete;

    Result<Json> send(std::string_view method, const Json& params, const std::optional<std::string>& session,
                      std::chrono::milliseconds limit) override;
    Done send_nowait(std::string_view method, const Json& params, const std::optional<std::string>& session) override;
    EventReceiver take_events() override;
    bool alive() const override { return alive_->load(); }
    void shutdown() override;
    bool take_resync() override { return overflow_->exchange(false); }

    pid_t pid() const { return pid_; }

private:
    PipeTransport() = default;
    Done write_frame(std::string& bytes, std::chrono::steady_clock::time_point deadline);

    std::shared_ptr<PendingReplies> pending_;
    std::shared_ptr<std::atomic<bool>> alive_, overflow_;
    std::shared_ptr<ChildHandle> child_;
    std::shared_ptr<EventQueue> queue_;
    std::mutex events_mu_;
    bool events_taken_ = false;
    std::atomic<std::uint64_t> next_id_{1};
    std::mutex writer_mu_;
    common::UniqueFd writer_;
    pid_t pid_ = -1;
    // Each ends when its pipe closes, which the kill of the group brings about.
    std::jthread reader_, stderr_;
};

// --- Frames, exposed for their tests.

// The command frame: compact JSON (id, method, params, sessionId) and its NUL.
std::optional<std::string> encode_command(std::uint64_t id, std::string_view method, const Json& params,
                                          const std::optional<std::string>& session);
// One frame without its NUL; lone UTF-16 surrogate escapes are repaired when the plain parse fails.
std::expected<Json, std::string> parse_frame(std::string_view frame);
// The value of `"key":"…"` in raw bytes: 1–128 of [A-Za-z0-9._-], else nothing.
std::optional<std::string> find_string_field(std::string_view frame, std::string_view key);
// The error text of a reply, or its "result" (null when absent).
Result<Json> reply_result(std::string_view method, const Json& reply);
// Overwrites every string of the value, at any depth, with zeros.
void wipe_json(Json& value);

} // namespace dudove::browser::cdp

/*
 * Reads one pipe of a chat's process on a small thread, cuts it into lines and passes each through
 * the tracker before sending it to the windows. Other threads meet the readers through
 * ReaderShared, where one mutex and one condition variable guard both the count of open readers
 * and the table of awaited answers, so the end of the last reader also wakes those who wait for an
 * answer. A request id has to be registered before its answer can come, and waiting for it uses it
 * up.
 */
#include "chat/session_state.hpp"

#include <algorithm>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/log.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "common/thread.hpp"

namespace app::session_state {

namespace {

constexpr std::size_t SMALL_STACK = 256 * 1024;
constexpr std::string_view READER_TARGET = "kestrune::chat";

} // namespace

// The object lives on the heap and body_ is set before pthread_create, since the new thread may
// use both through the raw pointer before this function returns.
std::expected<std::unique_ptr<SmallThread>, common::Error> SmallThread::start(std::move_only_function<void(std::stop_token)> body) {
    std::unique_ptr<SmallThread> t(new SmallThread());
    t->body_ = std::move(body);
    pthread_attr_t attr;
    ::pthread_attr_init(&attr);
    ::pthread_attr_setstacksize(&attr, SMALL_STACK);
    pthread_t handle;
    const int rc = ::pthread_create(&handle, &attr, &SmallThread::run, t.get());
    ::pthread_attr_destroy(&attr);
    if (rc != 0) return std::unexpected(common::Error::io(std::string("thread: ") + std::strerror(rc)));
    t->handle_ = handle;
    return t;
}

// An exception that left a thread's entry function would end the whole process, so one derived
// from std::exception is logged and ends this thread alone; done_ is set either way.
void* SmallThread::run(void* self) {
    auto* t = static_cast<SmallThread*>(self);
    try {
        t->body_(t->stop_.get_token());
    } catch (const std::exception& e) {
        log::error(READER_TARGET, "thread ended by an exception", {{"error", e.what()}});
    }
    t->done_ = true;
    return nullptr;
}

// The stop is requested before the join, or the join could wait on a pipe that stays open. A
// thread cannot join itself, so a release from within it detaches instead.
SmallThread::~SmallThread() {
    stop_.request_stop();
    if (::pthread_equal(static_cast<pthread_t>(handle_), ::pthread_self())) ::pthread_detach(static_cast<pthread_t>(handle_));
    else ::pthread_join(static_cast<pthread_t>(handle_), nullptr);
}

bool ReaderShared::wait_drained(std::chrono::milliseconds limit) {
    std::unique_lock lock(readers_mu_);
    return readers_cv_.wait_for(lock, limit, [this] { return readers_open_ == 0; });
}

void ReaderShared::reader_started() {
    std::lock_guard lock(readers_mu_);
    ++readers_open_;
}

void ReaderShared::reader_ended() {
    {
        std::lock_guard lock(readers_mu_);
        --readers_open_;
    }
    readers_cv_.notify_all();
}

// Must come before the request is written to the process, because answered drops an id it does not
// find here. Registering an id again sets it back to unanswered.
void ReaderShared::expect_answer(std::string request_id) {
    std::lock_guard lock(readers_mu_);
    awaited_.insert_or_assign(std::move(request_id), false);
}

void ReaderShared::answered(std::string_view request_id) {
    {
        std::lock_guard lock(readers_mu_);
        auto it = awaited_.find(request_id);
        if (it == awaited_.end()) return;
        it->second = true;
    }
    readers_cv_.notify_all();
}

// The entry is erased whether or not the answer came, so a second wait for the same id gives false
// at once, as an unregistered id does. The wait also ends when no reader is open, since nobody is
// left to bring the answer.
bool ReaderShared::wait_answer(std::string_view request_id, std::chrono::milliseconds limit) {
    std::unique_lock lock(readers_mu_);
    auto it = awaited_.find(request_id);
    if (it == awaited_.end()) return false;
    readers_cv_.wait_for(lock, limit, [&] { return it->second || readers_open_ == 0; });
    const bool got = it->second;
    awaited_.erase(it);
    return got;
}

// shell and clock are captured by reference and must outlive the thread; the pipe and the hooks
// move into it. The generation is fixed for the reader's life, which lets on_line recognise lines
// of a process that a later spawn replaced.
std::expected<std::unique_ptr<SmallThread>, common::Error> spawn_reader(shell::Shell& shell, std::string term_id, common::UniqueFd pipe,
                                                                      bool is_stdout, int ends, std::shared_ptr<ReaderShared> shared,
                                                                      std::shared_ptr<Tracker> tracker, ReaderHooks hooks,
                                                                      const common::Clock& clock) {
    // Taken now, before the thread runs: the caller emitted "spawned" first.
    const std::uint64_t generation = tracker->generation();
    common::UniqueFd ends_copy(ends >= 0 ? ::fcntl(ends, F_DUPFD_CLOEXEC, 0) : -1);
    // Counted here and not in the thread, so that a wait_drained called right after this function
    // cannot find zero readers before the thread has begun. A failed start takes the count back.
    shared->reader_started();
    auto* counted = shared.get();
    auto started = SmallThread::start([&shell, term = std::move(term_id), fd = std::move(pipe), is_stdout, ends = std::move(ends_copy),
                               shared = std::move(shared), tracker = std::move(tracker), hooks = std::move(hooks), &clock,
                               generation](std::stop_token stop) mutable {
        const std::string_view stream = is_stdout ? "stdout" : "stderr";
        common::StoppableRead read(stop, ends.get());
        bool session_found = false;
        std::string pending;
        char buf[8192];
        // Where a line's time goes between its read and its event, for the one who asks (trace).
        const bool traced = log::enabled(log::Level::trace, READER_TARGET);
        std::chrono::steady_clock::time_point read_at;
        // The tracker sees the line before the windows do. The chat_event goes out even when the
        // tracker ignores the line as one of an older generation.
        auto handle = [&](std::string_view raw) {
            if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
            if (raw.empty()) return;
            // A stray invalid byte must not make the session deaf.
            std::string owned = common::text::is_valid_utf8(raw) ? std::string(raw) : common::text::utf8_lossy(raw);
            const std::string_view line = owned;
            shared->last_output_ms = std::max<std::int64_t>(0, clock.now_ms());
            // The chat is known by its session before the tracker tells anyone of it: a schedule
            // fired on that news must find the chat, not a terminal of the same conversation.
            LineSeen seen;
            if (is_stdout && !session_found && hooks.session_id)
                seen = [&](const LineFacts& found) {
                    if (!found.session_id) return;
                    session_found = true;
                    hooks.session_id(term, *found.session_id);
                };
            const LineFacts facts = tracker->on_line(term, stream, line, generation, seen);
            if (!is_stdout && hooks.stderr_line) hooks.stderr_line(term, line);
            if (facts.answered) shared->answered(*facts.answered);
            if (hooks.allow)
                for (const auto& id : facts.allowed_at_once) hooks.allow(term, id);
            // The end of a turn also moves last_user_input_ms, so a delay measured from it starts
            // when the turn finished, not when it was asked for.
            if (facts.turn_ended) {
                shared->last_user_input_ms = std::max<std::int64_t>(0, clock.now_ms());
                shared->in_flight = false;
                log::debug(READER_TARGET, "turn ended, in_flight cleared", {{"term_id", term}});
            }
            nlohmann::ordered_json event{{"term_id", term}, {"line", line}, {"stream", stream}};
            if (auto sent = shell.emit("chat_event", shell::ALL_WINDOWS, common::json::compact(event)); !sent)
                log::warn(READER_TARGET, "emit failed", {{"error", sent.error()}});
            if (traced) {
                const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - read_at).count();
                log::write(log::Level::trace, READER_TARGET, "ligne émise",
                           {{"term_id", term}, {"stream", stream}, {"text_delta", line.find("\"text_delta\"") != std::string_view::npos},
                            {"since_read_us", us}});
            }
        };
        for (;;) {
            const ssize_t n = read(fd.get(), buf, sizeof buf);
            if (traced) read_at = std::chrono::steady_clock::now();
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (n < 0) log::debug(READER_TARGET, "reader done", {{"term_id", term}, {"stream", stream}, {"error", common::errno_text(errno)}});
                break;
            }
            pending.append(buf, static_cast<std::size_t>(n));
            std::size_t start = 0;
            // A read may stop in the middle of a line. With ab, a newline and cd in pending, ab is
            // handled, start becomes 3, and the erase after the loop leaves cd for the next read
            // to complete.
            for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
                handle(std::string_view(pending).substr(start, nl - start));
            pending.erase(0, start);
        }
        if (!pending.empty()) handle(pending);
        // The pipe is closed before the count drops, so whoever wait_drained releases finds it
        // closed already.
        fd.reset();
        shared->reader_ended();
    });
    if (!started) counted->reader_ended();
    return started;
}

} // namespace app::session_state

#pragma once
// Named threads whose bodies never take the process down: an escaping exception is logged with
// the thread's full name and the thread ends quietly.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/fd.hpp"

namespace common {

// Starts `body` on a new thread named `name` (the OS name is cut to 15 bytes; logs use the full
// name), which its owner stops and joins: `body` receives the thread's stop token and may own
// what cannot be copied (a pipe, a promise). Fails with the system's reason when no thread can
// be made.
std::expected<std::jthread, std::string> spawn_owned(std::string name,
                                                     std::move_only_function<void(std::stop_token)> body);

using Spawner = std::function<std::expected<std::jthread, std::string>(std::string, std::function<void(std::stop_token)>)>;

// Threads started on demand (a login, a review, a summary pass) and owned by one object: the
// finished ones are joined as new ones start, and every one of them when the group closes.
class ThreadGroup {
public:
    ThreadGroup() = default;
    ThreadGroup(const ThreadGroup&) = delete;
    ThreadGroup& operator=(const ThreadGroup&) = delete;
    ~ThreadGroup() { close(); }

    // Starts `body` through `spawn`. Refused with `closed_text` once the group is closing, or
    // with the system's reason. A thread of the group may start another.
    std::expected<void, std::string> start(const Spawner& spawn, std::string name,
                                           std::function<void(std::stop_token)> body,
                                           std::string_view closed_text);
    // Refuses new threads from now on; the running ones go on.
    void refuse_new();
    // Refuses new threads, asks the running ones to stop and joins them all.
    void close();

private:
    std::mutex mu_;
    std::map<std::uint64_t, std::jthread> threads_;
    std::vector<std::uint64_t> ended_;
    std::uint64_t next_ = 0;
    bool closing_ = false;
};

// Runs one tick of a periodic loop; an exception is logged under `name` and swallowed so the loop
// goes on. Returns false when the tick threw.
bool run_guarded(std::string_view name, const std::function<void()>& tick);

// Waits `d` unless `stop` comes first; false once the stop came.
bool wait_unless_stopped(const std::stop_token& stop, std::chrono::milliseconds d);

// Waits `first`, then runs `pass` and waits `period` until `stop`; once only when `period` is
// zero. The stop ends any wait at once.
void timer_loop(std::stop_token stop, std::chrono::milliseconds first, std::chrono::milliseconds period,
                const std::function<void()>& pass);

// Sets the calling thread's OS name (cut to 15 bytes at a UTF-8 boundary).
void set_thread_name(std::string_view name);

// read(2) for a thread whose owner may stop it while it waits on a pipe or a terminal: once the
// stop is requested, what is already waiting is still read, then 0 comes as at the end of the
// file. Without an eventfd it degrades to a plain blocking read. `ends`, when given, is a
// descriptor whose readiness ends the reading the same way: the pidfd of the writer, whose exit
// then ends its output even while something it started still holds the pipe.
class StoppableRead {
public:
    explicit StoppableRead(std::stop_token stop, int ends = -1);
    StoppableRead(const StoppableRead&) = delete;
    StoppableRead& operator=(const StoppableRead&) = delete;

    ssize_t operator()(int fd, void* buf, std::size_t size);

private:
    struct Wake {
        int fd;
        void operator()() const;
    };
    int ends_;
    UniqueFd wake_; // before the callback, which may run at once
    std::stop_callback<Wake> on_stop_;
};

} // namespace common

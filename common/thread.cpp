/*
 * Starts threads, guards their bodies against exceptions and lets an owner stop them while they
 * wait. spawn_owned wraps a body in run_guarded, and a stop token reaches it to interrupt timed
 * waits or, through an eventfd, a blocking read. ThreadGroup keeps its threads in a map under mu_;
 * a finishing thread only records its id, and a later start or close joins it outside that lock.
 */
#include "common/thread.hpp"

#include <condition_variable>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <cstdint>

#include <exception>
#include <system_error>

#include "common/log.hpp"

namespace common {

void set_thread_name(std::string_view name) {
    // Linux allows 16 bytes for a thread name with its final NUL and refuses longer ones outright.
    std::size_t n = name.size() < 15 ? name.size() : 15;
    // Never cut inside a UTF-8 sequence.
    while (n > 0 && n < name.size() && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
    std::string os_name(name.substr(0, n));
    pthread_setname_np(pthread_self(), os_name.c_str());
}

bool run_guarded(std::string_view name, const std::function<void()>& tick) {
    try {
        tick();
        return true;
    } catch (const std::exception& e) {
        log::error("exception dans un fil", {{"thread", name}, {"error", e.what()}});
    } catch (...) {
        log::error("exception dans un fil", {{"thread", name}, {"error", "inconnue"}});
    }
    return false;
}

bool wait_unless_stopped(const std::stop_token& stop, std::chrono::milliseconds d) {
    // Both are local, so nobody notifies them: the wait ends by the timeout or the stop alone. The
    // predicate stays false so that a spurious wake-up resumes the wait.
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_for(lock, stop, d, [] { return false; });
    return !stop.stop_requested();
}

void timer_loop(std::stop_token stop, std::chrono::milliseconds first, std::chrono::milliseconds period,
                const std::function<void()>& pass) {
    if (!wait_unless_stopped(stop, first)) return;
    for (;;) {
        pass();
        // A zero period returns before any second wait, after the single pass.
        if (period.count() == 0 || !wait_unless_stopped(stop, period)) return;
    }
}

std::expected<std::jthread, std::string> spawn_owned(std::string name,
                                                     std::move_only_function<void(std::stop_token)> body) {
    try {
        return std::jthread([name = std::move(name), body = std::move(body)](std::stop_token stop) mutable {
            set_thread_name(name);
            // The guard sits inside the new thread because an exception leaving a thread's
            // function calls std::terminate. The catch below sees only a failure to create the
            // thread.
            run_guarded(name, [&] { body(std::move(stop)); });
        });
    } catch (const std::system_error& e) {
        return std::unexpected(std::string(e.what()));
    }
}

std::expected<void, std::string> ThreadGroup::start(const Spawner& spawn, std::string name,
                                                   std::function<void(std::stop_token)> body,
                                                   std::string_view closed_text) {
    // Joined outside the lock: a finishing thread takes it to say it ended.
    std::vector<std::jthread> ended;
    // The refusal is the starting value; it stands unless the group is open and the branch below
    // replaces it.
    std::expected<void, std::string> started = std::unexpected(std::string(closed_text));
    {
        std::lock_guard lock(mu_);
        for (auto id : ended_)
            if (auto it = threads_.find(id); it != threads_.end()) {
                ended.push_back(std::move(it->second));
                threads_.erase(it);
            }
        ended_.clear();
        if (!closing_) {
            const std::uint64_t id = next_++;
            // mu_ is held until the thread is in threads_. A body that ends at once waits for it
            // in ~Ended, so its id cannot reach ended_ before its map entry exists.
            auto thread = spawn(std::move(name), [this, id, body = std::move(body)](std::stop_token stop) {
                struct Ended {
                    ThreadGroup& group;
                    std::uint64_t id;
                    // A destructor records the end even when body throws.
                    ~Ended() {
                        std::lock_guard lock(group.mu_);
                        group.ended_.push_back(id);
                    }
                } ended_mark{*this, id};
                body(std::move(stop));
            });
            if (thread) {
                threads_.emplace(id, std::move(*thread));
                started = {};
            } else {
                started = std::unexpected(thread.error());
            }
        }
    }
    return started;
}

void ThreadGroup::refuse_new() {
    std::lock_guard lock(mu_);
    closing_ = true;
}

void ThreadGroup::close() {
    std::map<std::uint64_t, std::jthread> threads;
    {
        std::lock_guard lock(mu_);
        closing_ = true;
        // Taken out under the lock but joined after it: a finishing thread needs mu_ in ~Ended,
        // and joining while holding it would deadlock.
        threads.swap(threads_);
    }
    // Each is asked before any is joined: they end side by side, not one wake-up after another.
    for (auto& [id, thread] : threads) thread.request_stop();
    // Destroying a jthread joins it, so this returns once the last one has ended.
    threads.clear();
}

void StoppableRead::Wake::operator()() const {
    if (fd < 0) return;
    // The counter is never read back, so the eventfd stays readable and later reads see the stop
    // too.
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
}

StoppableRead::StoppableRead(std::stop_token stop, int ends)
    : ends_(ends), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), on_stop_(std::move(stop), Wake{wake_.get()}) {}

ssize_t StoppableRead::operator()(int fd, void* buf, std::size_t size) {
    if (!wake_) return ::read(fd, buf, size);
    for (;;) {
        // ends_ comes last so that the count can leave it out when negative. A hangup or error on
        // fd also sets revents, and read then reports it.
        pollfd p[3] = {{fd, POLLIN, 0}, {wake_.get(), POLLIN, 0}, {ends_, POLLIN, 0}};
        if (::poll(p, ends_ >= 0 ? 3 : 2, -1) < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        // Data first: a stop does not lose what the writer already sent.
        if (p[0].revents != 0) return ::read(fd, buf, size);
        if (p[1].revents != 0 || p[2].revents != 0) return 0;
    }
}

} // namespace common

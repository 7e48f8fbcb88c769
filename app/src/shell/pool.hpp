#pragma once
// The threads that run the async commands: named workers over one queue, owned by the bridge and
// joined when it closes. Async commands block their worker while they wait (a picker on the user,
// an SSH command on the network), so a task that finds no idle worker gets a new one, up to a
// bound; the workers beyond the first ones end after a while without work.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/thread.hpp"

namespace app::shell {

class Pool {
public:
    static constexpr std::size_t MOST = 64;
    static constexpr std::chrono::seconds IDLE_LIFE{10};

    // `threads` workers stay for the pool's life; fails (no worker) only when no thread can be
    // made, and `submit` then refuses every task.
    Pool(std::string name, std::size_t threads, std::size_t most = MOST,
         std::chrono::milliseconds idle_life = IDLE_LIFE);
    ~Pool() { close(); }
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // False once the pool is closing, or when it has no worker.
    bool submit(std::move_only_function<void()> task);
    // The workers alive now, the lasting ones included.
    std::size_t workers() const;
    // Refuses new tasks, lets the queued ones run, and joins every worker.
    void close();

private:
    void work(bool lasting);
    void grow();

    const std::string name_;
    const std::size_t most_;
    const std::chrono::milliseconds idle_life_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::move_only_function<void()>> tasks_;
    std::size_t live_ = 0;
    std::size_t busy_ = 0; // workers running a task
    std::size_t named_ = 0;
    bool closing_ = false;
    std::vector<std::jthread> lasting_;
    common::ThreadGroup extra_;
};

} // namespace app::shell

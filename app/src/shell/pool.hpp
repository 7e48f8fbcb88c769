#pragma once
// The threads that run the async commands: a fixed set of named workers over one queue, owned by
// the bridge and joined when it closes.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace app::shell {

class Pool {
public:
    // Fails (no worker) only when no thread can be made; `submit` then refuses every task.
    Pool(std::string name, std::size_t threads);
    ~Pool() { close(); }
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // False once the pool is closing, or when it has no worker.
    bool submit(std::move_only_function<void()> task);
    std::size_t workers() const { return workers_.size(); }
    // Refuses new tasks, lets the queued ones run, and joins every worker.
    void close();

private:
    void work(std::stop_token stop);

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::move_only_function<void()>> tasks_;
    bool closing_ = false;
    std::vector<std::jthread> workers_;
};

} // namespace app::shell

#include "shell/pool.hpp"

#include "common/log.hpp"

namespace app::shell {
namespace {

const common::Spawner SPAWN = [](std::string name, std::function<void(std::stop_token)> body) {
    return common::spawn_owned(std::move(name), std::move(body));
};

} // namespace

Pool::Pool(std::string name, std::size_t threads, std::size_t most, std::chrono::milliseconds idle_life)
    : name_(std::move(name)), most_(std::max(most, threads)), idle_life_(idle_life) {
    for (std::size_t i = 0; i < threads; ++i) {
        auto worker = common::spawn_owned(name_ + "-" + std::to_string(i), [this](std::stop_token) { work(true); });
        if (!worker) {
            common::log::error("async pool: worker not started", {{"error", worker.error()}});
            break;
        }
        std::lock_guard lock(mu_);
        ++live_;
        named_ = i + 1;
        lasting_.push_back(std::move(*worker));
    }
}

bool Pool::submit(std::move_only_function<void()> task) {
    bool needs_worker = false;
    {
        std::lock_guard lock(mu_);
        if (closing_ || lasting_.empty()) return false;
        tasks_.push_back(std::move(task));
        // Each free worker, a starting one included, takes one of the queued tasks; a task beyond
        // them would wait.
        needs_worker = tasks_.size() > live_ - busy_ && live_ < most_;
        if (needs_worker) ++live_;
    }
    cv_.notify_one();
    if (needs_worker) grow();
    return true;
}

// Outside the pool's lock: a thread is made without holding up the other workers. Without it the
// task still runs once a worker is free.
void Pool::grow() {
    std::string name;
    {
        std::lock_guard lock(mu_);
        name = name_ + "-" + std::to_string(named_++);
    }
    auto started = extra_.start(SPAWN, std::move(name), [this](std::stop_token) { work(false); }, "the pool is closing");
    if (started) return;
    std::lock_guard lock(mu_);
    --live_;
}

void Pool::work(bool lasting) {
    std::unique_lock lock(mu_);
    for (;;) {
        const auto ready = [&] { return closing_ || !tasks_.empty(); };
        if (lasting)
            cv_.wait(lock, ready);
        else
            cv_.wait_for(lock, idle_life_, ready);
        if (tasks_.empty()) {
            if (lasting && !closing_) continue;
            --live_;
            return;
        }
        {
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            ++busy_;
            lock.unlock();
            common::run_guarded("async pool", [&] { task(); });
        } // the task is destroyed outside the lock: what it holds may submit again
        lock.lock();
        --busy_;
    }
}

std::size_t Pool::workers() const {
    std::lock_guard lock(mu_);
    return live_;
}

void Pool::close() {
    {
        std::lock_guard lock(mu_);
        closing_ = true;
    }
    cv_.notify_all();
    extra_.close();
    lasting_.clear(); // joins
}

} // namespace app::shell

#include "shell/pool.hpp"

#include "common/log.hpp"
#include "common/thread.hpp"

namespace app::shell {

Pool::Pool(std::string name, std::size_t threads) {
    for (std::size_t i = 0; i < threads; ++i) {
        auto worker = common::spawn_owned(name + "-" + std::to_string(i), [this](std::stop_token stop) { work(stop); });
        if (!worker) {
            common::log::error("async pool: worker not started", {{"error", worker.error()}});
            break;
        }
        workers_.push_back(std::move(*worker));
    }
}

bool Pool::submit(std::move_only_function<void()> task) {
    {
        std::lock_guard lock(mu_);
        if (closing_ || workers_.empty()) return false;
        tasks_.push_back(std::move(task));
    }
    cv_.notify_one();
    return true;
}

void Pool::work(std::stop_token) {
    for (;;) {
        std::move_only_function<void()> task;
        {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [&] { return closing_ || !tasks_.empty(); });
            if (tasks_.empty()) return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        common::run_guarded("async pool", [&] { task(); });
    }
}

void Pool::close() {
    {
        std::lock_guard lock(mu_);
        closing_ = true;
    }
    cv_.notify_all();
    workers_.clear(); // joins
}

} // namespace app::shell

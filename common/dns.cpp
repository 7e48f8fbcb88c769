#include "common/dns.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/thread.hpp"

namespace common::dns {

namespace {

// One lookup, shared by its caller and the worker; whoever lets go last frees the answer.
struct Job {
    std::string host;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    Addresses found;
    std::optional<Failure> failure;
};

class Resolver {
public:
    static Resolver& instance() {
        static Resolver resolver;
        return resolver;
    }

    ~Resolver() {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
        }
        wake_.notify_all();
        // The jthreads join here, each after the lookup it may still be in.
    }

    std::shared_ptr<Job> post(const std::string& host) {
        auto job = std::make_shared<Job>();
        job->host = host;
        std::lock_guard lock(mu_);
        queue_.push_back(job);
        if (idle_ == 0 && workers_.size() < MAX_WORKERS) {
            auto worker = spawn_owned("dns", [this](std::stop_token) { work(); });
            if (worker) {
                workers_.push_back(std::move(*worker));
            } else if (workers_.empty()) {
                log::warn("résolution de noms impossible", {{"error", worker.error()}});
                // Nobody would ever take it: answered now rather than at the caller's limit.
                queue_.pop_back();
                job->failure = Failure{Failure::Why::no_worker, worker.error()};
                job->done = true;
                return job;
            }
        }
        wake_.notify_one();
        return job;
    }

private:
    // Enough for a few slow names at once; more lookups wait their turn within their own limit.
    static constexpr std::size_t MAX_WORKERS = 4;

    void work() {
        for (;;) {
            std::shared_ptr<Job> job;
            {
                std::unique_lock lock(mu_);
                ++idle_;
                wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
                --idle_;
                if (stopping_) return;
                job = std::move(queue_.front());
                queue_.pop_front();
            }
            if (job.use_count() == 1) continue; // its caller gave up before it began
            addrinfo hints{};
            hints.ai_family = AF_UNSPEC;
            hints.ai_socktype = SOCK_STREAM;
            addrinfo* list = nullptr;
            const int rc = ::getaddrinfo(job->host.c_str(), nullptr, &hints, &list);
            // Read before another call of this thread can change errno.
            const std::string why = rc == 0 ? std::string() : rc == EAI_SYSTEM ? errno_text(errno) : ::gai_strerror(rc);
            {
                std::lock_guard lock(job->mu);
                if (rc == 0)
                    job->found.reset(list);
                else
                    job->failure = Failure{Failure::Why::failed, why};
                job->done = true;
            }
            job->cv.notify_all();
        }
    }

    std::mutex mu_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<Job>> queue_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
    std::vector<std::jthread> workers_; // last: joined before the rest goes
};

} // namespace

std::expected<Addresses, Failure> lookup(const std::string& host, std::chrono::milliseconds limit) {
    auto job = Resolver::instance().post(host);
    std::unique_lock lock(job->mu);
    if (!job->cv.wait_for(lock, limit, [&] { return job->done; }))
        return std::unexpected(Failure{Failure::Why::timed_out, {}});
    if (job->failure) return std::unexpected(std::move(*job->failure));
    if (!job->found) return std::unexpected(Failure{Failure::Why::failed, "aucune adresse"});
    return std::move(job->found);
}

} // namespace common::dns

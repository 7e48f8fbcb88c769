#pragma once
// The worker's commands and their channel: shared by the files that make up the runner, seen by
// nobody else.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "claude/stream.hpp"
#include "runner/runner.hpp"

namespace dudove::runner {

// What to tell a message's sender about it: the text it showed, else the text as received.
inline std::string carried_or(const std::optional<events::MsgOrigin>& origin, const std::string& text) {
    if (origin)
        if (auto carried = origin->carried_text()) return *carried;
    return text;
}

// Set when the worker has acknowledged a command (a shutdown, a message on disk) or will never run it.
struct Runner::Ack {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool kept = false;                   // the message is on disk
    std::optional<common::Error> failed; // a message refused, or that could not be put on disk

    void fail(common::Error error) {
        std::lock_guard lock(mu);
        failed = std::move(error);
    }
    void keep() {
        std::lock_guard lock(mu);
        kept = true;
    }
    void set() {
        {
            std::lock_guard lock(mu);
            done = true;
        }
        cv.notify_all();
    }
};

// Acknowledges when dropped: by the worker after its shutdown, or with a command it never ran.
template <class A>
struct Reply {
    std::shared_ptr<A> ack;
    ~Reply() {
        if (ack) ack->set();
    }
};

// A message its sender saves itself; whoever writes it sets the outcome under `save_mu_`.
struct Runner::Arrival {
    enum class Outcome { waiting, kept, to_worker, failed };
    HeldItem item;
    Outcome outcome = Outcome::waiting;
    std::optional<common::Error> failed;
};

struct Runner::Cmd {
    struct Send {
        std::string text;
        std::optional<events::MsgOrigin> origin;
        std::shared_ptr<Reply<Ack>> kept; // released once the message is on disk, or refused
    };
    // A message its sender held and put on disk: what follows its intake is the worker's.
    struct Taken {
        std::optional<events::Origin> to;
        std::optional<std::int64_t> key;
    };
    struct Resume {};
    struct Pause {};
    struct RenewNow {};
    struct Wake {};
    struct CliRetry {};
    struct Recheck {};
    struct SettingsRetry {};
    struct ReviewDeferred {
        std::uint32_t count = 0;
    };
    struct Shutdown {
        std::shared_ptr<Reply<Ack>> reply;
    };
    struct Barrier {
        std::shared_ptr<Reply<Ack>> reply;
    };
    // A renewal's summary pass ended, or its guard fired; each names the pass that armed it.
    struct SummaryDone {
        SummaryOutcome outcome;
        std::uint64_t n = 0;
    };
    struct RenewGuard {
        std::uint64_t n = 0;
    };
    // From the live `claude`'s readers and stop timer, each tagged with its launch.
    struct Output {
        claude_cli::Line line;
        std::uint64_t spawn = 0;
    };
    struct Eof {
        std::uint64_t spawn = 0;
    };
    struct KillTimer {
        std::uint64_t spawn = 0;
    };
    struct Usage {
        std::optional<std::uint64_t> tokens;
        std::optional<std::uint64_t> window;
        std::uint64_t spawn = 0;
    };
    std::variant<Send, Taken, Resume, Pause, RenewNow, Wake, CliRetry, Recheck, SettingsRetry, ReviewDeferred,
                 Shutdown, Barrier, SummaryDone, RenewGuard, Output, Eof, KillTimer, Usage>
        v;
};

// Unbounded: senders never wait. Once closed (the worker has ended) sends fail and what was
// still queued is dropped.
class Runner::Channel {
public:
    bool send(Cmd cmd) {
        {
            std::lock_guard lock(mu_);
            if (closed_) return false;
            queue_.push_back(std::move(cmd));
        }
        cv_.notify_one();
        return true;
    }

    std::optional<Cmd> recv(std::stop_token stop) {
        std::unique_lock lock(mu_);
        if (!cv_.wait(lock, stop, [&] { return !queue_.empty(); })) return std::nullopt;
        Cmd cmd = std::move(queue_.front());
        queue_.pop_front();
        return cmd;
    }

    // Moves the commands of the same kind as `C` (messages) waiting at the front of the queue to
    // `out`, without waiting.
    template <class C>
    void take_all(std::vector<Cmd>& out) {
        std::lock_guard lock(mu_);
        while (!queue_.empty() && std::holds_alternative<C>(queue_.front().v)) {
            out.push_back(std::move(queue_.front()));
            queue_.pop_front();
        }
    }

    void close() {
        std::deque<Cmd> dropped;
        {
            std::lock_guard lock(mu_);
            closed_ = true;
            dropped.swap(queue_);
        }
    }

private:
    std::mutex mu_;
    std::condition_variable_any cv_;
    std::deque<Cmd> queue_;
    bool closed_ = false;
};

} // namespace dudove::runner

#pragma once
// Learning reviews: every few turns, or after a long one, the agent re-reads its recent
// conversation in a one-shot pass of its own and keeps what it learnt through its tools. A review
// runs on a thread of its own, one at most per agent, never while the agent is paused or its
// subscription held; its progress goes out as "background" events. One put off by the subscription
// limit hands its turn count back to the runner.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "common/thread.hpp"
#include "claude/pass.hpp"

namespace dudove::events {
class Bus;
}

namespace dudove::runner {
struct Ctx;
}

namespace dudove::learn {

inline constexpr std::string_view WORK = "review";
inline constexpr std::string_view LABEL = "🔁 relecture";
inline constexpr std::chrono::milliseconds PASS_LIMIT{2'100'000};
// A turn with more tool uses than this is long; long turns start a review at most once per gap.
inline constexpr std::uint32_t LONG_TURN_TOOLS = 15;
inline constexpr std::int64_t LONG_REVIEW_GAP_MS = 1'800'000;
inline constexpr std::uint32_t DEFAULT_EVERY = 10;

// Whether a turn end starts a review.
struct Trigger {
    bool due = false;       // the turn count reached the period
    bool long_turn = false; // a long turn, the last long-turn review far enough behind
};
// `every` 0 counts as 1.
Trigger decide(std::uint32_t since, std::uint32_t every, std::uint32_t tools, std::optional<std::int64_t> long_review_ms,
               std::int64_t now_ms);

// Holds the agent's place among the running reviews of the process ("{home}::{agent}");
// dropping it frees the place.
class Running {
public:
    // None when a review of that agent of that home runs already.
    static std::optional<Running> take(const std::filesystem::path& home, std::string_view agent);
    Running(Running&& other) noexcept;
    Running& operator=(Running&&) = delete;
    Running(const Running&) = delete;
    ~Running();

private:
    explicit Running(std::string key) : key_(std::move(key)) {}
    std::string key_;
};

struct Review {
    enum class End { skipped, put_off, finished };
    End end = End::skipped;
    std::optional<oneshot::Outcome> outcome; // finished only
};

// The review itself, on the calling thread; the error text of a review that could not run.
std::expected<Review, common::Error> review_inner(const std::shared_ptr<runner::Ctx>& ctx, std::string_view agent);

// One "background" event of the work; the text is masked first.
void emit(events::Bus* bus, std::string_view agent, std::string_view work, std::string_view status,
          std::string_view text);

// The review threads of one owner, joined when it goes; a thread that ended is joined by the next
// start.
class Reviews {
public:
    Reviews() = default;
    Reviews(const Reviews&) = delete;
    Reviews& operator=(const Reviews&) = delete;
    ~Reviews();

    // Starts "review-{agent}" running `review_inner`; `on_put_off` runs at most once, only for a
    // review put off by the subscription limit, and is dropped uncalled otherwise.
    void spawn_review(std::shared_ptr<runner::Ctx> ctx, std::string agent, std::function<void()> on_put_off);

private:
    common::ThreadGroup threads_;
};

} // namespace dudove::learn

#pragma once
// The quota guard: per subscription key, whether usage is close enough to the subscription's limits
// that scheduled work waits and conversations move to their fallback or pause; the holds recorded
// after a run hit a limit; and the owner notices of each switch. One guard per daemon, shared by
// every thread. Time comes from an injected clock.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/civil_time.hpp"
#include "common/clock.hpp"
#include "base/home.hpp"
#include "store/prefs.hpp"
#include "claude/usage.hpp"
#include "store/record.hpp"

namespace dudove::quota {

inline constexpr std::int64_t READING_TTL_MS = 299'999;
inline constexpr std::int64_t LIFT_WITHOUT_READING_MS = 21'600'000; // 6 h
inline constexpr std::int64_t QUIET_REARM_MS = 3'600'000;           // 1 h
inline constexpr std::chrono::milliseconds FIRST_EVALUATION_DEADLINE{70'000};

struct Active {
    std::optional<std::int64_t> until_ms;
    std::int64_t last_ok_ms = 0;
    bool on = false;
    bool operator==(const Active&) const = default;
};

struct Transition {
    std::optional<Usage> usage; // none: lifted for lack of reading
    std::string account;
    bool on = false;
    bool operator==(const Transition&) const = default;
};

class QuotaGuard {
public:
    // Without a source the guard is disabled: it never switches on and its first evaluation
    // counts as done from the start.
    explicit QuotaGuard(std::optional<UsageSource> source = std::nullopt,
                        const common::Clock& clock = common::SystemClock::instance());
    QuotaGuard(const QuotaGuard&) = delete;
    QuotaGuard& operator=(const QuotaGuard&) = delete;

    // The daemon's guard over the live source (KESTRUNE_USAGE_API when allowed, else the default).
    static std::shared_ptr<QuotaGuard> from_env();
    static std::shared_ptr<QuotaGuard> with_source(std::optional<UsageSource> source,
                                                   const common::Clock& clock = common::SystemClock::instance());

    // Cached for READING_TTL_MS, failures included.
    std::expected<Usage, std::string> usage(const home::Home& home, std::string_view key, std::int64_t now_ms);
    // One transition per switch, in the order of the keys.
    std::vector<Transition> evaluate(const home::Home& home, const std::vector<std::string>& keys,
                                     std::int64_t now_ms);

    bool is_active(std::string_view key) const;
    std::optional<std::int64_t> active_until(std::string_view key) const;
    std::optional<Active> entry(std::string_view key) const;

    // Keeps the later end.
    void hold(std::string_view key, std::int64_t end_ms);
    // The end while it lies ahead of the clock's wall time; a passed hold is forgotten.
    std::optional<std::int64_t> held_until(std::string_view key);

    // True when the owner must not be told of this activation (it follows a lift for lack of
    // reading by at most 1 h).
    bool quiet_rearm(const Transition& transition, std::int64_t now_ms);

    std::optional<Usage> last_reading(std::string_view key) const;
    bool credentials_present(const home::Home& home, std::string_view key) const;

    bool first_evaluation_done();
    bool wait_first_evaluation(std::chrono::milliseconds timeout);
    // The same, cut short by `stop`.
    bool wait_first_evaluation(std::chrono::milliseconds timeout, std::stop_token stop);

    bool enabled() const { return source_.has_value(); }

private:
    std::expected<std::string, std::string> token_for(const home::Home& home, std::string_view key,
                                                      std::int64_t now_ms) const;

    const std::optional<UsageSource> source_;
    const common::Clock& clock_;

    struct Reading {
        std::int64_t at_ms;
        std::expected<Usage, std::string> result;
    };
    mutable std::mutex readings_mu_;
    std::map<std::string, Reading, std::less<>> readings_;

    mutable std::mutex active_mu_;
    std::map<std::string, Active, std::less<>> active_;

    std::mutex evaluation_mu_;

    std::mutex lifted_mu_;
    std::map<std::string, std::int64_t, std::less<>> lifted_;

    std::mutex first_mu_;
    std::condition_variable_any first_cv_;
    bool first_done_ = false;

    const std::chrono::steady_clock::time_point deadline_;
    std::atomic<bool> deadline_warned_{false};

    std::mutex holds_mu_;
    std::map<std::string, std::int64_t, std::less<>> holds_;
};

// The end of a subscription-limit hit: none when the run hit no limit. `status` is the result's
// api_error_status; `rejected` and `reset_ms` come from the run's rate-limit events.
std::optional<std::int64_t> rate_limit_until(bool is_error, std::optional<std::int64_t> status, bool rejected,
                                             std::optional<std::int64_t> reset_ms,
                                             std::optional<std::string_view> text, std::int64_t now_ms);

// The agent's conversation while the guard is on: none = pause, "" = its own model, else the
// fallback model's name.
std::optional<std::string> own_or_fallback(const prefs::Prefs& prefs, const store::AgentConfig& agent);
std::string conv_line(std::vector<std::optional<std::string>> values);
std::string at_phrase(std::int64_t ms, std::int64_t now_ms, const clock::Tz& tz);
std::string notice_md_at(const Transition& transition, const std::vector<std::optional<std::string>>& values,
                         const prefs::Thresholds& thresholds, std::int64_t now_ms, const clock::Tz& tz);
// The owner notice of a switch, reading settings.json; with the settings unreadable it tells the
// owner how to repair them.
std::string transition_notice(const home::Home& home, const Transition& transition,
                              const std::vector<store::AgentConfig>& agents, std::int64_t now_ms,
                              const clock::Tz& tz);

} // namespace dudove::quota

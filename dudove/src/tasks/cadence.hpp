#pragma once
// When a scheduled task runs: once, at a fixed interval, every day at a wall-clock time, or by a
// cron expression. Daily and cron cadences are reckoned in the zone each caller passes.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "base/civil_time.hpp"
#include "common/json.hpp"
#include "tasks/cron.hpp"

namespace dudove::cadence {

struct Once {
    std::int64_t at_ms = 0;
    bool operator==(const Once&) const = default;
};
struct Interval {
    std::uint64_t every_seconds = 0;
    bool operator==(const Interval&) const = default;
};
struct DailyAt {
    std::uint32_t hour = 0;
    std::uint32_t minute = 0;
    bool operator==(const DailyAt&) const = default;
};
struct Cron {
    std::string expr; // as written
    bool operator==(const Cron&) const = default;
};

inline constexpr std::uint64_t MIN_INTERVAL_S = 60;
inline constexpr std::uint64_t MAX_INTERVAL_S = 31'622'400; // 366 days

struct Cadence {
    std::variant<Once, Interval, DailyAt, Cron> kind;

    // The bounds every stored cadence must keep; a past once is the caller's business.
    std::expected<void, common::Error> validate() const;
    // "chaque jour à 08:30", "toutes les 90 min"…
    std::string label(const clock::Tz& tz) const;
    // The first run strictly after `after_ms`, or none.
    std::optional<std::int64_t> next_run_ms(std::int64_t after_ms, const clock::Tz& tz) const;

    // {"kind": …, then the kind's fields in their declared order}.
    common::json::Ordered to_json() const;
    // Types only: bounds belong to `validate`. Unknown members are ignored.
    static std::expected<Cadence, common::Error> from_json(const common::json::Json& value);

    bool operator==(const Cadence&) const = default;
};

} // namespace dudove::cadence

/*
 * Checks, describes, schedules and serialises the four kinds of cadence, each operation being one
 * visit over the variant. `from_json` checks shape and types only, so a freshly read cadence may
 * be out of bounds until `validate` has been called. `next_run_ms` does not rely on that call: it
 * raises short intervals to the minimum and answers none for values it cannot schedule. Daily and
 * cron runs turn local wall time into instants with the helpers shared with the cron code.
 */
#include "tasks/cadence.hpp"

#include <limits>

#include <fmt/format.h>

namespace dudove::cadence {

namespace json = common::json;
using common::Error;

namespace {

// Merges one lambda per cadence kind into a single visitor. A kind added to the variant without a
// matching lambda in each visit fails to compile.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};

// An unsigned field of `max` at most: a negative, fractional or too large value is refused.
std::expected<std::uint64_t, std::string> get_unsigned(const json::Json& obj, std::string_view key,
                                                       std::uint64_t max) {
    auto it = obj.find(key);
    if (it == obj.end()) return std::unexpected(fmt::format("missing field `{}`", key));
    const json::Json& v = *it;
    std::uint64_t n = 0;
    // Tested before the signed case because a value above the signed maximum would come out
    // negative there and be refused.
    if (v.is_number_unsigned()) {
        n = v.get<std::uint64_t>();
    } else if (v.is_number_integer()) {
        // Built in memory rather than parsed: a signed integer that may still be positive.
        if (v.get<std::int64_t>() < 0) return std::unexpected(fmt::format("field `{}` out of range", key));
        n = static_cast<std::uint64_t>(v.get<std::int64_t>());
    } else {
        // Fractional numbers land here too, along with strings, booleans and null.
        return std::unexpected(fmt::format("invalid type for field `{}`: expected an unsigned integer", key));
    }
    if (n > max) return std::unexpected(fmt::format("field `{}` out of range", key));
    return n;
}

} // namespace

// For cron, parsing alone is not enough: "0 0 31 2 *" has five well-formed fields but no day that
// can match, and `feasible` is what refuses it. The fields of `DailyAt` are unsigned, so upper
// bounds suffice.
std::expected<void, Error> Cadence::validate() const {
    return std::visit(
        Overload{
            [](const Once& o) -> std::expected<void, Error> {
                if (o.at_ms < 1) return std::unexpected(Error::invalid("once : at_ms invalide"));
                return {};
            },
            [](const Interval& i) -> std::expected<void, Error> {
                if (i.every_seconds < MIN_INTERVAL_S)
                    return std::unexpected(
                        Error::invalid(fmt::format("interval : {} secondes au moins", MIN_INTERVAL_S)));
                if (i.every_seconds > MAX_INTERVAL_S)
                    return std::unexpected(Error::invalid("interval : un an au plus"));
                return {};
            },
            [](const DailyAt& d) -> std::expected<void, Error> {
                if (d.hour > 23 || d.minute > 59)
                    return std::unexpected(Error::invalid("daily_at : heure 0-23, minute 0-59"));
                return {};
            },
            [](const Cron& c) -> std::expected<void, Error> {
                auto schedule = parse_cron(c.expr);
                if (!schedule) return std::unexpected(schedule.error());
                if (!schedule->feasible())
                    return std::unexpected(Error::invalid("cron : aucun jour possible (ex. 31 février)"));
                return {};
            },
        },
        kind);
}

// An interval is shown in the largest unit that divides it exactly: 7200 gives "2 h", 5400 is not
// a whole number of hours and gives "90 min", and 90 gives "90 s". `tz` matters only for a one-off
// run, whose instant has to be turned into a local date; daily times are already wall-clock.
std::string Cadence::label(const clock::Tz& tz) const {
    return std::visit(Overload{
                          [&](const Once& o) {
                              const clock::Civil c = clock::to_civil(o.at_ms, tz);
                              return fmt::format("une fois le {:02}/{:02} à {:02}:{:02}", c.day, c.month, c.hour,
                                                 c.minute);
                          },
                          [](const Interval& i) {
                              const std::uint64_t s = i.every_seconds;
                              if (s % 3600 == 0) return fmt::format("toutes les {} h", s / 3600);
                              if (s % 60 == 0) return fmt::format("toutes les {} min", s / 60);
                              return fmt::format("toutes les {} s", s);
                          },
                          [](const DailyAt& d) { return fmt::format("chaque jour à {:02}:{:02}", d.hour, d.minute); },
                          [](const Cron& c) { return fmt::format("cron `{}`", c.expr); },
                      },
                      kind);
}

// None means that no further run was found, which covers a one-off whose time has come as well as
// a cadence that cannot be computed.
std::optional<std::int64_t> Cadence::next_run_ms(std::int64_t after_ms, const clock::Tz& tz) const {
    return std::visit(
        Overload{
            [&](const Once& o) -> std::optional<std::int64_t> {
                if (after_ms < o.at_ms) return o.at_ms;
                return std::nullopt;
            },
            [&](const Interval& i) -> std::optional<std::int64_t> {
                // An interval under the minimum is raised to it, so an unvalidated 0 cannot return
                // `after_ms` itself and make a task run without pause. The interval counts from
                // `after_ms`, not from a fixed grid: 90 s after 1,000,000 is 1,090,000.
                const std::uint64_t s = std::max(i.every_seconds, MIN_INTERVAL_S);
                // Must precede the cast and the multiplication by 1000 below, either of which
                // could otherwise overflow. The addition has its own check.
                if (s > std::uint64_t(std::numeric_limits<std::int64_t>::max() / 1000)) return std::nullopt;
                std::int64_t sum = 0;
                if (__builtin_add_overflow(after_ms, static_cast<std::int64_t>(s) * 1000, &sum)) return std::nullopt;
                return sum;
            },
            [&](const DailyAt& d) -> std::optional<std::int64_t> {
                if (d.hour > 23 || d.minute > 59 || after_ms < -MAX_AFTER_MS || after_ms > MAX_AFTER_MS)
                    return std::nullopt;
                // The starting day is the local one, which can differ from the UTC day. At 09:00
                // local, a daily 08:30 has s = 30,600; today's instant has passed, so k = 1 gives
                // tomorrow's.
                const std::int64_t day = local_day(after_ms, tz);
                const std::int64_t s = std::int64_t(d.hour) * 3600 + std::int64_t(d.minute) * 60;
                // The third day is a margin for time-zone changes: where a zone skips a calendar
                // day, tomorrow's wall time may not map to an instant later than `after_ms`.
                for (std::int64_t k = 0; k < 3; ++k) {
                    const std::int64_t t = to_instant(((day + k) * 86'400 + s) * 1000, tz);
                    if (t > after_ms) return t;
                }
                return std::nullopt;
            },
            [&](const Cron& c) -> std::optional<std::int64_t> {
                // The stored text is parsed again on each call, and an expression that does not
                // parse gives no run rather than an error.
                auto schedule = parse_cron(c.expr);
                if (!schedule) return std::nullopt;
                return schedule->next_after(after_ms, tz);
            },
        },
        kind);
}

// The `kind` strings and field names must stay in step with `from_json`, which looks them up by
// the same spelling.
json::Ordered Cadence::to_json() const {
    return std::visit(Overload{
                          [](const Once& o) { return json::Ordered{{"kind", "once"}, {"at_ms", o.at_ms}}; },
                          [](const Interval& i) {
                              return json::Ordered{{"kind", "interval"}, {"every_seconds", i.every_seconds}};
                          },
                          [](const DailyAt& d) {
                              return json::Ordered{{"kind", "daily_at"}, {"hour", d.hour}, {"minute", d.minute}};
                          },
                          [](const Cron& c) { return json::Ordered{{"kind", "cron"}, {"expr", c.expr}}; },
                      },
                      kind);
}

// Errors name the first field that fails. An hour of 99 or an interval of 5 seconds is accepted
// here, and a cron expression is stored without being parsed.
std::expected<Cadence, Error> Cadence::from_json(const json::Json& value) {
    if (!value.is_object()) return std::unexpected(Error::invalid("invalid type: expected an object"));
    auto kind = json::get_string(value, "kind");
    if (!kind) return std::unexpected(Error::invalid(kind.error()));
    if (*kind == "once") {
        auto at = json::get_int(value, "at_ms");
        if (!at) return std::unexpected(Error::invalid(at.error()));
        return Cadence{Once{*at}};
    }
    if (*kind == "interval") {
        auto every = get_unsigned(value, "every_seconds", UINT64_MAX);
        if (!every) return std::unexpected(Error::invalid(every.error()));
        return Cadence{Interval{*every}};
    }
    if (*kind == "daily_at") {
        // The 32-bit limit is there for the cast further down: without it an hour of 4,294,967,304
        // would be cut to 8 and then pass `validate`.
        auto hour = get_unsigned(value, "hour", UINT32_MAX);
        if (!hour) return std::unexpected(Error::invalid(hour.error()));
        auto minute = get_unsigned(value, "minute", UINT32_MAX);
        if (!minute) return std::unexpected(Error::invalid(minute.error()));
        return Cadence{DailyAt{static_cast<std::uint32_t>(*hour), static_cast<std::uint32_t>(*minute)}};
    }
    if (*kind == "cron") {
        auto expr = json::get_string(value, "expr");
        if (!expr) return std::unexpected(Error::invalid(expr.error()));
        return Cadence{Cron{std::move(*expr)}};
    }
    return std::unexpected(Error::invalid(fmt::format(
        "unknown variant `{}` for field `kind`, expected one of `once`, `interval`, `daily_at`, `cron`", *kind)));
}

} // namespace dudove::cadence

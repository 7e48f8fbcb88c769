#pragma once
// The owner's IANA time zone, read from the system's TZif files (RFC 8536) with the POSIX TZ rule
// of their footer. A wrong or missing zone never stops a caller: `resolve` falls back to the
// machine's zone.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/civil_time.hpp"
#include "base/home.hpp"
#include "common/error.hpp"

namespace dudove::proactive::owner_tz {

namespace fs = std::filesystem;
using common::Error;

// "Jn": day n (1-365) of the year, 29 February never counted.
struct Julian {
    std::uint32_t n;
    bool operator==(const Julian&) const = default;
};
// "n": day n (0-365) from 1 January, 29 February counted.
struct ZeroBased {
    std::uint32_t n;
    bool operator==(const ZeroBased&) const = default;
};
// "Mm.w.d": the w-th weekday d (0 = Sunday) of month m; w = 5 is the last.
struct MonthWeekDay {
    std::uint32_t m, w, d;
    bool operator==(const MonthWeekDay&) const = default;
};
using RuleDate = std::variant<Julian, ZeroBased, MonthWeekDay>;

// Offsets in seconds east of UTC (the opposite sign of the POSIX text).
struct Fixed {
    std::int64_t std_offset;
    bool operator==(const Fixed&) const = default;
};
struct Dst {
    std::int64_t std_offset, dst_offset;
    RuleDate start, end;
    std::int64_t start_time, end_time; // after local midnight; start in standard, end in daylight time
    bool operator==(const Dst&) const = default;
};
using TzRule = std::variant<Fixed, Dst>;

struct TzifHeader {
    char version = 0;
    std::uint32_t isutcnt = 0, isstdcnt = 0, leapcnt = 0, timecnt = 0, typecnt = 0, charcnt = 0;
};

// A cursor over a zone file's bytes.
struct Reader {
    std::string_view bytes;
    std::size_t pos = 0;

    std::optional<std::string_view> take(std::uint64_t n);
    std::optional<std::uint32_t> u32();
};

// Immutable once loaded; shared between threads as a clock::Tz.
class Zone final : public clock::Tz {
public:
    std::string name;
    std::vector<std::int64_t> transitions; // ascending, seconds since the epoch
    std::vector<std::uint8_t> transition_types;
    std::vector<std::int64_t> offsets; // per local time type
    std::optional<TzRule> rule;        // at and after the last transition

    std::int64_t offset_s(std::int64_t utc_ms) const override;
};

bool valid_name(std::string_view name);
// TZDIR (when set), then the system's zone folders.
std::expected<Zone, Error> load(std::string_view name);
std::expected<Zone, Error> load_from(const std::vector<fs::path>& folders, std::string_view name);
std::expected<Zone, Error> parse_tzif(std::string_view bytes);
std::expected<TzifHeader, Error> header(Reader& reader);
std::optional<TzRule> parse_posix(std::string_view footer);
// Day number from 1970-01-01 of a rule's day in `year`.
std::int64_t rule_day(std::int64_t year, const RuleDate& date);

// The named zone, else the machine's zone (with a warning when the name could not be used).
clock::SharedTz resolve(std::optional<std::string_view> name);
// `resolve` of the owner_tz setting of that home.
clock::SharedTz of_home(const home::Home& home);

} // namespace dudove::proactive::owner_tz

// Any text is a possible cron expression and any instant a possible start: parsing must never
// crash, and every search must end (its bounds hold in every zone) with a run strictly later
// than the start, the same run each time it is asked.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "store/owner_tz.hpp"
#include "tasks/cadence.hpp"
#include "tasks/cron.hpp"

namespace {

using namespace dudove;

const proactive::owner_tz::Zone& zone(std::size_t n) {
    static const auto zones = [] {
        std::vector<proactive::owner_tz::Zone> all;
        for (const char* rule : {"UTC0", "CET-1CEST,M3.5.0,M10.5.0/3", "EST5EDT,M3.2.0,M11.1.0",
                                 "<-04>4<-03>,M9.1.6/24,M4.1.6/24", "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0",
                                 "<+1345>-13:45<+1445>-14:45,M9.5.0/2:45,M4.1.0/3:45"}) {
            proactive::owner_tz::Zone z;
            z.rule = proactive::owner_tz::parse_posix(rule);
            all.push_back(std::move(z));
        }
        return all;
    }();
    return zones[n % zones.size()];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 9) return 0;
    std::int64_t after = 0;
    std::memcpy(&after, data, sizeof after);
    // Mostly instants the searches accept, sometimes any 64-bit value.
    if (data[8] & 0x80) after %= cadence::MAX_AFTER_MS + 1;
    const clock::Tz& tz = zone(data[8] & 0x7F);
    const std::string_view expr(reinterpret_cast<const char*>(data + 9), size - 9);

    auto schedule = cadence::parse_cron(expr);
    const cadence::Cadence cron{cadence::Cron{std::string(expr)}};
    if (!schedule) {
        if (cron.validate()) std::abort();
        if (cron.next_run_ms(after, tz)) std::abort();
    } else {
        if (schedule->days_of_week & 0x80) std::abort(); // 7 is folded into Sunday
        if (schedule->days_of_month & 1U) std::abort();
        if (schedule->months & 1U || schedule->months >> 13) std::abort();
        if (schedule->minutes >> 60 || schedule->hours >> 24) std::abort();
        if (!schedule->minutes || !schedule->hours || !schedule->days_of_month || !schedule->months || !schedule->days_of_week) std::abort();
        const auto next = schedule->next_after(after, tz);
        if (next && *next <= after) std::abort();
        if (next != schedule->next_after(after, tz)) std::abort();
        if (next != cron.next_run_ms(after, tz)) std::abort();
        if (next && !schedule->feasible()) std::abort();
    }

    // The same bytes as a daily time and an interval.
    const std::uint32_t hour = data[8] % 26, minute = static_cast<std::uint32_t>(size % 62);
    const cadence::Cadence daily{cadence::DailyAt{hour, minute}};
    const auto d = daily.next_run_ms(after, tz);
    if (d && *d <= after) std::abort();
    if (static_cast<bool>(daily.validate()) != (hour <= 23 && minute <= 59)) std::abort();
    const cadence::Cadence every{cadence::Interval{static_cast<std::uint64_t>(after)}};
    if (auto i = every.next_run_ms(after, tz); i && *i <= after) std::abort();
    return 0;
}

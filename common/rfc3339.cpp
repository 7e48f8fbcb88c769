#include "common/rfc3339.hpp"

#include <chrono>

#include "common/text.hpp"

namespace common {

namespace {

bool digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

int number(std::string_view s) {
    int v = 0;
    for (char c : s) v = v * 10 + (c - '0');
    return v;
}

} // namespace

std::optional<std::int64_t> rfc3339_ms(std::string_view text) {
    const std::string_view s = text::trim_ascii(text);
    if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[13] != ':' || s[16] != ':') return std::nullopt;
    if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
    for (auto [at, n] : {std::pair{0, 4}, {5, 2}, {8, 2}, {11, 2}, {14, 2}, {17, 2}})
        if (!digits(s.substr(at, n))) return std::nullopt;
    const std::chrono::year_month_day day{std::chrono::year(number(s.substr(0, 4))),
                                          std::chrono::month(static_cast<unsigned>(number(s.substr(5, 2)))),
                                          std::chrono::day(static_cast<unsigned>(number(s.substr(8, 2))))};
    const int hour = number(s.substr(11, 2)), minute = number(s.substr(14, 2)), second = number(s.substr(17, 2));
    if (!day.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    std::size_t pos = 19;
    std::int64_t millis = 0;
    if (s[pos] == '.') {
        const std::size_t start = ++pos;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
        if (pos == start) return std::nullopt;
        for (std::size_t i = 0; i < 3; ++i) millis = millis * 10 + (start + i < pos ? s[start + i] - '0' : 0);
    }
    const std::string_view zone = s.substr(pos);
    std::int64_t offset = 0;
    if (zone == "Z" || zone == "z") {
        offset = 0;
    } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':' && digits(zone.substr(1, 2)) &&
               digits(zone.substr(4, 2))) {
        const int oh = number(zone.substr(1, 2)), om = number(zone.substr(4, 2));
        if (oh > 23 || om > 59) return std::nullopt;
        offset = (oh * 3600 + om * 60) * (zone[0] == '-' ? -1 : 1);
    } else {
        return std::nullopt;
    }
    const std::int64_t days = std::chrono::sys_days(day).time_since_epoch().count();
    const std::int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second;
    return (secs - offset) * 1000 + millis;
}

} // namespace common

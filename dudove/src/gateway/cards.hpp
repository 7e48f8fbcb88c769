#pragma once
// The small records the approval cards keep in memory: each is bounded in age and in size.
#include <cstddef>
#include <cstdint>
#include <map>

#include "common/log.hpp"

namespace dudove::telegram::approvals {

inline constexpr std::int64_t RECORD_AGE_MS = 86'400'000;
inline constexpr std::size_t RECORD_CAP = 1000;
inline constexpr std::size_t DECIDED_CAP = 500;

// Called before every insertion: drops the entries `age_ms` old or more, then the oldest while
// `cap` or more remain, so the insertion that follows keeps the map within `cap`. Among equal
// times the first in key order goes.
template <class Map, class TimeOf>
std::size_t prune(Map& map, std::int64_t now_ms, std::int64_t age_ms, std::size_t cap, TimeOf time_of) {
    std::size_t removed = 0;
    for (auto it = map.begin(); it != map.end();) {
        if (now_ms - time_of(it->second) >= age_ms) {
            it = map.erase(it);
            ++removed;
        } else {
            ++it;
        }
    }
    while (!map.empty() && map.size() >= cap) {
        auto oldest = map.begin();
        for (auto it = map.begin(); it != map.end(); ++it)
            if (time_of(it->second) < time_of(oldest->second)) oldest = it;
        map.erase(oldest);
        ++removed;
    }
    if (removed > 0) common::log::debug("telegram: suivi élagué", {{"removed", removed}});
    return removed;
}

template <class Map>
std::size_t prune(Map& map, std::int64_t now_ms, std::int64_t age_ms, std::size_t cap) {
    return prune(map, now_ms, age_ms, cap, [](std::int64_t ms) { return ms; });
}

} // namespace dudove::telegram::approvals

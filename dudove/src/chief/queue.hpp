#pragma once
// The Chief's queue of requests, as far as the daemon's status reads it. No Chief runs yet, so
// nothing is open and nothing waits for validation.
#include <cstdint>
#include <expected>
#include <string>

#include "base/home.hpp"
#include "common/error.hpp"

namespace dudove::chief::queue {

struct Counts {
    std::uint64_t open = 0;
    std::uint64_t validation = 0;
};

std::expected<Counts, common::Error> counts(const home::Home& home, std::int64_t now_ms);

} // namespace dudove::chief::queue

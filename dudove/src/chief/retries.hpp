#pragma once
// The Chief's asks to run a blocked or failed request again (chief-retries.json), kept until the
// app's watcher carries each to the machine that holds the request.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/home.hpp"
#include "common/error.hpp"
#include "common/json.hpp"

namespace dudove::chief::mail {

inline constexpr std::string_view RETRIES_FILE = "chief-retries.json";
inline constexpr std::size_t MAX_RETRIES = 100;

// Fields in the order the file writes them, all required.
struct RetryRequest {
    std::string n;       // 8 lower-case hexadecimal digits
    std::string machine; // "local" for the Chief's own machine
    std::string id;
    std::string by;      // the asker's name on one line
    std::int64_t ms = 0;

    bool operator==(const RetryRequest&) const = default;
};

common::json::Ordered retry_json(const RetryRequest& r);

// The ask's `n`: the waiting one for the same machine and id, else a new one. Refusals: invalid
// when the machine or the id is not a safe identifier, too_many at MAX_RETRIES, the file's error.
std::expected<std::string, common::Error> retry_request(const home::Home& home, std::string_view machine,
                                                        std::string_view id, std::string_view asker,
                                                        std::int64_t now_ms);
// Every waiting ask, read without the lock.
std::expected<std::vector<RetryRequest>, common::Error> retry_requests(const home::Home& home);
// Removes the ask `n`; whether there was one.
std::expected<bool, common::Error> retry_done(const home::Home& home, std::string_view n);

} // namespace dudove::chief::mail

#pragma once
// What the HTTP server's files share: the bound on one wait for the client, the socket timeout
// that sets it, and the answer to a connection past the cap. Only those files include it.
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>

#include "api/http.hpp"

namespace dudove::api {

inline constexpr std::chrono::milliseconds MAX_READ_TIMEOUT{10'000};

inline bool set_timeout(int fd, int option, std::chrono::milliseconds limit) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
    timeval tv{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
    // A zero timeval means "wait forever": never ask for it by accident.
    if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
    return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

// Past the cap: answered on the accept thread itself, within a 50 ms write budget.
void turn_away(const Endpoint& ep, int conn);

} // namespace dudove::api

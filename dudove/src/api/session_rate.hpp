#pragma once
// How often one sender may write to agents: app sessions and agents share one budget by cleaned
// name, 30 messages in any 60 s. Memory only; at most 512 senders are remembered.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace dudove::api {

class SessionRate {
public:
    static constexpr std::size_t LIMIT = 30;
    static constexpr std::int64_t WINDOW_MS = 60'000;
    static constexpr std::size_t SENDERS = 512;

    // Records the message and accepts it, or refuses it without recording anything. A new sender
    // beyond the cap pushes out the one whose last message is the oldest.
    bool allow(std::string_view sender, std::int64_t now_ms);

private:
    std::mutex mu_;
    std::map<std::string, std::deque<std::int64_t>, std::less<>> times_; // oldest first
};

} // namespace dudove::api

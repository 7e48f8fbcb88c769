#pragma once
// Telegram's "typing" indicator while an agent works on a turn that came from Telegram: the event
// relay sends Start and Stop orders, one thread repeats the chat action for every agent.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace dudove::telegram::typing {

using Instant = std::chrono::steady_clock::time_point;

// Telegram shows the action for about five seconds.
inline constexpr std::chrono::seconds PERIOD{4};
// A turn whose end was never seen stops showing after this.
inline constexpr std::chrono::seconds MAX_AGE{1800};
// The thread looks at its entries at least this often.
inline constexpr std::chrono::milliseconds WAKE{500};

// Start (with the chat to show it in) or Stop (without).
struct Order {
    std::string agent;
    std::optional<std::int64_t> chat;
    bool operator==(const Order&) const = default;
};

// Unbounded: the relay never waits on the typing thread.
class Channel {
public:
    enum class Got { order, timeout, closed };

    void send(Order order);
    // The next order, waiting at most `limit`; closed once `close` was called and all is read.
    std::pair<Got, Order> recv_for(std::chrono::milliseconds limit);
    void close();

private:
    std::mutex mu_;
    std::condition_variable ready_;
    std::deque<Order> orders_;
    bool closed_ = false;
};

// The typing thread's entries: which agent shows "typing" in which chat, and when it was last sent.
class Board {
public:
    void apply(const Order& order, Instant now);
    // Drops entries started MAX_AGE ago or more; gives (agent, chat) of every entry whose last
    // attempt is PERIOD old or more (or never made), and counts this call as its attempt.
    std::vector<std::pair<std::string, std::int64_t>> due(Instant now);
    std::size_t size() const { return entries_.size(); }

private:
    struct Entry {
        std::int64_t chat = 0;
        Instant started;
        std::optional<Instant> last_sent;
    };
    std::map<std::string, Entry, std::less<>> entries_;
};

} // namespace dudove::telegram::typing

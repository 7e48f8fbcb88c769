#pragma once
// The running bots, one per agent with a token, and the end of their polling threads. A bot's
// threads hold a copy of its `stop`; a bot replaced or removed has its stop requested and is
// dropped here, and its threads end on their own.
//
// Lock order: the operations' lock (`serialise`) before the table's own lock; the end-of-polling
// lock alone.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gateway/media.hpp"
#include "telegram/bot_api.hpp"

namespace dudove::telegram {

// One running bot.
struct Bot {
    std::shared_ptr<BotApi> api;
    std::optional<std::string> username; // from the last getMe that succeeded
    std::int64_t id = 0;
    bool reads_all = false;    // can_read_all_group_messages
    bool joins_groups = false; // can_join_groups
    std::stop_source stop;
    std::string status = std::string(STATUS_STARTING);
    std::optional<std::string> detail;
    std::string token_masked; // never the token itself
    std::shared_ptr<std::atomic<bool>> poll_done = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<MediaQueue> media = std::make_shared<MediaQueue>();

    static constexpr std::string_view STATUS_STARTING = "démarrage";
};

// The status of a bot whose token Telegram refused; it waits for a new token.
inline constexpr std::string_view STATUS_REFUSED = "jeton refusé — remplace-le";

class BotTable {
public:
    // Registering, stopping, removing and handing over bots run one at a time under this lock.
    [[nodiscard]] std::unique_lock<std::mutex> serialise() { return std::unique_lock(ops_); }

    // Registers the agent's bot; one it replaces is asked to stop.
    void put(const std::string& agent, Bot bot);
    // Takes the agent's bot out, its stop not yet requested.
    std::optional<Bot> take(std::string_view agent);
    // Takes the agent's bot out and asks it to stop; whether there was one.
    bool drop(std::string_view agent);
    // Asks every bot to stop; they stay listed.
    void stop_all();

    std::size_t size() const;
    bool has(std::string_view agent) const;
    std::shared_ptr<BotApi> api(std::string_view agent) const;
    std::shared_ptr<MediaQueue> media(std::string_view agent) const;
    // Runs `see` on the agent's bot under the table's lock; whether it runs.
    bool visit(std::string_view agent, const std::function<void(const Bot&)>& see) const;
    // Runs `see` on every bot in agent order under the table's lock.
    void each(const std::function<void(const std::string&, const Bot&)>& see) const;
    // (agent, username in ASCII lower case) of every bot whose username is known; agent order.
    std::vector<std::pair<std::string, std::string>> usernames() const;

    // Each changes the bot only while it is still the registered one (same stop, or same client):
    // a thread of a replaced bot never overwrites its successor.
    void set_status(std::string_view agent, const std::stop_source& stop, std::string_view status,
                    std::optional<std::string> detail);
    bool set_identity(std::string_view agent, const std::stop_source& stop, const BotMe& me);
    bool set_identity(std::string_view agent, const std::shared_ptr<BotApi>& api, const BotMe& me);

    // A polling thread ended (its `poll_done` already set).
    void poll_ended();
    // Waits until `done` is set or `limit` passed; whether it is set.
    bool wait_poll_end(const std::shared_ptr<std::atomic<bool>>& done, std::chrono::milliseconds limit);

private:
    std::mutex ops_;
    mutable std::mutex mu_;
    std::map<std::string, Bot, std::less<>> bots_;
    std::mutex poll_end_mu_;
    std::condition_variable poll_end_;
};

} // namespace dudove::telegram

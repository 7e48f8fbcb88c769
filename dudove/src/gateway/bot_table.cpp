/*
 * Keeps the running bots in a map keyed by agent and guards it with one lock, while a second lock
 * and a condition variable serve the wait for a polling thread's end. Replacing or dropping a bot
 * signals its stop source and joins no thread. Lookups hand out shared pointers, so a client or
 * queue outlives its entry for as long as a caller holds it. Status and identity updates must show
 * the stop source or client of the registered bot, otherwise they change nothing.
 */
#include "gateway/bot_table.hpp"

#include "common/text.hpp"

namespace dudove::telegram {

namespace {

// Runs with the table's lock held by the caller, so readers see the four fields change together.
void take_identity(Bot& bot, const BotMe& me) {
    bot.username = me.username;
    bot.id = me.id;
    bot.reads_all = me.can_read_all_group_messages;
    bot.joins_groups = me.can_join_groups;
}

} // namespace

void BotTable::put(const std::string& agent, Bot bot) {
    std::lock_guard lock(mu_);
    // The stop comes before the overwrite, which destroys the table's own stop source; threads
    // with a copy still see the request through the shared state.
    if (auto it = bots_.find(agent); it != bots_.end()) it->second.stop.request_stop();
    bots_.insert_or_assign(agent, std::move(bot));
}

std::optional<Bot> BotTable::take(std::string_view agent) {
    std::lock_guard lock(mu_);
    if (auto it = bots_.find(agent); it != bots_.end()) {
        Bot taken = std::move(it->second);
        bots_.erase(it);
        return taken;
    }
    return std::nullopt;
}

bool BotTable::drop(std::string_view agent) {
    std::lock_guard lock(mu_);
    auto it = bots_.find(agent);
    if (it == bots_.end()) return false;
    it->second.stop.request_stop();
    bots_.erase(it);
    return true;
}

void BotTable::stop_all() {
    std::lock_guard lock(mu_);
    for (auto& [agent, bot] : bots_) bot.stop.request_stop();
}

std::size_t BotTable::size() const {
    std::lock_guard lock(mu_);
    return bots_.size();
}

bool BotTable::has(std::string_view agent) const {
    std::lock_guard lock(mu_);
    return bots_.find(agent) != bots_.end();
}

std::shared_ptr<BotApi> BotTable::api(std::string_view agent) const {
    std::lock_guard lock(mu_);
    auto it = bots_.find(agent);
    return it == bots_.end() ? nullptr : it->second.api;
}

std::shared_ptr<MediaQueue> BotTable::media(std::string_view agent) const {
    std::lock_guard lock(mu_);
    auto it = bots_.find(agent);
    return it == bots_.end() ? nullptr : it->second.media;
}

bool BotTable::visit(std::string_view agent, const std::function<void(const Bot&)>& see) const {
    std::lock_guard lock(mu_);
    auto it = bots_.find(agent);
    if (it == bots_.end()) return false;
    // The lock is not recursive: a callback that calls the table again would deadlock. The
    // reference must not be kept past the call.
    see(it->second);
    return true;
}

void BotTable::each(const std::function<void(const std::string&, const Bot&)>& see) const {
    std::lock_guard lock(mu_);
    for (const auto& [agent, bot] : bots_) see(agent, bot);
}

std::vector<std::pair<std::string, std::string>> BotTable::usernames() const {
    std::vector<std::pair<std::string, std::string>> out;
    std::lock_guard lock(mu_);
    for (const auto& [agent, bot] : bots_)
        if (bot.username) out.emplace_back(agent, common::text::ascii_lower(*bot.username));
    return out;
}

void BotTable::set_status(std::string_view agent, const std::stop_source& stop, std::string_view status,
                          std::optional<std::string> detail) {
    std::lock_guard lock(mu_);
    auto it = bots_.find(agent);
    // Copies of a stop source compare equal because they share one state, while a new bot has its
    // own. A late update from a replaced bot's thread is therefore dropped.
    if (it == bots_.end() || it->second.stop != stop) return;
    it->second.status = std::string(status);
    it->second.detail = std::move(detail);
}

bool BotTable::set_identity(std::string_view agent, const std::stop_source& stop, const BotMe& me) {
    std::lock_guard lock(mu_);
    auto it = bots_.find(agent);
    if (it == bots_.end() || it->second.stop != stop) return false;
    take_identity(it->second, me);
    return true;
}

bool BotTable::set_identity(std::string_view agent, const std::shared_ptr<BotApi>& api, const BotMe& me) {
    std::lock_guard lock(mu_);
    auto it = bots_.find(agent);
    if (it == bots_.end() || it->second.api != api) return false;
    take_identity(it->second, me);
    return true;
}

// The empty lock block closes a gap: a waiter that has just read `done` as false holds this lock
// until it sleeps, so the notification cannot slip in between and be lost.
void BotTable::poll_ended() {
    { std::lock_guard lock(poll_end_mu_); }
    poll_end_.notify_all();
}

bool BotTable::wait_poll_end(const std::shared_ptr<std::atomic<bool>>& done, std::chrono::milliseconds limit) {
    std::unique_lock lock(poll_end_mu_);
    // The wake-up is common to every bot, so the predicate singles out the awaited one. It is
    // tested first, so a thread already ended costs no wait, and again at the time limit.
    return poll_end_.wait_for(lock, limit, [&] { return done->load(); });
}

} // namespace dudove::telegram

#include "gateway/typing.hpp"

namespace dudove::telegram::typing {

void Channel::send(Order order) {
    {
        std::lock_guard lock(mu_);
        if (closed_) return;
        orders_.push_back(std::move(order));
    }
    ready_.notify_one();
}

std::pair<Channel::Got, Order> Channel::recv_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    ready_.wait_for(lock, limit, [&] { return closed_ || !orders_.empty(); });
    if (!orders_.empty()) {
        Order order = std::move(orders_.front());
        orders_.pop_front();
        return {Got::order, std::move(order)};
    }
    return {closed_ ? Got::closed : Got::timeout, Order{}};
}

void Channel::close() {
    {
        std::lock_guard lock(mu_);
        closed_ = true;
        orders_.clear();
    }
    ready_.notify_all();
}

void Board::apply(const Order& order, Instant now) {
    if (order.chat)
        entries_.insert_or_assign(order.agent, Entry{*order.chat, now, std::nullopt});
    else if (auto it = entries_.find(order.agent); it != entries_.end())
        entries_.erase(it);
}

std::vector<std::pair<std::string, std::int64_t>> Board::due(Instant now) {
    std::erase_if(entries_, [&](const auto& entry) { return now - entry.second.started >= MAX_AGE; });
    std::vector<std::pair<std::string, std::int64_t>> out;
    for (auto& [agent, entry] : entries_) {
        if (entry.last_sent && now - *entry.last_sent < PERIOD) continue;
        entry.last_sent = now;
        out.emplace_back(agent, entry.chat);
    }
    return out;
}

} // namespace dudove::telegram::typing

#include "gateway/relay_book.hpp"

#include <algorithm>

#include "common/log.hpp"

namespace dudove::telegram {

namespace log = common::log;

std::size_t prune_chains(std::map<ChainKey, Chain>& chains, std::int64_t now_ms, std::int64_t age_ms,
                         std::size_t cap) {
    const std::size_t before = chains.size();
    std::erase_if(chains, [&](const auto& entry) { return now_ms - entry.second.created_ms >= age_ms; });
    while (!chains.empty() && chains.size() >= cap) {
        auto oldest = std::ranges::min_element(chains, {}, [](const auto& entry) { return entry.second.created_ms; });
        chains.erase(oldest);
    }
    return before - chains.size();
}

void RelayBook::start_turn(std::string_view agent, Turn turn) {
    std::lock_guard lock(turns_mu_);
    turns_.insert_or_assign(std::string(agent), std::move(turn));
}

std::optional<Turn> RelayBook::end_turn(std::string_view agent) {
    std::lock_guard lock(turns_mu_);
    if (auto it = turns_.find(agent); it != turns_.end()) {
        Turn taken = std::move(it->second);
        turns_.erase(it);
        return taken;
    }
    return std::nullopt;
}

std::vector<std::string> RelayBook::clear_turns() {
    std::vector<std::string> agents;
    std::lock_guard lock(turns_mu_);
    for (const auto& [agent, turn] : turns_) agents.push_back(agent);
    turns_.clear();
    return agents;
}

std::optional<events::Origin> RelayBook::turn_origin(std::string_view agent) const {
    std::lock_guard lock(turns_mu_);
    if (auto it = turns_.find(agent); it != turns_.end()) return it->second.origin;
    return std::nullopt;
}

std::optional<RelayBook::Destination> RelayBook::count_reply(std::string_view agent) {
    std::lock_guard lock(turns_mu_);
    auto it = turns_.find(agent);
    if (it == turns_.end() || !it->second.origin) return std::nullopt;
    ++it->second.replies;
    return Destination{*it->second.origin, it->second.header};
}

bool RelayBook::first_relay(std::string_view agent, std::string_view to) {
    std::lock_guard lock(turns_mu_);
    auto it = turns_.find(agent);
    if (it == turns_.end()) return true;
    auto& relayed = it->second.relayed;
    if (std::ranges::find(relayed, to) != relayed.end()) return false;
    relayed.emplace_back(to);
    return true;
}

void RelayBook::with_chain(ChainKey key, std::int64_t now_ms, const std::function<void(Chain&)>& use) {
    std::lock_guard lock(chains_mu_);
    auto it = chains_.find(key);
    if (it == chains_.end()) {
        if (const std::size_t removed = prune_chains(chains_, now_ms, CHAIN_AGE_MS, CHAIN_CAP); removed > 0)
            log::debug("telegram: suivi élagué", {{"removed", removed}});
        it = chains_.emplace(key, Chain{now_ms, 0, false}).first;
    }
    use(it->second);
}

bool RelayBook::defer_model(std::string_view agent, const std::function<bool()>& working) {
    std::lock_guard lock(model_pending_mu_);
    if (!working()) return false;
    model_pending_.emplace(agent);
    return true;
}

void RelayBook::settle_model(std::string_view agent, const std::function<bool()>& settle) {
    std::lock_guard lock(model_pending_mu_);
    if (auto it = model_pending_.find(agent); it != model_pending_.end() && settle()) model_pending_.erase(it);
}

void RelayBook::note_stop(std::string_view agent) {
    std::lock_guard lock(stop_announced_mu_);
    stop_announced_.emplace(agent);
}

void RelayBook::forget_stop(std::string_view agent) { take_stop(agent); }

bool RelayBook::take_stop(std::string_view agent) {
    std::lock_guard lock(stop_announced_mu_);
    if (auto it = stop_announced_.find(agent); it != stop_announced_.end()) {
        stop_announced_.erase(it);
        return true;
    }
    return false;
}

} // namespace dudove::telegram

/*
 * Follows an approval card from the outbox to its closing through maps keyed by approval id.
 * `queued` opens the record, `sent` turns it into a tracked message, and `settled` either takes
 * that message or leaves the outcome line for the sender to find. A settlement can race with the
 * sending, so both hold the queued lock while they touch the sent cards. The other records are
 * notes with a time that callers set, read or consume by id. Old entries leave only when a new one
 * is inserted, so reads may still meet expired ones.
 */
#include "gateway/card_book.hpp"

#include <algorithm>

#include "common/log.hpp"

namespace dudove::telegram {

namespace log = common::log;

// Pruning comes before the insertion to keep the map within `cap`: with a cap of 1000 and 1000
// fresh entries, the oldest goes, then the new one brings it back to 1000. Stamping a known id
// again renews its time.
void CardBook::stamp(std::mutex& mu, Stamps& map, std::string_view id, std::int64_t now_ms, std::size_t cap) {
    std::lock_guard lock(mu);
    approvals::prune(map, now_ms, approvals::RECORD_AGE_MS, cap);
    map.insert_or_assign(std::string(id), now_ms);
}

void CardBook::queued(std::string_view id, std::int64_t now_ms) {
    std::lock_guard lock(queued_mu_);
    approvals::prune(queued_, now_ms, approvals::RECORD_AGE_MS, approvals::RECORD_CAP,
                     [](const QueuedCard& q) { return q.queued_ms; });
    queued_.insert_or_assign(std::string(id), QueuedCard{now_ms, std::nullopt});
}

bool CardBook::settled_before_sending(std::string_view id) {
    std::lock_guard lock(queued_mu_);
    auto it = queued_.find(id);
    // A card without an outcome line stays in the record, because `sent` still has to find it once
    // the message has gone out.
    if (it == queued_.end() || !it->second.line) return false;
    queued_.erase(it);
    return true;
}

std::optional<std::string> CardBook::sent(std::string_view id, ApprovalMsg msg) {
    // Held to the end, so `settled` cannot run between the removal from the queued cards and the
    // insertion into the sent ones, where it would find the card in neither.
    std::lock_guard queued(queued_mu_);
    std::optional<std::string> line;
    if (auto it = queued_.find(id); it != queued_.end()) {
        line = std::move(it->second.line);
        queued_.erase(it);
    }
    if (line) return line;
    std::lock_guard lock(sent_mu_);
    approvals::prune(sent_, msg.sent_ms, approvals::RECORD_AGE_MS, approvals::RECORD_CAP,
                     [](const ApprovalMsg& m) { return m.sent_ms; });
    sent_.insert_or_assign(std::string(id), std::move(msg));
    return std::nullopt;
}

std::optional<ApprovalMsg> CardBook::settled(std::string_view id, std::string_view line) {
    std::lock_guard queued(queued_mu_);
    // `take_sent` takes the sent lock while the queued one is held, which is the order `sent`
    // follows too.
    if (auto card = take_sent(id)) return card;
    if (auto it = queued_.find(id); it != queued_.end()) {
        log::info("telegram: validation tranchée avant l'envoi de son message", {{"id", id}});
        it->second.line = std::string(line);
    }
    return std::nullopt;
}

std::optional<ApprovalMsg> CardBook::find_sent(std::string_view id) const {
    std::lock_guard lock(sent_mu_);
    if (auto it = sent_.find(id); it != sent_.end()) return it->second;
    return std::nullopt;
}

std::optional<ApprovalMsg> CardBook::take_sent(std::string_view id) {
    std::lock_guard lock(sent_mu_);
    if (auto it = sent_.find(id); it != sent_.end()) {
        ApprovalMsg taken = std::move(it->second);
        sent_.erase(it);
        return taken;
    }
    return std::nullopt;
}

std::size_t CardBook::sent_for(std::string_view agent, const std::set<std::string, std::less<>>& waiting) const {
    std::size_t count = 0;
    std::lock_guard lock(sent_mu_);
    for (const auto& [id, msg] : sent_) count += msg.agent == agent && waiting.contains(id);
    return count;
}

void CardBook::closed(std::int64_t chat, std::int64_t message, std::int64_t now_ms) {
    std::lock_guard lock(closed_mu_);
    approvals::prune(closed_, now_ms, approvals::RECORD_AGE_MS, approvals::RECORD_CAP);
    closed_.insert_or_assign(std::pair{chat, message}, now_ms);
}

bool CardBook::is_card_message(std::int64_t chat, std::int64_t message) const {
    {
        std::lock_guard lock(closed_mu_);
        // The closed lock is released at the end of this block, before the sent one is taken.
        if (closed_.contains(std::pair{chat, message})) return true;
    }
    std::lock_guard lock(sent_mu_);
    return std::ranges::any_of(sent_, [&](const auto& entry) {
        return entry.second.chat_id == chat && entry.second.message_id == message;
    });
}

void CardBook::note_app_only(std::string_view id, std::int64_t now_ms) {
    stamp(app_only_mu_, app_only_, id, now_ms, approvals::RECORD_CAP);
}

bool CardBook::app_only(std::string_view id) const {
    std::lock_guard lock(app_only_mu_);
    return app_only_.contains(id);
}

void CardBook::withhold_always(std::string_view id, std::int64_t now_ms) {
    stamp(always_withheld_mu_, always_withheld_, id, now_ms, approvals::RECORD_CAP);
}

bool CardBook::take_always_withheld(std::string_view id) {
    std::lock_guard lock(always_withheld_mu_);
    if (auto it = always_withheld_.find(id); it != always_withheld_.end()) {
        always_withheld_.erase(it);
        return true;
    }
    return false;
}

void CardBook::mark_decided(std::string_view id, std::int64_t now_ms) {
    stamp(decided_mu_, decided_, id, now_ms, approvals::DECIDED_CAP);
}

bool CardBook::recently_decided(std::string_view id, std::int64_t now_ms) const {
    std::lock_guard lock(decided_mu_);
    auto it = decided_.find(id);
    // Age is checked here because pruning waits for the next insertion. A decision 86,399,999 ms
    // old still counts; at 86,400,000 ms it no longer does.
    return it != decided_.end() && now_ms - it->second < approvals::RECORD_AGE_MS;
}

void CardBook::note_lead_decision(std::string_view id, std::int64_t now_ms) {
    stamp(lead_decisions_mu_, lead_decisions_, id, now_ms, approvals::RECORD_CAP);
}

void CardBook::forget_lead_decision(std::string_view id) { take_lead_decision(id); }

bool CardBook::take_lead_decision(std::string_view id) {
    std::lock_guard lock(lead_decisions_mu_);
    if (auto it = lead_decisions_.find(id); it != lead_decisions_.end()) {
        lead_decisions_.erase(it);
        return true;
    }
    return false;
}

} // namespace dudove::telegram

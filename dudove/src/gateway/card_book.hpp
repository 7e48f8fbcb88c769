#pragma once
// What the approval cards remember between the bus thread that queues them, the outbox thread
// that sends them and the polling threads that receive their buttons. Each record has its own
// lock and stays bounded in age and size.
//
// Lock order: the queued cards before the sent ones; every other lock is taken alone.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "gateway/cards.hpp"

namespace dudove::telegram {

// The sent card of an approval: through which agent's bot, with which text, where.
struct ApprovalMsg {
    std::string agent;
    std::string text;
    std::int64_t chat_id = 0;
    std::int64_t message_id = 0;
    std::int64_t sent_ms = 0;
    bool html = true; // false once Telegram refused its HTML and it went as plain text
};

// A card waiting in the outbox; the outcome line arrives when it was settled before it went out.
struct QueuedCard {
    std::int64_t queued_ms = 0;
    std::optional<std::string> line;
};

class CardBook {
public:
    // The card went to the outbox.
    void queued(std::string_view id, std::int64_t now_ms);
    // Asked before the card is sent: true when its approval was settled while it waited, and the
    // card is then forgotten.
    bool settled_before_sending(std::string_view id);
    // The card was sent: tracked from now on, or, when its approval was settled during the
    // sending, forgotten and the outcome line returned for the edit.
    std::optional<std::string> sent(std::string_view id, ApprovalMsg msg);
    // The approval was settled elsewhere: the sent card, taken for its closing edit; a card still
    // queued keeps `line` for its sender instead.
    std::optional<ApprovalMsg> settled(std::string_view id, std::string_view line);
    std::optional<ApprovalMsg> find_sent(std::string_view id) const;
    std::optional<ApprovalMsg> take_sent(std::string_view id);
    // The sent cards of `agent` whose approval is among `waiting`.
    std::size_t sent_for(std::string_view agent, const std::set<std::string, std::less<>>& waiting) const;
    // The (chat, message) of every card closed is kept, so that a press naming an unknown
    // approval never rewrites a card that already shows its outcome.
    void closed(std::int64_t chat, std::int64_t message, std::int64_t now_ms);
    // Whether the message is a card: one still open, or one already closed.
    bool is_card_message(std::int64_t chat, std::int64_t message) const;

    // Approvals only the app may decide.
    void note_app_only(std::string_view id, std::int64_t now_ms);
    bool app_only(std::string_view id) const;
    // Approvals whose card offers no "always"; taking tells whether it was withheld.
    void withhold_always(std::string_view id, std::int64_t now_ms);
    bool take_always_withheld(std::string_view id);

    void mark_decided(std::string_view id, std::int64_t now_ms);
    bool recently_decided(std::string_view id, std::int64_t now_ms) const;
    void note_lead_decision(std::string_view id, std::int64_t now_ms);
    void forget_lead_decision(std::string_view id);
    // Whether a lead decided it; the note goes.
    bool take_lead_decision(std::string_view id);

private:
    using Stamps = std::map<std::string, std::int64_t, std::less<>>;
    static void stamp(std::mutex& mu, Stamps& map, std::string_view id, std::int64_t now_ms, std::size_t cap);

    mutable std::mutex queued_mu_;
    std::map<std::string, QueuedCard, std::less<>> queued_;
    mutable std::mutex sent_mu_;
    std::map<std::string, ApprovalMsg, std::less<>> sent_;
    mutable std::mutex closed_mu_;
    std::map<std::pair<std::int64_t, std::int64_t>, std::int64_t> closed_;
    mutable std::mutex app_only_mu_;
    Stamps app_only_;
    std::mutex always_withheld_mu_;
    Stamps always_withheld_;
    mutable std::mutex decided_mu_;
    Stamps decided_;
    std::mutex lead_decisions_mu_;
    Stamps lead_decisions_;
};

} // namespace dudove::telegram

// The Chief's lines and the action cards of the Chief and of team leads, always in the owner's
// private chat with the bot. Action cards go out directly so that their caller gets the message
// id to close them later; lines and closings go through the outbox.
#include <stop_token>

#include <fmt/format.h>

#include "chief/cards.hpp"
#include "chief/designation.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/thread.hpp"
#include "gateway/gateway.hpp"
#include "runner/ctx.hpp"
#include "store/team.hpp"
#include "telegram/format.hpp"

namespace dudove::telegram {

namespace log = common::log;
using chief::actions::TgCard;

namespace {

// Applied to the text before escaping, so the HTML of a part can be longer than this.
constexpr std::size_t CARD_BUDGET = 3'500;
// Counted per part, the first try included, so a part is followed by two pauses at most.
constexpr int PART_TRIES = 3;

// Any prefix other than "tm" is logged as the Chief's.
std::string_view label_of(std::string_view prefix) { return prefix == "tm" ? "[team]" : "chief:"; }

// One row of two buttons. The press comes back as prefix, card id and choice: prefix "tm" and card
// "c7" give "tm:c7:y" for accept and "tm:c7:n" for refuse.
Json card_buttons(std::string_view prefix, std::string_view card_id) {
    const auto button = [&](std::string_view text, std::string_view choice) {
        return Json{{"text", std::string(text)}, {"callback_data", fmt::format("{}:{}:{}", prefix, card_id, choice)}};
    };
    return Json{{"inline_keyboard", Json::array({Json::array({button("✅ Accepter", "y"), button("❌ Refuser", "n")})})}};
}

} // namespace

// Gives the Chief's agent id and the owner's chat, or nothing if any link is missing: a readable
// designation, a designated Chief, an allowed owner, a bot for that Chief.
std::optional<std::pair<std::string, std::int64_t>> Gateway::chief_owner() const {
    auto chief = chief::designated(ctx_->home);
    if (!chief || !*chief) return std::nullopt;
    std::optional<std::int64_t> owner;
    {
        // The lock covers only the reading of the settings; the bot lookup happens after it is
        // released.
        std::lock_guard lock(settings_mu_);
        owner = allowed_owner(settings_);
    }
    if (!owner || !has_bot((*chief)->id)) return std::nullopt;
    return std::pair{(*chief)->id, *owner};
}

// True means the line was handed to the outbox, not that Telegram accepted it.
bool Gateway::chief_line(std::string_view text) {
    auto target = chief_owner();
    if (!target) {
        log::info("chief: ligne non envoyée, pas de bot ou de propriétaire");
        return false;
    }
    outbox_->push(target->first, outbox::Send{target->second, format::escape(text_for(target->second, text)), true,
                                              std::nullopt, std::nullopt, std::nullopt});
    return true;
}

// Goes through the same conditions as `chief_owner`, but one at a time, so that the log can tell a
// missing owner from a missing bot. False means no card was queued.
bool Gateway::chief_card(std::string_view card_id, const Json& request) {
    auto chief = chief::designated(ctx_->home);
    if (!chief || !*chief) return false;
    std::optional<std::int64_t> owner;
    {
        std::lock_guard lock(settings_mu_);
        owner = allowed_owner(settings_);
    }
    if (!owner) {
        log::warn("chief: carte non envoyée, propriétaire non renseigné", {{"card", card_id}});
        return false;
    }
    const std::string& agent = (*chief)->id;
    if (!has_bot(agent)) {
        log::info("chief: carte laissée à l'app, le chef n'a pas de bot", {{"card", card_id}});
        return false;
    }
    // The last field is empty, so `track_approval_msg` ignores this message: it is answered
    // through its "ct" buttons and is not an approval card.
    outbox_->push(agent, outbox::Send{*owner, format::escape(text_for(*owner, chief::mail::card_text(request))), true,
                                      std::nullopt, card_buttons("ct", card_id), std::nullopt});
    log::info("chief: carte envoyée au propriétaire", {{"card", card_id}});
    return true;
}

// Has three results: a card when every part was delivered, an empty optional when there is no bot
// or owner to send to, and an error when the text is empty or a part failed. It blocks the calling
// thread during the sends and the pauses between tries.
std::expected<std::optional<TgCard>, std::string> Gateway::action_card(std::string_view agent, std::string_view prefix,
                                                                       std::string_view card_id,
                                                                       std::string_view text) {
    const std::string_view label = label_of(prefix);
    auto chat = owner_private_chat(agent);
    if (!chat) {
        log::info(fmt::format("{} carte d'action laissée à l'app (pas de bot ou de propriétaire)", label),
                  {{"agent", agent}, {"card", card_id}});
        return std::optional<TgCard>();
    }
    std::shared_ptr<BotApi> api;
    std::stop_token bot_stopped; // the bot's stop, which the gateway's end also asks, cuts a pause
    // Copies out what the sending needs. The shared pointer keeps the API object alive even if the
    // bot is removed during the sends.
    bots_.visit(agent, [&](const Bot& bot) {
        api = bot.api;
        bot_stopped = bot.stop.get_token();
    });
    // Still null when the visit found no such bot, which can happen even though the owner's chat
    // was found just above.
    if (!api) return std::optional<TgCard>();
    const Json buttons = card_buttons(prefix, card_id);
    const std::string masked = text_for(*chat, text);
    // The split comes after `text_for` has treated the whole text, so nothing it has to replace
    // can be cut in two by a part boundary.
    const auto parts = chief::actions::split_card(masked, CARD_BUDGET);
    if (parts.empty()) return std::unexpected(std::string("carte vide"));
    TgCard last;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const bool is_last = i + 1 == parts.size();
        const std::string html = format::escape(parts[i]);
        std::optional<Json> keyboard;
        // Buttons go on the last part only, so the owner can answer only once the whole text has
        // arrived. If a later part fails, the earlier ones stay in the chat without buttons.
        if (is_last) keyboard = buttons;
        std::chrono::milliseconds pause = env_.card_retry;
        // Leaves through the break on success or through `give_up`. With a starting pause of p,
        // the tries are separated by p and then 2p, and the third failure ends the card. Each new
        // part starts again from p.
        for (int attempt = 1;; ++attempt) {
            auto sent = api->send_message(*chat, html, true, std::nullopt, keyboard);
            if (sent) {
                // Overwritten for each part, so the returned card describes the last message, the
                // one with the buttons that a closing has to edit.
                last = TgCard{*chat, *sent, html};
                break;
            }
            auto give_up = [&] {
                log::warn(fmt::format("{} carte d'action non remise en entier", label),
                          {{"agent", agent}, {"card", card_id}, {"error", sent.error().display()}});
                return std::unexpected(fmt::format("partie {}/{} non remise", i + 1, parts.size()));
            };
            // Tested before the pause, so the last failure returns without waiting.
            if (attempt == PART_TRIES) return give_up();
            log::info(fmt::format("{} partie de carte non remise, nouvel essai", label),
                      {{"agent", agent}, {"part", i + 1}, {"error", sent.error().display()}});
            // The caller waits for the message id: a short pause on its own thread, which a
            // stopped bot or the gateway's end cuts.
            if (!common::wait_unless_stopped(bot_stopped, pause)) return give_up();
            pause *= 2;
        }
    }
    log::info(fmt::format("{} carte d'action remise en entier au propriétaire", label),
              {{"agent", agent}, {"parts", parts.size()}, {"chars", common::text::scalar_count(masked)}});
    return std::optional<TgCard>(std::move(last));
}

std::expected<std::optional<TgCard>, std::string> Gateway::team_action_card(std::string_view lead,
                                                                            std::string_view card_id,
                                                                            std::string_view text) {
    // A card for an agent that is not a lead returns the same empty optional as a missing bot, so
    // the caller sees "not sent" rather than an error.
    if (!team::is_lead(ctx_->home, lead)) {
        log::warn("[team] carte non envoyée : pas un sous-chef", {{"lead", lead}, {"card", card_id}});
        return std::optional<TgCard>();
    }
    return action_card(lead, "tm", card_id, text);
}

std::expected<std::optional<TgCard>, std::string> Gateway::chief_action_card(std::string_view card_id,
                                                                             std::string_view text) {
    auto target = chief_owner();
    if (!target) {
        log::info("chief: carte d'action laissée à la page Chef (pas de bot ou de propriétaire)", {{"card", card_id}});
        return std::optional<TgCard>();
    }
    // `action_card` looks up the owner's private chat again from the agent id; only the id is
    // taken from `target`.
    return action_card(target->first, "ca", card_id, text);
}

// `card.html` was escaped when it was sent, so only the note is escaped here. Escaping it again
// would turn "&lt;" into "&amp;lt;" and show the entity to the reader. For a card in several
// parts, only the last message changes.
void Gateway::close_action_card(std::string_view agent, std::string_view label, const TgCard& card,
                                std::string_view note) {
    outbox_->push(agent, outbox::Edit{card.chat_id, card.message_id,
                                      fmt::format("{}\n\n<b>{}</b>", card.html, format::escape(note))});
    log::info(fmt::format("{} carte d'action retouchée", label),
              {{"agent", agent}, {"message", card.message_id}, {"note", note}});
}

void Gateway::team_action_card_closed(std::string_view lead, const TgCard& card, std::string_view note) {
    // Only the bot is checked, not the role, so the card of an agent that is no longer a lead can
    // still be closed.
    if (!has_bot(lead)) {
        log::info("[team] carte d'action non retouchée, pas de bot", {{"lead", lead}});
        return;
    }
    close_action_card(lead, "[team]", card, note);
}

void Gateway::chief_action_card_closed(const TgCard& card, std::string_view note) {
    // The card holds no agent, so the Chief is looked up at closing time. Without a target, the
    // message stays as it is.
    auto target = chief_owner();
    if (!target) {
        log::info("chief: carte d'action non retouchée, pas de bot");
        return;
    }
    close_action_card(target->first, "chief:", card, note);
}

} // namespace dudove::telegram

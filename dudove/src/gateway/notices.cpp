// What the rest of the daemon sends the owner through an agent's bot: information notices,
// proactive points, background results and copies of the owner's app messages. Each picks its
// chat from the settings of the moment and only queues; what finds no chat stays in the agent's
// conversation, where the owner still sees it in the app.
#include <algorithm>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/text.hpp"
#include "gateway/gateway.hpp"
#include "runner/ctx.hpp"
#include "store/store.hpp"
#include "telegram/format.hpp"

namespace dudove::telegram {

namespace log = common::log;

namespace {

// Telegram's limit for the text of one message.
constexpr std::size_t MESSAGE_UNITS = 4096;

} // namespace

// The id returned serves as the chat id, because a private chat with a user carries that user's
// id. Each empty result is logged here with its reason.
std::optional<std::int64_t> Gateway::owner_private_chat(std::string_view agent) const {
    if (!has_bot(agent)) {
        log::info("telegram: rien au propriétaire (pas de bot pour cet agent)", {{"agent", agent}});
        return std::nullopt;
    }
    std::lock_guard lock(settings_mu_);
    if (auto owner = allowed_owner(settings_)) return owner;
    log::warn("telegram: rien au propriétaire (propriétaire inconnu)", {{"agent", agent}});
    return std::nullopt;
}

// Records the notice in the agent's conversation whether or not it can be sent. True means queued
// for Telegram, not received.
bool Gateway::notify_owner(std::string_view agent, std::string_view text) {
    if (!has_bot(agent)) {
        log::info("telegram: avis d'information non envoyé (pas de bot pour cet agent) — gardé au fil",
                  {{"agent", agent}});
        thread_notice(agent, text, std::nullopt);
        return false;
    }
    // A copy, so no settings lock is held while the pieces are queued.
    const config::TgSettings s = settings_snapshot();
    std::optional<std::int64_t> owner;
    // A configured owner who is not allowed gets nothing, and no one else is chosen instead. With
    // no owner configured, a single allowed account is taken as the owner; with two, the choice
    // would be a guess and the notice stays in the conversation.
    if (s.owner_user_id) {
        owner = allowed_owner(s);
    } else if (s.allowed_users.size() == 1) {
        owner = s.allowed_users.front().id;
    }
    if (!owner) {
        log::warn("telegram: avis d'information non envoyé (propriétaire inconnu) — gardé au fil", {{"agent", agent}});
        thread_notice(agent, text, std::nullopt);
        return false;
    }
    log::info("telegram: avis d'information au propriétaire mis en file",
              {{"agent", agent}, {"chat", *owner}, {"chars", common::text::scalar_count(text)}});
    // Plain text in as few messages as Telegram takes; cut after escaping so no entity splits.
    for (auto& piece : format::split_units(text_for(*owner, text), MESSAGE_UNITS))
        outbox_->push(agent, outbox::Send{*owner, std::move(piece), true, std::nullopt, std::nullopt, std::nullopt});
    // Recorded once with the full text, however many pieces were queued.
    thread_notice(agent, text, conversation_of(*owner));
    return true;
}

// Unlike notify_owner, it writes nothing to the conversation when there is no chat; the false
// result is the caller's only sign.
bool Gateway::deliver_owner(std::string_view agent, std::string_view md) {
    const auto chat = owner_private_chat(agent);
    if (!chat) return false;
    log::info("[team] telegram : point au propriétaire mis en file (privé)",
              {{"agent", agent}, {"chat", *chat}, {"chars", common::text::scalar_count(md)}});
    send_md(agent, *chat, std::nullopt, md);
    return true;
}

// Deliver::None returns before anything is logged or recorded. Otherwise the result reaches the
// conversation even when it can't be sent.
bool Gateway::deliver_background(std::string_view agent, Deliver deliver, std::string_view md) {
    if (deliver == Deliver::None) return false;
    const std::string_view d = tasks::deliver_display(deliver);
    if (!has_bot(agent)) {
        log::info("[fil] résultat de fond gardé au fil seulement (pas de bot)", {{"agent", agent}, {"d", d}});
        thread_notice(agent, md, std::nullopt);
        return false;
    }
    const config::TgSettings s = settings_snapshot();
    std::optional<std::int64_t> chat;
    // Group delivery with no group configured falls back to the first allowed account, as private
    // delivery does. That account is the first of the list, whoever is set as owner. With no
    // allowed account either, the result has no recipient.
    if (deliver == Deliver::Group && s.group_chat_id)
        chat = s.group_chat_id;
    else if (!s.allowed_users.empty())
        chat = s.allowed_users.front().id;
    if (!chat) {
        log::info("[fil] résultat de fond gardé au fil seulement (pas de destinataire)", {{"agent", agent}, {"d", d}});
        thread_notice(agent, md, std::nullopt);
        return false;
    }
    log::info("telegram: résultat de fond mis en file", {{"agent", agent}, {"chat", *chat}, {"d", d}});
    send_md_noted(agent, *chat, std::nullopt, md);
    return true;
}

// Decides whether a message typed in the app is copied to Telegram and, if so, describes it as
// though the owner had sent it in private. Nothing is sent here; app_mirror_send does that.
std::optional<events::Origin> Gateway::app_mirror_target(std::string_view agent) const {
    auto record = store::get(ctx_->home, agent);
    if (!record) {
        log::warn("[fil] message de l'app non recopié sur Telegram (fiche illisible)",
                  {{"agent", agent}, {"error", record.error().text}});
        return std::nullopt;
    }
    // A team member's messages are not copied, even if it has a bot and the owner is known.
    if (record->team) {
        log::info("[fil] message de l'app non recopié sur Telegram (membre d'équipe)", {{"agent", agent}});
        return std::nullopt;
    }
    const auto chat = owner_private_chat(agent);
    if (!chat) {
        log::info("[fil] message de l'app non recopié sur Telegram (pas de bot ou propriétaire inconnu)",
                  {{"agent", agent}});
        return std::nullopt;
    }
    // The owner's id fills both the chat and the user, as in a real private message; `app` is what
    // marks the origin as coming from the app.
    events::Origin origin;
    origin.chat_id = *chat;
    origin.user_id = *chat;
    origin.app = true;
    origin.owner = true;
    return origin;
}

// Sends to the chat it is given without looking up the owner again.
void Gateway::app_mirror_send(std::string_view agent, std::int64_t chat, std::string_view text) {
    // The prefix tells the copy apart from the agent's own words, since both come from the same
    // bot.
    send_md(agent, chat, std::nullopt, fmt::format("🖥 Depuis l'app : {}", text));
    log::info("[fil] message de l'app recopié dans le privé du propriétaire — tour routé comme un tour Telegram privé",
              {{"agent", agent}, {"chat", chat}, {"chars", common::text::scalar_count(text)}});
}

} // namespace dudove::telegram

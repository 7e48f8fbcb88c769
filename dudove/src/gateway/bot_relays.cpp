// Relays between agents' bots. Bots never read each other in the group, so when an agent's reply
// names another agent's bot the gateway hands it over itself, as an agent's text and never as a
// human's. Depth, a once-per-turn rule and a per-chain budget keep agents from bouncing forever.
#include <algorithm>

#include "chief/designation.hpp"
#include "common/log.hpp"
#include "gateway/gateway.hpp"
#include "runner/ctx.hpp"
#include "runner/runner.hpp"
#include "telegram/hops.hpp"
#include "base/outside_text.hpp"

namespace dudove::telegram {

namespace log = common::log;

namespace {

// Counts the relays already made in a chain: the relays that find 0 to 5 go out and raise the
// count, the sixth leaves it at 6, and a seventh finds 6 and is refused.
constexpr std::uint64_t CHAIN_RELAYS = 6;
constexpr std::string_view LIMIT_NOTICE = "⏸ limite d'échanges entre agents atteinte";
constexpr std::string_view PAUSED = "⏸ agent en pause — message non transmis.";

} // namespace

void Gateway::with_chain(std::int64_t chat, std::int64_t root, const std::function<void(Chain&)>& use) {
    relay_.with_chain({chat, root}, ctx_->clock->now_ms(), use);
}

// Reads and sets the flag in one callback, so of several refusals in a chain only the first posts
// the notice and later ones just log. Depth and budget refusals share this flag. The message goes
// out after the callback has returned.
void Gateway::post_chain_limit(std::string_view agent, std::int64_t chat, std::int64_t root) {
    bool announced = false;
    with_chain(chat, root, [&](Chain& chain) {
        announced = chain.limit_announced;
        chain.limit_announced = true;
    });
    if (announced) {
        log::debug("telegram: limite déjà annoncée pour cette chaîne", {{"agent", agent}});
        return;
    }
    log::warn("telegram: limite d'échanges entre agents atteinte", {{"agent", agent}});
    send_md(agent, chat, root, LIMIT_NOTICE);
}

void Gateway::after_agent_text(std::string_view agent, const events::Origin& origin, std::string_view text) {
    std::optional<std::int64_t> group;
    {
        // The group id is copied out so the settings lock is released before bots are looked up
        // and texts are delivered.
        std::lock_guard lock(settings_mu_);
        group = settings_.group_chat_id;
    }
    if (!group || origin.chat_id != *group) return;
    auto bots = bot_usernames();
    std::ranges::sort(bots);
    // The search must come before the Chief is removed from the list below, or the Chief's own
    // replies would find no identity and relay nothing.
    auto self = std::ranges::find_if(bots, [&](const auto& bot) { return bot.first == agent; });
    if (self == bots.end()) {
        log::debug("telegram: identité du bot inconnue — pas de relais", {{"agent", agent}});
        return;
    }
    // A copy, because the erase below may shift or destroy the element that `self` points at.
    const std::string from = self->second;
    // The Chief takes no relayed text, though its own replies may reach others.
    std::erase_if(bots, [&](const auto& bot) { return chief::is_chief(ctx_->home, bot.first); });

    for (const auto& hop : rules::hops(text, agent, origin.depth, bots)) {
        if (std::holds_alternative<rules::TooDeep>(hop)) {
            log::warn("telegram: profondeur de relais maximale atteinte", {{"agent", agent}, {"depth", origin.depth}});
            post_chain_limit(agent, *group, origin.message_id);
            continue;
        }
        const auto& relay = std::get<rules::Relay>(hop);
        // Asked before the budget, so a target refused here costs the chain none of its relays.
        if (!relay_.first_relay(agent, relay.to)) {
            log::debug("telegram: déjà relayé pendant ce tour", {{"from", agent}, {"to", relay.to}});
            continue;
        }
        std::uint64_t made = 0;
        // The test and the increment share one callback. `made` keeps the count from before this
        // relay, which the check below needs.
        with_chain(*group, origin.message_id, [&](Chain& chain) {
            made = chain.relays;
            if (made < CHAIN_RELAYS) chain.relays = made + 1;
        });
        if (made >= CHAIN_RELAYS) {
            log::warn("telegram: budget de relais de la chaîne épuisé", {{"from", agent}, {"to", relay.to}});
            post_chain_limit(agent, *group, origin.message_id);
            continue;
        }
        log::info("telegram: relais entre agents", {{"from", agent}, {"to", relay.to}, {"depth", relay.depth}});
        events::Origin relayed;
        relayed.chat_id = *group;
        // The root message id is kept, so whatever the target answers counts against the same
        // chain. The user id also stays the original one, while the username becomes the relaying
        // bot's.
        relayed.message_id = origin.message_id;
        relayed.user_id = origin.user_id;
        relayed.username = from;
        relayed.depth = relay.depth;
        deliver(relay.to, base::outside_text::relay_text(from, outgoing_text(text)), std::move(relayed));
    }
}

void Gateway::deliver(const std::string& agent, std::string text, events::Origin origin) {
    auto r = runners_->find(agent);
    if (!r) {
        log::warn("telegram: agent introuvable — message perdu", {{"agent", agent}});
        return;
    }
    // A paused agent gets nothing queued: the chat is told instead. The caller learns nothing of
    // it, so a relay spent on a paused agent stays counted.
    if (r->state() == runner::State::paused) {
        send_md_noted(agent, origin.chat_id, origin.message_id, PAUSED);
        return;
    }
    r->send_with(std::move(text), events::MsgOrigin(std::move(origin)));
}

} // namespace dudove::telegram

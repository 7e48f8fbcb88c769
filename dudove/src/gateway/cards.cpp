// Approval cards: where an agent's request for a sensitive tool is shown on Telegram, its text and
// buttons, and the edit that closes it once the approval is settled, wherever that happens.
#include <algorithm>

#include <fmt/format.h>

#include "browser/sites.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "gateway/cards.hpp"
#include "gateway/gateway.hpp"
#include "gateway/site_card.hpp"
#include "policy/cards.hpp"
#include "policy/classify.hpp"
#include "runner/ctx.hpp"
#include "runner/runner.hpp"
#include "store/store.hpp"
#include "store/team.hpp"
#include "team/perm.hpp"
#include "telegram/format.hpp"
#include "telegram/texts.hpp"

namespace dudove::telegram {

namespace log = common::log;

namespace {

constexpr std::string_view APP_ONLY_LINE = "validation possible depuis l'app uniquement";
constexpr std::string_view BROWSER_NOTICE = "🌐 action navigateur à valider — décision dans l'app Kestrune";

// A missing key and a value that is not a string both give the fallback, so callers never have to
// handle a type error.
template <class J>
std::string string_or(const J& obj, const char* key, std::string_view fallback) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->template get<std::string>() : std::string(fallback);
}

// Serves `network_recordable` and is also handed to `texts::approval_keyboard` as a callback.
bool host_in(std::string_view tool, const Json& input) { return permissions::network_host(tool, input).has_value(); }

// Detail that does not parse as JSON names no host, so no lasting rule is offered for it.
bool network_recordable(std::string_view detail) {
    auto parsed = common::json::parse(detail);
    return parsed && host_in("SandboxNetworkAccess", *parsed);
}


// Where a browser action's card goes.
struct Route {
    // AppOnly is the default, so a request that matches none of the routing cases stays in the
    // app.
    enum class Kind { Requester, Owner, Notice, AppOnly } kind = Kind::AppOnly;
    std::int64_t chat = 0; // Owner
    std::string debug() const {
        switch (kind) {
        case Kind::Requester: return "Requester";
        case Kind::Owner: return fmt::format("Owner({})", chat);
        case Kind::Notice: return "Notice";
        case Kind::AppOnly: return "AppOnly";
        }
        return {};
    }
};

} // namespace

// Builds the card's HTML with the three flags that say whether the reader sees less than the real
// request: truncated, invisible, masked. Any of them removes the "always" offer in
// `on_approval_asked`. The agent's id stands in for its name when its record cannot be read.
CardView Gateway::approval_view(std::string_view id, std::string_view agent, std::string_view tool,
                                std::string_view summary, std::string_view detail) const {
    std::string name(agent);
    if (auto record = store::get(ctx_->home, agent)) name = record->name;
    if (tool == std::string(permissions::OWN_TOOL_PREFIX) + "browser_request_site") {
        // A site request found in the browser's memory gets its own card, with all three flags
        // false. Without a browser or a matching request, the code falls through to the generic
        // card.
        if (auto request = ctx_->browser ? ctx_->browser->request_for(id) : std::nullopt)
            // The agent's words are masked like every text that leaves for Telegram.
            return {texts::browser_site_request_html_for(name, request->site, outgoing_text(request->requested),
                                                         outgoing_text(request->reason), ctx_->browser->copies()),
                    false, false, false};
        // Requests live in memory only: after a restart the generic card stands in.
        log::warn("telegram: demande de site inconnue (redémarrage ?) — message générique",
                  {{"agent", agent}, {"id", id}});
    }
    const std::string shown_summary = outgoing_text(summary);
    const std::string shown_detail = outgoing_text(detail);
    // Masking is detected by comparison: if `outgoing_text` changed either string, the reader is
    // not seeing the exact request.
    const bool masked = shown_summary != summary || shown_detail != detail;
    auto card = texts::approval_html(name, tool, shown_summary, shown_detail, masked);
    return {std::move(card.html), card.truncated, card.invisible, masked};
}

// Tells whether an "always" answer could be stored as a rule. Network access needs a host in its
// detail; other tools need a pattern derived from the tool, its digest and the agent's sensitive
// patterns. An unreadable config answers no, so the card falls back to a single decision.
bool Gateway::recordable_pending(const permissions::Pending& p) const {
    if (p.tool == "SandboxNetworkAccess") return network_recordable(p.detail);
    auto record = store::get(ctx_->home, p.agent);
    if (!record) {
        log::warn("telegram: config illisible — pas de « Toujours »",
                  {{"id", p.id}, {"agent", p.agent}, {"error", record.error()}});
        return false;
    }
    return permissions::always_pattern(p.tool, p.digest, record->sensitive_patterns).has_value();
}

// Rebuilds the view from the pending approval and applies the same test that makes
// `on_approval_asked` send the card without buttons, so the two must change together.
bool Gateway::app_only_by_content(const permissions::Pending& p) const {
    return permissions::always_ask(p.tool) && approval_view(p.id, p.agent, p.tool, p.summary, p.detail).any();
}

// True only once the lead has actually been woken. Every earlier exit returns false, and the
// caller then looks for a Telegram route, so a request is not dropped because its lead could not
// be reached.
bool Gateway::lead_takes(std::string_view id, std::int64_t now_ms) {
    if (!ctx_->approvals) return false;
    const auto p = ctx_->approvals->find(id);
    if (!p) return false;
    auto decider = team::perm::lead_decides(ctx_->home, *p);
    if (!decider) return false;
    if (!team::perm::wake_lead(ctx_->home, runners_->find(decider->lead.id), decider->lead, decider->member, *p, now_ms))
        return false;
    log::info("[team] demande d'un membre sans bot laissée à son sous-chef (pas de carte Telegram)",
              {{"agent", p->agent}, {"id", p->id}, {"lead", decider->lead.id}});
    return true;
}

// Handles a new request in stages: pick the bot and chat, reroute browser actions, build the view,
// decide on "always" and the buttons, then queue the card. Several stages can end early and leave
// the decision to the app or the lead.
void Gateway::on_approval_asked(const events::Ordered& pending) {
    const auto id_it = pending.find("id");
    const auto agent_it = pending.find("agent");
    if (!pending.is_object() || id_it == pending.end() || !id_it->is_string() || agent_it == pending.end() ||
        !agent_it->is_string()) {
        log::warn("telegram: validation illisible sur le bus — ignorée");
        return;
    }
    const std::string id = id_it->get<std::string>();
    const std::string agent = agent_it->get<std::string>();
    const std::int64_t now = ctx_->clock->now_ms();

    std::string bot = agent; // the agent whose bot shows the card
    std::int64_t chat = 0;
    std::optional<std::int64_t> reply;
    std::optional<events::Origin> origin;
    bool via_lead = false;
    const config::TgSettings settings = settings_snapshot();
    // For an agent without a bot the lead comes first. Only if the lead does not take the request
    // is the lead's bot used, and then only towards the owner's private chat.
    if (!has_bot(agent)) {
        if (lead_takes(id, now)) return;
        // A member without a bot: its lead's bot shows the card to the owner in private.
        auto lead = team::lead_of(ctx_->home, agent);
        std::optional<std::int64_t> owner_chat;
        if (lead) owner_chat = owner_private_chat(lead->id);
        if (!lead || !owner_chat) {
            log::debug("telegram: pas de bot — validation laissée à l'app", {{"agent", agent}, {"id", id}});
            return;
        }
        log::info("[team] validation d'un membre sans bot : par le bot de son sous-chef, au propriétaire en privé",
                  {{"agent", agent}, {"id", id}, {"lead", lead->id}});
        bot = lead->id;
        chat = *owner_chat;
        via_lead = true;
    } else {
        // A one-shot approval is not tied to the chat of the agent's current turn. It skips the
        // origin and goes to the group or, failing that, to the first allowed user.
        if (!ctx_->approvals || !ctx_->approvals->is_oneshot(id)) origin = relay_.turn_origin(agent);
        if (origin) {
            // The chat the turn came from wins over the group, and the card replies to the message
            // that started it.
            chat = origin->chat_id;
            reply = origin->message_id;
        } else if (settings.group_chat_id) {
            chat = *settings.group_chat_id;
        } else if (!settings.allowed_users.empty()) {
            chat = settings.allowed_users.front().id;
        } else {
            log::warn("telegram: validation sans destination (ni groupe ni compte autorisé)",
                      {{"agent", agent}, {"id", id}});
            return;
        }
    }

    const std::string tool = string_or(pending, "tool", "?");
    const std::string summary = string_or(pending, "summary", "");
    const std::string detail = string_or(pending, "detail", "");

    if (permissions::browser_act(tool)) {
        // Browser actions get a narrower audience than other tools: the chat chosen above is kept
        // only if it is the requester's own private chat or the owner's, and otherwise the card
        // moves or is withheld.
        Route route;
        const auto owner = allowed_owner(settings);
        if (via_lead) {
            route = {Route::Kind::Owner, chat};
        } else if (origin && origin->depth == 0 && origin->chat_id == origin->user_id &&
                   is_allowed(settings, origin->user_id)) {
            // All conditions must hold: a turn at depth 0, a private chat (chat id equal to user
            // id) and an allowed user. User 42 writing in chat 42 gets the card there; the same
            // user writing in group -100 does not, and the card goes to the owner if there is one.
            route = {Route::Kind::Requester, 0};
        } else if (owner) {
            route = {Route::Kind::Owner, *owner};
        } else if ((settings.group_chat_id && chat == *settings.group_chat_id) || is_allowed(settings, chat)) {
            // With no owner to turn to, a known chat learns that a decision is waiting, but sees
            // neither the action nor any buttons.
            route = {Route::Kind::Notice, 0};
        }
        log::info("telegram: destination d'une action du navigateur",
                  {{"agent", agent}, {"id", id}, {"route", route.debug()}});
        // The reply target is cleared along with the change of chat, since a message id only has
        // meaning within its own chat.
        if (route.kind == Route::Kind::Owner) {
            chat = route.chat;
            reply.reset();
        }
        if (route.kind == Route::Kind::Notice)
            outbox_->push(bot, outbox::Send{chat, format::escape(BROWSER_NOTICE), true, reply, std::nullopt,
                                            std::nullopt});
        // Both routes end here, before `cards_.queued`. No card is tracked, and the note lets
        // `app_only` answer yes for this id.
        if (route.kind == Route::Kind::Notice || route.kind == Route::Kind::AppOnly) {
            cards_.note_app_only(id, now);
            return;
        }
    }

    CardView view = approval_view(id, agent, tool, summary, detail);
    // The flags are logged one by one, so a view that is both masked and truncated gives two
    // warnings.
    for (const auto& [set, reason] : {std::pair{view.masked, "secrets masqués"}, std::pair{view.truncated, "détail tronqué"},
                                      std::pair{view.invisible, "caractères invisibles"}})
        if (set)
            log::warn("telegram: validation affichée partiellement — sans « Toujours »",
                      {{"id", id}, {"agent", agent}, {"reason", reason}});

    bool recordable = false;
    // Network access is judged on the detail carried by the event. Other tools need the stored
    // approval, and one that can no longer be found counts as not recordable.
    if (tool == "SandboxNetworkAccess") {
        recordable = network_recordable(detail);
    } else if (ctx_->approvals) {
        if (auto p = ctx_->approvals->find(id)) recordable = recordable_pending(*p);
    }
    // A rule may be possible and still not offered: with a valid pattern but a truncated detail,
    // `recordable` is true and `offer` false, because the reader would be approving for good
    // something only partly shown.
    const bool offer = recordable && !view.any();
    if (!recordable)
        log::info("telegram: aucune règle « toujours » enregistrable — Autoriser / Refuser seulement",
                  {{"tool", tool}});
    // Recorded before the card is pushed, so the note is already there when a button press comes
    // back.
    if (!offer) cards_.withhold_always(id, now);

    std::optional<Json> keyboard;
    // For tools that must always ask, a partial view removes even the one-time buttons. Other
    // tools keep them and lose only "always".
    if (view.any() && permissions::always_ask(tool)) {
        log::warn("telegram: écriture partagée affichée en partie — validation depuis l'app uniquement",
                  {{"id", id}, {"agent", agent}});
        cards_.note_app_only(id, now);
    } else {
        keyboard = texts::approval_keyboard(id, tool, detail, offer, host_in);
        if (!keyboard)
            log::warn("telegram: identifiant de validation trop long pour un bouton — message sans boutons",
                      {{"id", id}, {"agent", agent}});
    }
    // Covers both ways of ending without buttons: a partial view, or an id too long for button
    // data.
    if (!keyboard) view.html += fmt::format("\n<i>{}</i>", format::escape(APP_ONLY_LINE));

    // Must precede the push. The outbox runs on another thread, and a settlement arriving before
    // this record exists would have nowhere to leave its outcome line.
    cards_.queued(id, now);
    if (ctx_->browser)
        if (auto shot = ctx_->browser->shots().shot_for(id)) {
            // The capture is pushed ahead of the card and without the approval id. Its caption
            // carries the first eight characters of the id, so "a1b2c3d4e5" shows as "a1b2c3d4".
            outbox_->push(bot, outbox::File{chat, shot->string(),
                                            fmt::format("Capture — validation {}", id.substr(0, 8)), reply});
            log::info("telegram: capture jointe à la validation", {{"id", id}, {"agent", bot}});
        }
    // The id in the last field is what lets `track_approval_msg` tie the sent message to its
    // approval.
    outbox_->push(bot, outbox::Send{chat, std::move(view.html), true, reply, std::move(keyboard), id});
    log::info("telegram: validation mise en file", {{"id", id}, {"agent", bot}, {"chat", chat}});
}

// Takes an outbox item with the message id it received. Items that are not a Send, or that carry
// no approval, such as notices and captures, are skipped.
void Gateway::track_approval_msg(const outbox::Item& item, std::int64_t message_id) {
    const auto* send = std::get_if<outbox::Send>(&item.op);
    if (!send || !send->approval) return;
    const std::string& id = *send->approval;
    ApprovalMsg msg{item.agent, send->text, send->chat_id, message_id, ctx_->clock->now_ms(), send->html};
    // `msg` is passed by copy because it is needed again: when an outcome line comes back, the
    // card was settled while being sent and is edited at once.
    if (auto line = cards_.sent(id, msg)) {
        log::info("telegram: validation tranchée pendant l'envoi — message modifié", {{"agent", item.agent}, {"id", id}});
        edit_approval(msg, *line);
    }
}

// Closes the card when an approval ends. If the card is already out it is edited here; if it is
// still queued, `settled` stores the line and the sender deals with it.
void Gateway::on_approval_resolved(const events::Event::ApprovalResolved& event) {
    const std::string& id = event.id;
    mark_decided(id);
    // Consumed even when no card exists, so the note cannot outlive the approval it describes.
    const bool by_lead = cards_.take_lead_decision(id);
    if (by_lead) log::info("[team] validation tranchée par le sous-chef : carte fermée", {{"id", id}});
    const std::string& outcome = event.outcome;
    // Withdrawn is the starting value and stays for any outcome other than "allowed", "refused" or
    // "expired". "allowed" gives Lead{true} when a lead's note was found, App{true} otherwise.
    texts::CardOutcome result = texts::outcome::Withdrawn{};
    if (outcome == "allowed" || outcome == "refused") {
        const bool yes = outcome == "allowed";
        if (by_lead)
            result = texts::outcome::Lead{yes};
        else
            result = texts::outcome::App{yes};
    } else if (outcome == "expired") {
        result = texts::outcome::Expired{};
    }
    const std::string line = texts::decision_line(result);

    std::optional<ApprovalMsg> card = cards_.settled(id, line);
    if (!card) return;
    log::info("telegram: validation tranchée ailleurs — message modifié", {{"agent", card->agent}, {"id", id}});
    edit_approval(*card, line);
}

void Gateway::edit_approval(const ApprovalMsg& msg, std::string_view line) {
    // The card has left the sent records by now, or never entered them. Recording it as closed
    // keeps `is_card_message` answering yes for this message.
    cards_.closed(msg.chat_id, msg.message_id, ctx_->clock->now_ms());
    // A card that went as plain text holds what HTML cannot take: edited as HTML, it would be
    // refused and keep its buttons.
    outbox_->push(msg.agent, msg.html ? outbox::Edit{msg.chat_id, msg.message_id,
                                                     fmt::format("{}\n\n<b>{}</b>", msg.text, format::escape(line))}
                                      : outbox::Edit{msg.chat_id, msg.message_id,
                                                     fmt::format("{}\n\n{}", msg.text, line), false});
}

void Gateway::mark_decided(std::string_view id) { cards_.mark_decided(id, ctx_->clock->now_ms()); }

bool Gateway::recently_decided(std::string_view id) const { return cards_.recently_decided(id, ctx_->clock->now_ms()); }

// Has to be called before the resolved event is handled; otherwise the closing line credits the
// app instead of the lead.
void Gateway::note_lead_decision(std::string_view id) { cards_.note_lead_decision(id, ctx_->clock->now_ms()); }

void Gateway::forget_lead_decision(std::string_view id) { cards_.forget_lead_decision(id); }

} // namespace dudove::telegram

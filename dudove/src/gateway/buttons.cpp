// Card buttons: a press comes back to the bot that showed the card; the presser is checked
// against the card and the accounts allowed to decide, and the answer goes to its owner in the
// daemon. Every press that reaches a handler is answered exactly once.
#include <algorithm>

#include <fmt/format.h>

#include "chief/board.hpp"
#include "chief/cards.hpp"
#include "chief/designation.hpp"
#include "chief/hostcards.hpp"
#include "common/log.hpp"
#include "events/bus.hpp"
#include "gateway/gateway.hpp"
#include "policy/cards.hpp"
#include "runner/ctx.hpp"
#include "runner/resolve.hpp"
#include "runner/runner.hpp"
#include "store/store.hpp"
#include "store/team.hpp"
#include "team/apply.hpp"
#include "telegram/format.hpp"
#include "telegram/texts.hpp"

namespace dudove::telegram {

namespace log = common::log;

namespace {

constexpr std::string_view REFUSED = "⛔ non autorisé";
constexpr std::string_view UNKNOWN = "bouton inconnu";
constexpr std::string_view APP_ONLY = "validation possible depuis l'app uniquement";

// A failed answer is only logged: nothing is retried, and a decision already taken stands.
void reply_to_press(const BotApi& api, std::string_view agent, const rules::Callback& press, std::string_view text) {
    if (auto done = api.answer_callback(press.id, text); !done)
        log::warn("telegram: réponse au bouton perdue", {{"agent", agent}, {"error", done.error().display()}});
}

std::string presser_name(const rules::Callback& press) {
    return press.username ? "@" + *press.username : std::to_string(press.from_id);
}

// Needs a configured owner id, an exact match and a place among the allowed accounts. With no
// owner set it is false for everyone, so the presses that require the owner are all refused.
bool is_owner(const config::TgSettings& s, std::int64_t user) {
    return s.owner_user_id && *s.owner_user_id == user && is_allowed(s, user);
}

// In a Telegram private chat the chat id equals the user's id, whereas group ids are negative. A
// press without a chat id counts as not private.
bool is_private(const rules::Callback& press) { return press.chat_id && *press.chat_id == press.from_id; }

permissions::Decision decision_of(rules::Decision d) {
    switch (d) {
    case rules::Decision::Allow: return permissions::Decision::Allow;
    case rules::Decision::Deny: return permissions::Decision::Deny;
    case rules::Decision::Always: return permissions::Decision::Always;
    }
    // A value outside the enumeration ends as a denial, never as a permission.
    return permissions::Decision::Deny;
}

} // namespace

// True only for a member without a bot of its own whose lead is the agent of the pressed bot. Once
// the member has its own bot, the lead's bot no longer speaks for it.
bool Gateway::routed_by_lead(std::string_view member, std::string_view bot_agent) const {
    if (has_bot(member)) return false;
    auto lead = team::lead_of(ctx_->home, member);
    return lead && lead->id == bot_agent;
}

namespace {

std::string_view closing_note(bool expired, bool yes) {
    // Expiry wins over the button: an accepted card that has expired is still closed as expired.
    if (expired) return "⌛ expirée, rien n'a été fait";
    return yes ? "✅ décidé : accepté" : "❌ décidé : refusé";
}

void start_created_agent(const std::shared_ptr<runner::Ctx>& ctx, runner::Runners& runners, const std::string& id) {
    runners.start_new(ctx, id);
    if (ctx->bus) ctx->bus->emit(events::Event::AgentChanged{id});
}

} // namespace

// Sorts presses by the prefix of their data, and what matches no prefix goes to the approval
// handler. That handler relies on the account check made here and must not be reached without it.
void Gateway::on_callback(const std::string& agent, const rules::Callback& press) {
    auto api = bot_api(agent);
    if (!api) {
        log::warn("telegram: bouton reçu sans bot — ignoré", {{"agent", agent}});
        return;
    }
    const std::string_view data = press.data;
    // Team cards leave before the general account check because their handler makes its own,
    // stricter one: the owner, in private.
    if (data.starts_with("tm:")) return on_team_card_tap(agent, press, data.substr(3), api);

    const config::TgSettings settings = settings_snapshot();
    const bool chief = chief::is_chief(ctx_->home, agent);
    // On the Chief's bot only the owner may press; on other bots any allowed account may. Both
    // tests read the same settings copy, so a change during the press cannot split them.
    if ((chief && !is_owner(settings, press.from_id)) || !is_allowed(settings, press.from_id)) {
        log::warn("telegram: bouton pressé par un compte non autorisé", {{"agent", agent}, {"from", press.from_id}});
        return reply_to_press(*api, agent, press, REFUSED);
    }
    // Only logs and answers with a fixed text; no state changes.
    if (data == "cr:ok") {
        log::info("chief: bouton de revue refusé, mode large coupé");
        return reply_to_press(*api, agent, press, "mode large coupé");
    }
    if (data.starts_with("ca:")) {
        // Being the owner is not enough here: the press must also come from the private chat, so a
        // card shown in a group decides nothing.
        if (!is_private(press) || !chief) {
            log::warn("chief: bouton d'action hors du privé du propriétaire ou hors du bot du chef — ignoré",
                      {{"agent", agent}});
            return reply_to_press(*api, agent, press, REFUSED);
        }
        const std::string_view rest = data.substr(3);
        // For data "ca:42:y", `rest` is "42:y", the colon is at 2, the card is "42" and the answer
        // is yes. Anything after the colon other than "y" counts as a refusal.
        const std::size_t colon = rest.find(':');
        if (colon == std::string_view::npos) return reply_to_press(*api, agent, press, UNKNOWN);
        const std::string card(rest.substr(0, colon));
        const bool yes = rest.substr(colon + 1) == "y";
        const auto board = chief::actions::Board::chief();
        auto decided = chief::actions::decide_on(board, ctx_->home, card, yes, ctx_->clock->now_ms());
        // Stands when the board reports neither a fresh decision nor an expiry, that is, when this
        // press changed nothing.
        std::string_view reply = "déjà décidé";
        if (!decided) {
            log::warn("chief: décision d'action non enregistrée", {{"agent", agent}, {"error", decided.error()}});
            reply = "non enregistré";
        } else if (*decided == chief::actions::Decided::Done || *decided == chief::actions::Decided::Expired) {
            const bool expired = *decided == chief::actions::Decided::Expired;
            // The card's message is closed for an expiry as well as for a decision, provided the
            // board knows where it was posted.
            if (auto tg = chief::actions::card_tg_on(board, ctx_->home, card))
                chief_action_card_closed(*tg, closing_note(expired, yes));
            reply = expired ? "⌛ expirée" : "✅ noté";
        }
        log::info("chief: bouton d'action", {{"agent", agent}, {"card", card}, {"answer", reply}});
        return reply_to_press(*api, agent, press, reply);
    }
    if (data.starts_with("ch:")) {
        // Becomes true only when this press decided the card and, if hosts were accepted, once
        // they have been added.
        bool noted = false;
        const std::string_view rest = data.substr(3);
        if (const std::size_t colon = rest.find(':'); chief && colon != std::string_view::npos) {
            const bool yes = rest.substr(colon + 1) == "y";
            auto decided = chief::mail::decide_hostcard(ctx_->home, rest.substr(0, colon), yes);
            // The result has two layers: an error means the decision was not recorded, an empty
            // optional that this press decided nothing, and otherwise it holds the hosts to add,
            // possibly none.
            if (!decided) {
                log::warn("chief: carte d'hôtes non enregistrée", {{"agent", agent}, {"error", decided.error()}});
            } else if (*decided) {
                // Refused, or accepted without hosts: nothing more to do.
                noted = (*decided)->empty();
                if (!noted) {
                    auto added = chief::mail::add_atelier_hosts(ctx_->home, **decided);
                    if (!added)
                        log::warn("chief: hôtes de la carte non ajoutés", {{"agent", agent}, {"error", added.error()}});
                    noted = added.has_value();
                }
            }
        }
        log::info("chief: bouton d'hôtes", {{"agent", agent}, {"result", noted}});
        return reply_to_press(*api, agent, press, noted ? "✅ noté" : "déjà décidé");
    }
    // Same data form as the host cards, but the decision is all there is to record.
    if (data.starts_with("ct:")) {
        bool noted = false;
        const std::string_view rest = data.substr(3);
        if (const std::size_t colon = rest.find(':'); chief && colon != std::string_view::npos) {
            const bool yes = rest.substr(colon + 1) == "y";
            auto decided = chief::mail::decide_card(ctx_->home, rest.substr(0, colon), yes);
            if (!decided)
                log::warn("chief: décision non enregistrée", {{"agent", agent}, {"error", decided.error()}});
            // An error counts as not noted here; the warning above is what keeps its cause.
            noted = decided.value_or(false);
        }
        log::info("chief: bouton de décision", {{"agent", agent}, {"result", noted}});
        return reply_to_press(*api, agent, press, noted ? "✅ noté" : "déjà décidé");
    }
    on_approval_tap(agent, press, api);
}

// Handles cards a lead put before the owner. `rest` is the data after "tm:", so "tm:7:y" arrives
// as "7:y". The board is the one of the agent whose bot was pressed, so a card id is looked up
// only among that lead's cards.
void Gateway::on_team_card_tap(const std::string& agent, const rules::Callback& press, std::string_view rest,
                               const std::shared_ptr<BotApi>& api) {
    const config::TgSettings settings = settings_snapshot();
    const bool owner_private = is_private(press) && is_owner(settings, press.from_id);
    auto record = store::get(ctx_->home, agent);
    const std::size_t colon = rest.find(':');
    // Without a colon the whole of `rest` becomes the card id. The demoted-lead branch can use
    // that, since it ignores the choice; the lead branch refuses it.
    const std::string card(rest.substr(0, colon));
    const auto board = chief::actions::Board::of_lead(agent);

    // An agent that is no longer a lead may still have cards out. Either button then closes the
    // card with nothing applied. If the card is not out, control falls through to the refusal at
    // the end.
    if (record && !record->lead && owner_private) {
        auto found = chief::actions::card_out_on(board, ctx_->home, card);
        if (found && *found) {
            log::warn("[team] bouton de carte refusé : l'agent n'est plus sous-chef", {{"agent", agent}, {"card", card}});
            if (auto tg = team::apply::close_stale_card(ctx_->home, *record, card))
                team_action_card_closed(agent, *tg, "⛔ plus sous-chef : rien n'a été fait");
            return reply_to_press(*api, agent, press, "⛔ plus sous-chef : carte fermée");
        }
    }
    if (record && record->lead && owner_private) {
        const std::string_view choice = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        // Stricter than the Chief's cards: only "y" or "n" after a non-empty id will do. "7",
        // "7:", "7:yes" and ":y" are all answered as unknown, with the board untouched.
        if (colon == 0 || (choice != "y" && choice != "n")) {
            log::warn("[team] bouton de carte illisible", {{"agent", agent}});
            return reply_to_press(*api, agent, press, UNKNOWN);
        }
        const bool yes = choice == "y";
        const std::int64_t now = ctx_->clock->now_ms();
        // The decision is recorded first and applied afterwards, so a second press finds it
        // already decided and cannot apply the card twice.
        auto decided = chief::actions::decide_on(board, ctx_->home, card, yes, now);
        std::string_view reply = "carte inconnue ou déjà traitée";
        if (!decided) {
            log::warn("[team] décision de carte non enregistrée", {{"agent", agent}, {"error", decided.error()}});
            reply = "non enregistré";
        } else if (*decided == chief::actions::Decided::Done || *decided == chief::actions::Decided::Expired) {
            const bool expired = *decided == chief::actions::Decided::Expired;
            // The message is closed before the card is applied. A failure to apply therefore shows
            // in the answer to the press, not on the card.
            if (auto tg = chief::actions::card_tg_on(board, ctx_->home, card))
                team_action_card_closed(agent, *tg, closing_note(expired, yes));
            reply = "⌛ expirée";
            if (!expired) {
                team::apply::Hooks hooks;
                // A member's runner picks up its new model, effort, soul or memory at once.
                hooks.changed = [this](const std::string& member, std::string_view champ) {
                    // Only these four fields make a running member reload; any other change just
                    // emits the event. A member without a runner is skipped.
                    if (champ == "modele" || champ == "effort" || champ == "ame" || champ == "memoire")
                        if (auto runner = runners_->find(member)) runner->model_changed();
                    if (ctx_->bus) ctx_->bus->emit(events::Event::AgentChanged{member});
                };
                hooks.made = [this](const std::string& id) {
                    if (ctx_->index) ctx_->index->purge_namesake(id, "[team] ");
                };
                hooks.created = [this](const std::string& id) { start_created_agent(ctx_, *runners_, id); };
                // Runs for a refusal as well as an acceptance, with `yes` telling them apart, but
                // not for an expired card. The same `now` serves the decision and its application.
                auto settled = team::apply::settle(ctx_->home, *record, card, yes, now, std::nullopt, hooks);
                if (settled) {
                    reply = "✅ noté";
                } else {
                    log::warn("[team] carte acceptée sur Telegram mais non appliquée (sous-chef prévenu)",
                              {{"agent", agent}, {"card", card}, {"error", settled.error().text}});
                    reply = "⚠️ noté, mais non appliqué (le sous-chef est prévenu)";
                }
            }
        } else if (*decided == chief::actions::Decided::Already) {
            reply = "déjà décidé";
        }
        log::info("[team] bouton de carte d'équipe",
                  {{"agent", agent}, {"card", card}, {"choice", std::string(choice)}, {"answer", reply}});
        return reply_to_press(*api, agent, press, reply);
    }
    // Reached when the agent has no record, when the press is not the owner's in private, or when
    // a former lead's card is no longer out.
    log::warn("[team] bouton de carte refusé : hors du privé du propriétaire exact ou hors du bot d'un sous-chef",
              {{"agent", agent}, {"from", press.from_id}});
    reply_to_press(*api, agent, press, REFUSED);
}

// Every check runs on a mere look at the approval, and only then is it taken. A refused press thus
// leaves it pending, to be decided by a valid press or in the app.
void Gateway::on_approval_tap(const std::string& agent, const rules::Callback& press,
                              const std::shared_ptr<BotApi>& api) {
    auto parsed = rules::parse_callback(press.data);
    if (!parsed) {
        log::warn("telegram: données de bouton inconnues", {{"agent", agent}, {"from", press.from_id}});
        return reply_to_press(*api, agent, press, UNKNOWN);
    }
    const auto& [id, choice] = *parsed;
    // This test goes by id and needs no pending approval; the one further down judges the content
    // of the approval itself.
    if (cards_.app_only(id)) {
        log::warn("telegram: bouton sur une validation réservée à l'app — ignoré", {{"agent", agent}, {"id", id}});
        return reply_to_press(*api, agent, press, APP_ONLY);
    }
    std::optional<permissions::Pending> pending;
    if (ctx_->approvals) pending = ctx_->approvals->find(id);
    // Finding nothing is not an error yet: the press goes on to the expired path below, which
    // answers it and tidies the message.
    if (pending) {
        if (pending->agent != agent) {
            // A bot may decide for another agent only as the lead of a member without a bot. The
            // presser must then be the owner in private, where for the agent's own bot any account
            // passed by the caller will do.
            if (!routed_by_lead(pending->agent, agent)) {
                log::warn("telegram: bouton reçu par le bot d'un autre agent", {{"agent", agent}, {"id", id}});
                return reply_to_press(*api, agent, press, "ce bouton n'est pas pour ce bot");
            }
            if (!is_private(press) || !is_owner(settings_snapshot(), press.from_id)) {
                log::warn("[team] validation d'un membre : bouton hors du privé du propriétaire exact — refusé",
                          {{"agent", agent}, {"id", id}});
                return reply_to_press(*api, agent, press, REFUSED);
            }
            log::info("[team] validation d'un membre tranchée par le bot de son sous-chef",
                      {{"agent", agent}, {"id", id}, {"member", pending->agent}});
        }
        if (app_only_by_content(*pending)) {
            log::warn("telegram: bouton sur une écriture partagée affichée en partie — ignoré (app seulement)",
                      {{"agent", agent}, {"id", id}});
            return reply_to_press(*api, agent, press, APP_ONLY);
        }
    }
    if (const auto shown = cards_.find_sent(id)) {
        // The id in the data is not proof enough: the press must come from the very message
        // recorded for that approval. Otherwise a button on one card could decide another.
        if (press.chat_id != shown->chat_id || press.message_id != shown->message_id) {
            log::warn("telegram: bouton pressé hors du message de sa validation (données forgées ?) — ignoré",
                      {{"agent", agent}, {"id", id}, {"from", press.from_id}});
            return reply_to_press(*api, agent, press, "⛔ ce bouton n'appartient pas à ce message");
        }
    } else if (pending) {
        // The approval is pending but its message is not on record yet, so the origin of the press
        // cannot be checked. It is refused without being taken, and the same button can work a
        // moment later.
        log::warn("telegram: bouton d'une validation dont le message n'est pas suivi — ignoré (échec fermé)",
                  {{"agent", agent}, {"id", id}});
        return reply_to_press(*api, agent, press, "⛔ message de validation pas encore confirmé — réessaie dans un instant");
    }

    // The take orders two presses on one approval: only the first finds it.
    std::optional<permissions::Pending> taken;
    if (pending && ctx_->approvals) taken = ctx_->approvals->take(id);
    // Deferred into a lambda because both paths below need the card, each at its own point.
    const auto take_card = [&] { return cards_.take_sent(id); };

    if (!taken) {
        // Tells a double press from an expired approval: in the first case the card already
        // carries its outcome and must not be overwritten with the expiry text.
        if (recently_decided(id)) {
            log::info("telegram: second appui sur une validation déjà tranchée", {{"agent", agent}, {"id", id}});
            return reply_to_press(*api, agent, press, "déjà traité");
        }
        constexpr std::string_view gone = "⌛ demande expirée ou déjà traitée";
        log::info("telegram: bouton d'une validation expirée ou inconnue", {{"agent", agent}, {"id", id}});
        reply_to_press(*api, agent, press, gone);
        if (auto card = take_card()) {
            edit_approval(*card, gone);
        } else if (press.chat_id && press.message_id) {
            // The pressed message is another approval's card (forged data, or a card whose own
            // record aged out): its text and outcome stay as they are.
            if (cards_.is_card_message(*press.chat_id, *press.message_id))
                log::info("telegram: bouton inconnu sur une carte suivie — carte laissée telle quelle",
                          {{"agent", agent}, {"id", id}});
            else
                outbox_->push(agent, outbox::Edit{*press.chat_id, *press.message_id, format::escape(gone)});
        }
        return;
    }

    // Marked before the runner is involved, so a second press that misses the take while this one
    // is still being resolved gets the short answer.
    mark_decided(id);
    rules::Decision decision = choice;
    // The call stands left of the "and", so it runs whichever button was pressed; swapping the
    // operands would skip it for Allow and Deny. An Always that was not offered is lowered to a
    // single permission.
    if (cards_.take_always_withheld(id) && decision == rules::Decision::Always) {
        log::warn("telegram: « Toujours » pressé sur une validation qui ne le proposait pas — autorisation unique",
                  {{"agent", agent}, {"id", id}});
        decision = rules::Decision::Allow;
    }
    std::optional<ApprovalMsg> card = take_card();
    const std::string name = presser_name(press);
    const std::string author = "telegram:" + name;
    // Starts as withdrawn and changes only when the runner confirms the decision. A press that
    // came too late or found no runner is therefore not shown as the user's decision.
    texts::CardOutcome outcome = texts::outcome::Withdrawn{};
    bool applied = false;
    // Looks up the agent that asked, not the one whose bot was pressed: they differ when a lead's
    // bot decides for a member.
    if (auto runner = runners_->find(taken->agent)) {
        if (runner->resolve_by(*taken, decision_of(decision), author)) {
            outcome = texts::outcome::User{decision, name};
            applied = true;
        }
    } else if (runner::deny_orphan_oneshot(*ctx_, *taken, "gone", author)) {
        // With no runner left, even an Allow ends as a denial sent to the waiting one-shot run,
        // and the outcome stays withdrawn.
        log::warn("telegram: runner de l'agent absent — refus envoyé au claude de la passe unique",
                  {{"agent", taken->agent}, {"id", id}, {"error", "agent introuvable"}});
    } else {
        log::warn("telegram: runner de l'agent absent — validation sans passe unique joignable (déjà partie ou de "
                  "conversation), rien à refuser",
                  {{"agent", taken->agent}, {"id", id}, {"error", "agent introuvable"}});
    }
    // One text serves the button's answer and the card, so both tell the same outcome.
    const std::string line = texts::decision_line(outcome);
    reply_to_press(*api, agent, press, line);
    if (card) {
        edit_approval(*card, line);
    } else if (press.chat_id && press.message_id) {
        log::info("telegram: message de validation non suivi — décision envoyée en réponse", {{"agent", agent}, {"id", id}});
        // Without a card record the outcome is posted as a reply to the pressed message. The line
        // is escaped before it goes inside the bold tags because it can carry a name from outside.
        outbox_->push(agent, outbox::Send{*press.chat_id, fmt::format("<b>{}</b>", format::escape(line)), true,
                                          press.message_id, std::nullopt, std::nullopt});
    }
    // Logs the decision after any lowering, so an Always that was not offered appears as Allow.
    // `applied` tells whether the runner accepted it.
    log::info("telegram: décision sur une validation",
              {{"id", id},
               {"decision", permissions::decision_name(decision_of(decision))},
               {"applied", applied},
               {"agent", taken->agent},
               {"by", name}});
}

} // namespace dudove::telegram

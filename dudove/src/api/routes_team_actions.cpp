// A lead's changes to its members: proposed by the lead's tools, applied at once when free, else
// decided by the owner on a card; and undone by the owner from the journal.
#include <algorithm>

#include "api/daemon.hpp"
#include "api/handlers.hpp"
#include "chief/board.hpp"
#include "common/clock.hpp"
#include "common/log.hpp"
#include "events/bus.hpp"
#include "gateway/gateway.hpp"
#include "index/index.hpp"
#include "runner/ctx.hpp"
#include "runner/runner.hpp"
#include "store/owner_tz.hpp"
#include "store/store.hpp"
#include "tasks/ledger.hpp"
#include "team/apply.hpp"
#include "team/journal.hpp"
#include "team/member.hpp"

namespace dudove::api {

namespace log = common::log;
using common::json::Json;
using common::json::Ordered;

namespace {

// Returned as the note of a waiting action unless the gateway reports that a card message went
// out.
constexpr std::string_view NO_BOT_NOTE = "carte dans l'app (le sous-chef n'a pas de bot)";

// A member's runner takes its new model, effort, soul or memory at its next rest; the app's
// views hear of every change; a new member gets its runner.
team::apply::Hooks hooks_of(Daemon& d) {
    // Each hook keeps a reference to the daemon, so the hooks must not outlive it. Both apply_free
    // and settle take a fresh set from here, which gives free changes and owner-approved ones the
    // same side effects.
    team::apply::Hooks hooks;
    hooks.changed = [&d](const std::string& member, std::string_view champ) {
        // Only these four fields concern a running model. A change to another field skips the
        // runner and just emits the event, and a member without a runner is skipped too.
        // post_team_undo tests the same four names, so the two lists must stay in step.
        if (champ == "modele" || champ == "effort" || champ == "ame" || champ == "memoire")
            if (auto runner = d.runner(member)) (*runner)->model_changed();
        if (d.ctx()->bus) d.ctx()->bus->emit(events::Event::AgentChanged{member});
    };
    hooks.made = [&d](const std::string& id) {
        if (d.ctx()->index) d.ctx()->index->purge_namesake(id, "[team] ");
    };
    hooks.created = [&d](const std::string& id) {
        // The runner is started before the event goes out, so a listener that reacts at once finds
        // start_new already called for the new agent.
        d.runners()->start_new(d.ctx(), id);
        if (d.ctx()->bus) d.ctx()->bus->emit(events::Event::AgentChanged{id});
    };
    return hooks;
}

// The board's words are the Chief's; a lead reads them about itself.
std::string for_lead(std::string text) {
    static constexpr std::string_view CHIEF = "jamais modifiable par le chef";
    static constexpr std::string_view LEAD = "jamais modifiable par un sous-chef";
    // The search resumes just past the inserted words. The lead's wording is 34 bytes against the
    // Chief's 29, so a match at 0 is replaced and the next search starts at 34, on text not yet
    // examined.
    for (std::size_t at = text.find(CHIEF); at != std::string::npos; at = text.find(CHIEF, at + LEAD.size()))
        text.replace(at, CHIEF.size(), LEAD);
    return text;
}

// A clock before the epoch counts as 0: a reading of -5 gives 0, while 1000 stays 1000.
std::int64_t now_or_zero(Daemon& d) {
    return std::max<std::int64_t>(0, d.clock().now_ms());
}

} // namespace

RouteResult post_team_actions(Daemon& d, const Req& req, const Path& path) {
    const auto& home = d.ctx()->home;
    // From here on the id is taken from the record, lead->id, and not from the path.
    auto lead = team_lead_only(home, path.segments.at(1));
    if (!lead) return std::unexpected(std::move(lead.error()));
    auto body = body_json(req.body);
    if (!body) return std::unexpected(body.error());
    const std::string* kind = body_text(*body, "kind");
    if (!kind || (*kind != "agent_edit" && *kind != "agent_create"))
        return std::unexpected(err(422, "kind : agent_edit ou agent_create"));
    const Json* args = body_field(*body, "args");
    // Missing args become an explicit null, so checked_out receives both keys and is the one to
    // judge them.
    Json request{{"kind", *kind}, {"args", args ? *args : Json(nullptr)}};
    const std::int64_t now = now_or_zero(d);

    // The request is checked before the member is resolved, because checked->to, used in that
    // lookup, comes from this check.
    auto checked = chief::actions::checked_out(request, now);
    if (!checked) {
        const std::uint16_t code = status_of(checked.error().kind);
        log::info("[team] action refusée au contrôle", {{"lead", lead->id}, {"kind", *kind}, {"code", code}});
        return std::unexpected(err(code, for_lead(checked.error().text)));
    }
    if (*kind == "agent_edit") {
        // A lead edits its own members only, whatever name it gave.
        auto member = team::member(home, lead->id, checked->to);
        if (!member) return std::unexpected(err(member.error()));
        // The resolved id is written into both copies because they go different ways: request is
        // what post_on puts on the card, while checked is what the gate and apply_free work from.
        // Changing only one would let the card and the change name different agents. An
        // agent_create skips this, as there is no member to resolve yet.
        request["args"]["agent"] = member->id;
        checked->args["agent"] = member->id;
        checked->to = member->id;
    }
    // The gate settles which of two ways the action goes: with a why it waits on the owner's card,
    // without one it is applied in this call. Its base_sha is handed on in both cases.
    auto gated = team::apply::gate(home, lead->id, *checked);
    if (!gated) return std::unexpected(err(gated.error()));

    if (gated->why) {
        const auto board = chief::actions::Board::of_lead(lead->id);
        // The action is posted on the lead's board before the gateway is asked to send anything,
        // so a failed send leaves it waiting there for a decision.
        auto posted = chief::actions::post_on(board, home, request, gated->why, gated->base_sha, now);
        if (!posted) return std::unexpected(err(posted.error()));
        // The card is an empty string when the posted action carries no gate.
        const std::string card = posted->gated && posted->gated->gate ? posted->gated->gate->card : "";
        log::info("[team] action en attente du tap du propriétaire",
                  {{"lead", lead->id}, {"id", posted->id}, {"card", card}, {"kind", *kind}, {"why", *gated->why}});
        Json note = std::string(NO_BOT_NOTE);
        if (posted->gated) {
            // Three outcomes: an error is logged and the note stays; a success with no message
            // inside also keeps the note, without a warning; a success with a message clears the
            // note and records that message.
            auto sent = d.gateway()->team_action_card(lead->id, card, chief::actions::card_text_on(board, *posted->gated));
            if (!sent) {
                log::warn("[team] carte d'action non remise par le bot du sous-chef",
                          {{"lead", lead->id}, {"card", card}, {"error", sent.error()}});
            } else if (*sent) {
                note = nullptr;
                // team_decide later asks the board for this message through card_tg_on in order to
                // close it. If recording fails, the action still waits and the failure is only
                // logged.
                if (auto noted = chief::actions::card_sent_on(board, home, card, **sent); !noted)
                    log::warn("[team] carte remise mais non notée",
                              {{"lead", lead->id}, {"card", card}, {"error", noted.error()}});
            }
        }
        // There is no done key in this answer: nothing has been changed yet, and why tells the
        // lead what the owner must decide.
        return Reply{200, Json{{"card", card}, {"id", posted->id}, {"why", *gated->why}, {"note", note}}};
    }

    // The day is the calendar day in the owner's zone, cut from the same now that was used for the
    // check, so both agree even if midnight passes during the request.
    auto zone = proactive::owner_tz::of_home(home);
    const std::string day = proactive::ledger::day_key(now, *zone);
    auto done = team::apply::apply_free(home, *lead, *checked, gated->base_sha, day, now, hooks_of(d));
    if (!done) return std::unexpected(err(done.error()));
    return Reply{200, Json{{"done", true}, {"journal", *done}}};
}

// The decision goes in two steps: decide_on marks the card on the board, then settle carries out
// the outcome. The caller must already have checked the owner's key and that the agent is still a
// lead, since neither is checked here.
RouteResult team_decide(Daemon& d, const store::AgentConfig& lead, std::string_view card, bool accept,
                        bool via_session) {
    const auto& home = d.ctx()->home;
    const std::int64_t now = now_or_zero(d);
    const auto board = chief::actions::Board::of_lead(lead.id);
    // Marking the card comes before applying the change. A second decision on the same card comes
    // back as Already and answers 409 without reaching settle, so the change isn't applied twice.
    auto decided = chief::actions::decide_on(board, home, card, accept, now);
    if (!decided) return std::unexpected(err(500, decided.error().text));
    const std::string_view via = via_session ? "session" : "app";
    log::info("[team] décision du propriétaire dans l'app", {{"lead", lead.id},
                                                             {"card", card},
                                                             {"accept", accept},
                                                             {"via", via},
                                                             {"result", chief::actions::name(*decided)}});
    using chief::actions::Decided;
    if (*decided == Decided::Unknown) return std::unexpected(err(404, "action inconnue"));
    if (*decided == Decided::Already) return std::unexpected(err(409, "déjà décidé"));
    // An expired card doesn't return at once: its Telegram message must first be closed with the
    // expiry note, and only then is 410 answered.
    const bool expired = *decided == Decided::Expired;
    // A card with no recorded message has nothing to close. The note is written before settle
    // runs, so it reports the owner's decision and not whether the change could be applied.
    if (auto tg = chief::actions::card_tg_on(board, home, card)) {
        std::string_view note = "⌛ expirée, rien n'a été fait";
        if (!expired && accept)
            note = via_session ? "✅ décidé par une session de l'app : accepté" : "✅ décidé dans l'app : accepté";
        else if (!expired)
            note = via_session ? "❌ décidé par une session de l'app : refusé" : "❌ décidé dans l'app : refusé";
        d.gateway()->team_action_card_closed(lead.id, *tg, note);
    }
    if (expired) return std::unexpected(err(410, "expirée"));
    // Set only for a decision made through a session; it stays empty for one made directly in the
    // app.
    std::optional<std::string> by;
    if (via_session) by = "session";
    // Refusals go through settle as well as accepts. When nothing was applied, the answer is a
    // bare done.
    auto settled = team::apply::settle(home, lead, card, accept, now, by, hooks_of(d));
    if (!settled) return std::unexpected(err(settled.error()));
    if (!settled->applied) return Reply{200, Json{{"done", true}}};
    // The meaning of value depends on the kind: the new agent for a creation, the journal entry
    // for an edit.
    if (settled->kind == "agent_create") return Reply{200, Json{{"done", true}, {"agent", settled->value}}};
    return Reply{200, Json{{"done", true}, {"journal", settled->value}}};
}

RouteResult post_team_decide(Daemon& d, const Req& req, const Path& path) {
    const auto& home = d.ctx()->home;
    const std::string& lead = path.segments.at(1);
    const std::string& card = path.segments.at(3);
    auto body = body_json(req.body);
    if (!body) return std::unexpected(body.error());
    // The key is tested before the accept field and the agent record are looked at, so a wrong key
    // answers 403 even when the agent is unknown.
    if (!owner_key_ok(d, *body)) {
        log::warn("[team] décision refusée : clé de lancement absente ou fausse", {{"lead", lead}, {"card", card}});
        return std::unexpected(err(403, OWNER_ONLY));
    }
    const Json* accept = body_field(*body, "accept");
    // Only a JSON boolean will do: 1 or "true" answers 422 rather than being read as yes.
    if (!accept || !accept->is_boolean()) return std::unexpected(err(422, "accept : vrai ou faux"));
    // The record is read directly instead of through team_lead_only, which would turn a demoted
    // lead away with 403 before its stale card could be closed below.
    auto record = store::get(home, lead);
    if (!record) return std::unexpected(agent_err(record.error()));
    if (!record->lead) {
        log::warn("[team] décision refusée : l'agent n'est plus sous-chef", {{"lead", lead}, {"card", card}});
        // When the closed card had a Telegram message, that message is updated too. The answer is
        // 409 either way.
        if (auto tg = team::apply::close_stale_card(home, *record, card))
            d.gateway()->team_action_card_closed(lead, *tg, "⛔ plus sous-chef : rien n'a été fait");
        return std::unexpected(err(409, "cet agent n'est plus sous-chef : carte fermée, rien n'a été fait"));
    }
    return team_decide(d, *record, card, accept->get<bool>(), via_session(*body));
}

RouteResult post_team_undo(Daemon& d, const Req& req, const Path& path) {
    const auto& ctx = *d.ctx();
    const std::string& lead = path.segments.at(1);
    const std::string& entry = path.segments.at(3);
    auto body = body_json(req.body);
    if (!body) return std::unexpected(body.error());
    if (!owner_key_ok(d, *body)) {
        log::warn("[team] annulation refusée : clé de lancement absente ou fausse", {{"lead", lead}, {"entry", entry}});
        return std::unexpected(err(403, OWNER_ONLY));
    }
    // A demoted lead's journal can still be undone.
    if (auto record = store::get(ctx.home, lead); !record) return std::unexpected(agent_err(record.error()));
    std::optional<std::string> by;
    if (via_session(*body)) by = "session";
    // Unlike settle, undo is given no hooks, so the runner notice and the event that hooks_of
    // would supply are done by hand below.
    auto undone = team::journal::undo(ctx.home, lead, entry, d.clock().now_ms(), by);
    if (!undone) return std::unexpected(err(undone.error()));
    const std::string& champ = undone->champ;
    if (champ == "ame" || champ == "modele" || champ == "effort" || champ == "memoire")
        if (auto runner = d.runner(undone->agent)) (*runner)->model_changed();
    // The event names the member whose field was put back, not the lead in the path.
    if (ctx.bus) ctx.bus->emit(events::Event::AgentChanged{undone->agent});
    log::info("[team] changement annulé par le propriétaire", {{"lead", lead},
                                                               {"entry", entry},
                                                               {"agent", undone->agent},
                                                               {"champ", champ},
                                                               {"via", via_label(*body)}});
    return Reply{200, Ordered{{"entry", team::journal::entry_json(*undone)}, {"undone", true}}};
}

} // namespace dudove::api

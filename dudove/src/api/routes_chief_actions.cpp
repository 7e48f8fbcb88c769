// The Chief's outbox and action board: what the Chief posts, what the app's watcher sweeps, leases
// and delivers, and the owner's decisions from the app and the owner's cards on Telegram.
#include <algorithm>
#include <cstdint>
#include <string>

#include "api/daemon.hpp"
#include "api/handlers.hpp"
#include "chief/board.hpp"
#include "chief/mail.hpp"
#include "common/clock.hpp"
#include "common/log.hpp"
#include "events/msg.hpp"
#include "gateway/gateway.hpp"
#include "runner/ctx.hpp"
#include "runner/runner.hpp"
#include "store/store.hpp"

namespace dudove::api {

namespace log = common::log;
namespace actions = chief::actions;
using common::json::Json;
using common::json::Ordered;

namespace {

const actions::Board CHIEF = actions::Board::chief();

std::int64_t now_of(Daemon& d) { return std::max<std::int64_t>(d.clock().now_ms(), 0); }
const std::string& path_id(const Path& path) { return path.segments.at(2); }

// The body's "lease" when it is text; anything else is the empty lease, which matches none.
std::string lease_of(const Json& body) {
    const std::string* lease = body_text(body, "lease");
    return lease ? *lease : std::string();
}

// The Chief's turn in progress was started by its own mail.
bool during_mail_turn(Daemon& d, const std::string& agent) {
    auto runner = d.runner(agent);
    if (!runner) return false;
    const auto origin = (*runner)->turn_shown();
    return origin && origin->session() && origin->session()->kind == events::SessionKind::mail;
}

Reply posted_action(Daemon& d, const actions::Posted& posted) {
    if (!posted.gated) return Reply{200, Json{{"id", posted.id}, {"attente_accord", false}}};
    const CardSent card = send_action_card(d, *posted.gated);
    log::info("chief: action en attente du propriétaire", {{"id", posted.id}, {"card", card.card}, {"sent", card.sent}});
    return Reply{200, Json{{"id", posted.id},
                           {"attente_accord", true},
                           {"card", card.card},
                           {"sent", card.sent},
                           {"card_error", card.card_error ? Json(*card.card_error) : Json(nullptr)},
                           {"why", posted.gated->gate->why}}};
}

} // namespace

CardSent send_action_card(Daemon& d, const chief::mail::Out& action) {
    CardSent out;
    out.card = action.gate ? action.gate->card : std::string();
    auto sent = d.gateway()->chief_action_card(out.card, actions::card_text_on(CHIEF, action));
    if (!sent) {
        log::warn("chief: carte d'action non remise", {{"card", out.card}, {"error", sent.error()}});
        out.card_error = "carte non remise, valide sur la page Chef";
        return out;
    }
    if (!*sent) return out; // no bot or no owner: the card is on the app's Chief page only
    if (auto noted = actions::card_sent_on(CHIEF, d.ctx()->home, out.card, **sent); !noted)
        log::warn("chief: carte remise mais non notée", {{"card", out.card}, {"error", noted.error().text}});
    out.sent = true;
    return out;
}

RouteResult post_chief_outbox(Daemon& d, const Req& req, const Path&) {
    auto body = body_json(req.body);
    if (!body) return std::unexpected(body.error());
    const auto& home = d.ctx()->home;
    const std::string* agent = body_text(*body, "agent");
    auto record = agent ? store::get(home, *agent) : std::expected<store::AgentConfig, common::Error>(std::unexpect);
    if (!record || !record->chief) {
        log::warn("chief: sortie refusée, demandeur pas le chef");
        return std::unexpected(err(403, "réservé au chef"));
    }
    const std::string* kind = body_text(*body, "kind");
    if (actions::is_action(kind ? *kind : "")) {
        auto posted = actions::post(home, *body, now_of(d));
        if (!posted) return std::unexpected(err(posted.error()));
        return posted_action(d, *posted);
    }
    const bool from_mail = during_mail_turn(d, *agent);
    if (from_mail)
        log::info("[chef-courrier] courrier déposé pendant un réveil : sa réponse ne réveillera pas",
                  {{"kind", kind ? *kind : ""}});
    auto id = chief::mail::post(home, *body, from_mail);
    if (!id) return std::unexpected(err(id.error()));
    return Reply{200, Json{{"id", *id}}};
}

RouteResult get_chief_outbox(Daemon& d, const Req&, const Path&) {
    auto listed = actions::for_app(d.ctx()->home, now_of(d));
    if (!listed) return std::unexpected(err(500, listed.error().text));
    for (const auto& expired : listed->expired_cards)
        d.gateway()->chief_action_card_closed(*expired.gate->tg, "⌛ expirée (24 h sans décision), rien n'a été fait");
    Ordered out = Ordered::array();
    for (const auto& entry : listed->kept) out.push_back(actions::entry_json(entry));
    return Reply{200, std::move(out)};
}

RouteResult delete_chief_outbox(Daemon& d, const Req&, const Path& path) {
    if (auto done = chief::mail::out_done(d.ctx()->home, path_id(path)); !done)
        return std::unexpected(err(500, done.error().text));
    return Reply{200, Json{{"ok", true}}};
}

RouteResult post_outbox_take(Daemon& d, const Req&, const Path& path) {
    auto taken = actions::take_on(CHIEF, d.ctx()->home, path_id(path), now_of(d));
    if (!taken) return std::unexpected(err(taken.error()));
    return Reply{200, actions::entry_json(*taken)};
}

RouteResult post_outbox_untake(Daemon& d, const Req& req, const Path& path) {
    auto body = body_json(req.body);
    if (!body) return std::unexpected(body.error());
    auto released = actions::untake(d.ctx()->home, path_id(path), lease_of(*body));
    if (!released) return std::unexpected(err(released.error()));
    return Reply{200, Json{{"released", true}}};
}

RouteResult post_outbox_delivered(Daemon& d, const Req& req, const Path& path) {
    auto body = body_json(req.body);
    if (!body) return std::unexpected(body.error());
    auto marked = actions::delivered_on(CHIEF, d.ctx()->home, path_id(path), lease_of(*body));
    if (!marked) return std::unexpected(err(marked.error()));
    return Reply{200, Json{{"delivered", true}}};
}

RouteResult post_outbox_gate(Daemon& d, const Req& req, const Path& path) {
    auto body = body_json(req.body);
    if (!body) return std::unexpected(body.error());
    const std::string* why = body_text(*body, "why");
    if (!why) return std::unexpected(err(422, "why requis"));
    std::optional<std::string> base_sha;
    if (const std::string* given = body_text(*body, "base_sha")) base_sha = *given;
    const auto& home = d.ctx()->home;
    auto required = actions::require(home, path_id(path), *why, base_sha);
    if (!required) return std::unexpected(err(required.error()));
    if (!*required) return Reply{200, Json{{"gate", true}, {"new", false}}};

    // The board is written and its lock released: the cards and the mail come after.
    const actions::Required& gated = **required;
    if (gated.replaced)
        d.gateway()->chief_action_card_closed(*gated.replaced, "↪️ remplacée par une nouvelle carte (raison ajoutée)");
    const CardSent card = send_action_card(d, gated.entry);
    const std::string& id = gated.entry.id;
    const std::string line = actions::summary(gated.entry);
    const std::string reason = gated.entry.gate ? gated.entry.gate->why : "?";
    const std::string text =
        card.card_error
            ? fmt::format("action {} ({}) : accord du propriétaire exigé ({}) ; {}", id, line, reason, *card.card_error)
            : fmt::format("action {} ({}) : en attente du tap du propriétaire ({})", id, line, reason);
    if (auto delivered = chief::mail::deliver(home, Json{{"machine", "local"}, {"from", "veilleur"}, {"text", text}});
        !delivered)
        return std::unexpected(err(500, delivered.error().text));
    return Reply{200, Json{{"gate", true}, {"new", true}, {"card", card.card}, {"sent", card.sent}}};
}

RouteResult get_chief_actions(Daemon& d, const Req&, const Path&) {
    auto pending = actions::pending_on(CHIEF, d.ctx()->home, now_of(d));
    if (!pending) return std::unexpected(err(500, pending.error().text));
    return Reply{200, std::move(*pending)};
}

RouteResult post_action_decide(Daemon& d, const Req& req, const Path& path) {
    auto body = body_json(req.body);
    if (!body) return std::unexpected(body.error());
    const std::string& card = path_id(path);
    if (!owner_key_ok(d, *body)) {
        log::warn("chief: décision d'action refusée, clé de lancement absente ou fausse", {{"card", card}});
        return std::unexpected(err(403, "décision réservée à la page Chef de l'app"));
    }
    const Json* accept_value = body_field(*body, "accept");
    if (!accept_value || !accept_value->is_boolean()) return std::unexpected(err(422, "accept : vrai ou faux"));
    const bool accept = accept_value->get<bool>();
    const auto& home = d.ctx()->home;
    auto decided = actions::decide_on(CHIEF, home, card, accept, now_of(d));
    if (!decided) return std::unexpected(err(500, decided.error().text));
    const bool session = via_session(*body);
    log::info("chief: décision du propriétaire dans l'app (action)",
              {{"card", card},
               {"accept", accept},
               {"via", via_label(*body)},
               {"result", actions::name(*decided)}});
    switch (*decided) {
    case actions::Decided::Done:
    case actions::Decided::Expired: {
        const bool expired = *decided == actions::Decided::Expired;
        if (auto tg = actions::card_tg_on(CHIEF, home, card)) {
            std::string_view note = "⌛ expirée, rien n'a été fait";
            if (!expired && session)
                note = accept ? "✅ décidé par une session de l'app : accepté" : "❌ décidé par une session de l'app : refusé";
            else if (!expired)
                note = accept ? "✅ décidé dans l'app : accepté" : "❌ décidé dans l'app : refusé";
            d.gateway()->chief_action_card_closed(*tg, note);
        }
        if (expired) return std::unexpected(err(410, "expirée"));
        return Reply{200, Json{{"done", true}}};
    }
    case actions::Decided::Already: return std::unexpected(err(409, "déjà décidée"));
    case actions::Decided::Unknown: break;
    }
    return std::unexpected(err(404, "action inconnue"));
}

} // namespace dudove::api

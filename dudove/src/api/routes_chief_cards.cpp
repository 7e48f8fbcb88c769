// The Chief's request cards, host cards and the executor's hosts, relaunch asks and read-only
// looks. The app's watcher posts and carries them; the owner decides cards in the app or on
// Telegram; the Chief's tool server asks hosts and relaunches in its own name.
#include <fmt/format.h>

#include "api/daemon.hpp"
#include "api/handlers.hpp"
#include "base/outside_text.hpp"
#include "chief/cards.hpp"
#include "chief/hostcards.hpp"
#include "chief/looks.hpp"
#include "chief/retries.hpp"
#include "common/clock.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "gateway/gateway.hpp"
#include "runner/ctx.hpp"
#include "store/store.hpp"

namespace dudove::api {

namespace log = common::log;
namespace mail = chief::mail;
using common::json::Json;
using common::json::Ordered;

namespace {

constexpr std::string_view CHIEF_ONLY = "réservé au chef";
// The requester shown to the owner and in the hosts journal.
constexpr std::size_t LABEL_CHARS = 60;
// How many hosts the Chief may ask for at once.
constexpr std::size_t HOSTS_PER_ASK = 8;

const home::Home& home_of(Daemon& d) { return d.ctx()->home; }

// The record of the calling agent when it is the Chief: 422 without a name, 403 for an unknown
// agent, 403 with `warning` logged for any other.
std::expected<store::AgentConfig, Reply> calling_chief(Daemon& d, const Json& body, std::string_view warning) {
    const std::string* agent = body_text(body, "agent");
    if (!agent) return std::unexpected(err(422, "agent requis"));
    auto record = store::get(home_of(d), *agent);
    if (!record) return std::unexpected(err(403, "agent inconnu"));
    if (!record->chief) {
        log::warn(warning, {{"agent", *agent}});
        return std::unexpected(err(403, CHIEF_ONLY));
    }
    return std::move(*record);
}

// The request's machine and id, both texts.
std::expected<std::pair<std::string, std::string>, Reply> request_key(const Json& body) {
    const std::string* machine = body_text(body, "machine");
    if (!machine) return std::unexpected(err(422, "machine requise"));
    const std::string* id = body_text(body, "id");
    if (!id) return std::unexpected(err(422, "id requis"));
    return std::pair{*machine, *id};
}

Ordered names_of(const std::vector<std::string>& hosts) {
    Ordered out = Ordered::array();
    for (const auto& h : hosts) out.push_back(h);
    return out;
}

} // namespace

std::expected<mail::AutoHosts, common::Error> auto_atelier_hosts(Daemon& d, const std::vector<std::string>& hosts,
                                                                 std::string_view label) {
    auto result = mail::auto_add_atelier_hosts(home_of(d), hosts, label, d.host_check());
    if (!result) return result;
    const std::string who = base::outside_text::clean_line(label, LABEL_CHARS);
    const auto tell = [&](const std::string& line) { return d.gateway() && d.gateway()->chief_line(line); };
    for (const auto& host : result->added) {
        const bool sent = tell(fmt::format("ℹ️ Roduzad : {} ajouté à la demande de {}", host, who));
        log::info("chief: avis d'hôte ajouté", {{"host", host}, {"sent", sent}});
    }
    for (const auto& refused : result->refused) {
        const bool sent = tell(fmt::format("ℹ️ Roduzad : {} refusé ({}) — demandé par {}", refused.host, refused.why, who));
        log::info("chief: avis d'hôte refusé", {{"host", refused.host}, {"sent", sent}});
    }
    return result;
}

RouteResult post_chief_cards(Daemon& d, const Req& req, const Path&) {
    auto body = body_json(req.body);
    if (!body) return std::unexpected(body.error());
    auto key = request_key(*body);
    if (!key) return std::unexpected(key.error());
    const auto& [machine, id] = *key;
    const std::string fp = mail::fingerprint_of(*body);
    const std::int64_t now = d.clock().now_ms();
    auto allowed = mail::card_allowed(home_of(d), machine, id, now);
    if (!allowed) return std::unexpected(err(500, allowed.error().text));
    if (!*allowed) {
        log::warn("chief: plafond de cartes atteint", {{"machine", machine}});
        return std::unexpected(err(429, "trop de cartes pour cette machine aujourd'hui"));
    }
    auto posted = mail::card(home_of(d), machine, id, fp, true, now);
    if (!posted) return std::unexpected(err(500, posted.error().text));
    const bool sent = posted->is_new && d.gateway() && d.gateway()->chief_card(posted->card, *body);
    return Reply{200, Json{{"card", posted->card}, {"sent", sent}}};
}

RouteResult post_chief_approve(Daemon& d, const Req& req, const Path&) {
    auto body = body_json(req.body);
    if (!body) return std::unexpected(body.error());
    auto key = request_key(*body);
    if (!key) return std::unexpected(key.error());
    const auto& [machine, id] = *key;
    const Json* accept = body_field(*body, "accept");
    if (!accept || !accept->is_boolean()) return std::unexpected(err(422, "accept : vrai ou faux"));
    if (!owner_key_ok(d, *body)) {
        log::warn("chief: décision refusée : clé de lancement absente ou fausse", {{"machine", machine}, {"id", id}});
        return std::unexpected(err(403, OWNER_ONLY));
    }
    const std::string fp = mail::fingerprint_of(*body);
    // No cap here: the owner may decide a request that never had a card.
    auto posted = mail::card(home_of(d), machine, id, fp, false, d.clock().now_ms());
    if (!posted) return std::unexpected(err(500, posted.error().text));
    auto shown = mail::decide_card_shown(home_of(d), posted->card, accept->get<bool>(), fp);
    if (!shown) return std::unexpected(err(500, shown.error().text));
    if (*shown == mail::Shown::text_changed) {
        log::warn("chief: décision refusée, le texte a changé", {{"machine", machine}, {"id", id}});
        return std::unexpected(err(409, "le texte a changé"));
    }
    const bool done = *shown == mail::Shown::recorded;
    log::info("chief: décision du propriétaire dans l'app", {{"machine", machine},
                                                            {"id", id},
                                                            {"accept", accept->get<bool>()},
                                                            {"done", done},
                                                            {"via", via_label(*body)}});
    return Reply{200, Json{{"card", posted->card}, {"done", done}}};
}

RouteResult get_chief_cards(Daemon& d, const Req&, const Path&) {
    auto list = mail::decided(home_of(d));
    if (!list) return std::unexpected(err(500, list.error().text));
    return Reply{200, std::move(*list)};
}

RouteResult post_chief_card_done(Daemon& d, const Req&, const Path& path) {
    if (auto done = mail::card_done(home_of(d), path.segments.at(2)); !done)
        return std::unexpected(err(500, done.error().text));
    return Reply{200, Json{{"ok", true}}};
}

RouteResult get_chief_hostcards(Daemon& d, const Req&, const Path&) {
    auto cards = mail::hostcards(home_of(d));
    if (!cards) return std::unexpected(err(500, cards.error().text));
    Ordered out = Ordered::array();
    for (const auto& c : *cards) out.push_back(mail::hostcard_json(c));
    return Reply{200, std::move(out)};
}

RouteResult post_chief_hostcards(Daemon& d, const Req& req, const Path&) {
    auto body = body_json(req.body);
    if (!body) return std::unexpected(body.error());
    auto posted = mail::hostcard(home_of(d), *body);
    if (!posted) return std::unexpected(err(posted.error()));
    if (!posted->is_new) return Reply{200, Json{{"card", posted->card}, {"sent", false}}};

    // A new card is settled at once: public hosts within the cap are added, the others refused.
    std::string label = "le Chef (passe de l'Roduzad)";
    if (const std::string* name = body_text(*body, "demandeur_nom"))
        if (auto trimmed = common::text::trim(*name); !trimmed.empty()) label = std::string(trimmed);
    auto added = auto_atelier_hosts(d, posted->hosts, label);
    if (!added) return std::unexpected(err(409, added.error().text));
    const bool accept = added->refused.empty();
    if (auto decided = mail::decide_hostcard(home_of(d), posted->card, accept); !decided)
        return std::unexpected(err(500, decided.error().text));
    log::info("chief: carte d'hôtes tranchée sans le propriétaire", {{"card", posted->card},
                                                                     {"added", added->added.size()},
                                                                     {"refused", added->refused.size()},
                                                                     {"accept", accept}});
    Ordered refused = Ordered::array();
    for (const auto& r : added->refused) refused.push_back(r.host);
    Ordered out = Ordered::object();
    out["added"] = names_of(added->added);
    out["auto"] = true;
    out["card"] = posted->card;
    out["refused"] = std::move(refused);
    out["sent"] = false;
    return Reply{200, std::move(out)};
}

RouteResult put_chief_hosts(Daemon& d, const Req& req, const Path&) {
    auto body = body_json(req.body);
    if (!body) return std::unexpected(body.error());
    const Json* given = body_field(*body, "hosts");
    auto checked = mail::check_hosts(given ? *given : Json(), d.host_check());
    if (!checked) return std::unexpected(err(422, checked.error().text));
    if (auto set = mail::set_atelier_hosts(home_of(d), *checked); !set)
        return std::unexpected(err(409, set.error().text));
    return Reply{200, Json{{"hosts", *checked}}};
}

RouteResult get_chief_hosts_added(Daemon& d, const Req&, const Path&) {
    auto journal = mail::hosts_added(home_of(d));
    if (!journal) return std::unexpected(err(500, journal.error().text));
    Ordered out = Ordered::array();
    for (const auto& a : *journal) out.push_back(mail::added_json(a));
    return Reply{200, std::move(out)};
}

RouteResult post_atelier_host_requests(Daemon& d, const Req& req, const Path&) {
    auto body = body_json(req.body);
    if (!body) return std::unexpected(body.error());
    auto chief = calling_chief(d, *body, "chief: demande d'hôte d'un agent qui n'est pas le chef — refusée");
    if (!chief) return std::unexpected(chief.error());
    const Json* given = body_field(*body, "hosts");
    if (!given || !given->is_array()) return std::unexpected(err(422, "hosts : liste attendue"));
    std::vector<std::string> hosts;
    for (const Json& h : *given)
        if (h.is_string()) hosts.push_back(h.get<std::string>());
    if (hosts.empty() || hosts.size() > HOSTS_PER_ASK) return std::unexpected(err(422, "hosts : 1 à 8 hôtes"));
    auto added = auto_atelier_hosts(d, hosts, chief->name);
    if (!added) return std::unexpected(err(409, added.error().text));
    Ordered refused = Ordered::array();
    for (const auto& r : added->refused) refused.push_back(Ordered{{"host", r.host}, {"why", r.why}});
    Ordered out = Ordered::object();
    out["added"] = names_of(added->added);
    out["already"] = names_of(added->already);
    out["refused"] = std::move(refused);
    return Reply{200, std::move(out)};
}

RouteResult get_retry_requests(Daemon& d, const Req&, const Path&) {
    auto asks = mail::retry_requests(home_of(d));
    if (!asks) return std::unexpected(err(500, asks.error().text));
    Ordered out = Ordered::array();
    for (const auto& r : *asks) out.push_back(mail::retry_json(r));
    return Reply{200, std::move(out)};
}

RouteResult post_retry_requests(Daemon& d, const Req& req, const Path&) {
    auto body = body_json(req.body);
    if (!body) return std::unexpected(body.error());
    auto chief = calling_chief(d, *body, "chief: relance demandée par un agent qui n'est pas le chef — refusée");
    if (!chief) return std::unexpected(chief.error());
    const std::string* machine = body_text(*body, "machine");
    const std::string* id = body_text(*body, "id");
    if (!id) return std::unexpected(err(422, "id requis"));
    auto n = mail::retry_request(home_of(d), machine && !machine->empty() ? *machine : "local", *id, chief->name,
                                 d.clock().now_ms());
    if (!n) return std::unexpected(err(n.error()));
    return Reply{200, Json{{"n", *n}}};
}

RouteResult delete_retry_request(Daemon& d, const Req&, const Path& path) {
    auto gone = mail::retry_done(home_of(d), path.segments.at(2));
    if (!gone) return std::unexpected(err(500, gone.error().text));
    return Reply{200, Json{{"gone", *gone}}};
}

RouteResult get_chief_look(Daemon&, const Req&, const Path& path) {
    auto text = mail::look(path.segments.at(2));
    if (!text) return std::unexpected(err(text.error()));
    return Reply{200, Json{{"text", *text}}};
}

} // namespace dudove::api

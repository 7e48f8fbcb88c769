// Owner decisions, escalations, decision cards, retries, relaunches on host additions and the delayed wake.
#include "chief/chief_watch.hpp"

#include <algorithm>
#include <deque>
#include <limits>
#include <mutex>
#include <tuple>

#include <fmt/format.h>

#include "base/log.hpp"
#include "common/session_text.hpp"
#include "common/text.hpp"
#include "chief/chief_actions.hpp"
#include "chief/chief_fields.hpp"
#include "relay/proxy.hpp"

namespace app::chief::chief_watch {

namespace {

constexpr std::size_t DECISION_LEAD_NAME_CHARS = 80;
constexpr std::size_t DECISION_HOST_RELAUNCHES_KEPT = 256;

// Relaunches tried on a host addition while the app runs: (machine, request id, host, ms).
using HostRelaunch = std::tuple<std::string, std::string, std::string, std::int64_t>;
std::mutex decision_host_relaunches_mu;
std::deque<HostRelaunch> HOST_RELAUNCHES;

std::string decision_error_or(const Json& body, std::string_view fallback) {
    const auto* e = fields::text(body, "error");
    return e ? *e : std::string(fallback);
}

std::expected<void, common::Error> decision_close_card(Link& link, const std::string& card) {
    auto closed = link.call("local", "POST", fmt::format("/chief/cards/{}/done", card), Json::object());
    if (!closed) return std::unexpected(closed.error());
    if (closed->status >= 300) return std::unexpected(fields::status_error("cards/done", closed->status));
    return {};
}

bool decision_word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// A whole-word occurrence: a longer name around it does not count, a full stop ending a sentence does.
bool decision_cites_as_word(std::string_view text, std::string_view host) {
    if (host.empty()) return false;
    for (std::size_t at = text.find(host); at != std::string_view::npos; at = text.find(host, at + 1)) {
        if (at > 0 && (decision_word_char(text[at - 1]) || text[at - 1] == '.')) continue;
        const std::size_t end = at + host.size();
        if (end < text.size()) {
            const char after = text[end];
            if (decision_word_char(after)) continue;
            if (after == '.' && end + 1 < text.size() && (decision_word_char(text[end + 1]) || text[end + 1] == '.')) continue;
        }
        return true;
    }
    return false;
}

// The latest addition that counts for this request: after its last update and a host it names.
std::optional<std::pair<std::string, std::int64_t>> decision_addition_for(const Json& additions, const Json& request) {
    // A request without a usable update time is never relaunched.
    const std::int64_t since = fields::time_at(request, "updated_ms").value_or(std::numeric_limits<std::int64_t>::max());
    for (auto it = additions.rbegin(); it != additions.rend(); ++it) {
        const auto* host = fields::text(*it, "host");
        const auto ms = fields::time_at(*it, "ms");
        if (!host || !ms || !host_shape_ok(*host) || *ms <= since || !task_cites(request, *host)) continue;
        return std::pair{*host, *ms};
    }
    return std::nullopt;
}

// Records the relaunch before it is tried: one addition relaunches one request at most once.
bool decision_first_relaunch(HostRelaunch entry) {
    std::lock_guard lock(decision_host_relaunches_mu);
    if (std::find(HOST_RELAUNCHES.begin(), HOST_RELAUNCHES.end(), entry) != HOST_RELAUNCHES.end()) return false;
    HOST_RELAUNCHES.push_back(std::move(entry));
    while (HOST_RELAUNCHES.size() > DECISION_HOST_RELAUNCHES_KEPT) HOST_RELAUNCHES.pop_front();
    return true;
}

void decision_withdraw_retry(Link& link, const std::string& n, const std::string& machine, const std::string& id, std::string_view why) {
    const bool removed = link.call("local", "DELETE", fmt::format("/chief/retry-requests/{}", n), std::nullopt).has_value();
    log::info(fields::LOG, "relance du chef retirée",
              {{"machine", machine}, {"id", id}, {"n", n}, {"why", why}, {"removed", removed}});
}

void decision_relay_escalation(Link& link, const std::string& machine, const Json& escalation, int& relayed) {
    const auto* id = fields::text(escalation, "id");
    const auto* text = fields::text(escalation, "text");
    if (!id || !text) {
        log::warn(fields::LOG, "[chief] escalade illisible ignorée", {{"machine", machine}});
        return;
    }
    if (!safe_id(*id)) {
        log::warn(fields::LOG, "[chief] escalade à l'identifiant illisible ignorée", {{"machine", machine}});
        return;
    }
    const Json body{{"machine", machine}, {"from", lead_name(escalation)}, {"text", fmt::format("escalade du sous-chef : {}", *text)}};
    auto posted = link.call("local", "POST", "/chief/inbox", body);
    if (!posted) {
        log::warn(fields::LOG, "[chief] escalade non déposée dans la boîte du Chef", {{"machine", machine}, {"id", *id}, {"error", posted.error()}});
        return;
    }
    if (posted->status >= 300) {
        log::warn(fields::LOG, "[chief] escalade non déposée dans la boîte du Chef", {{"machine", machine}, {"id", *id}, {"code", posted->status}});
        return;
    }
    ++relayed;
    auto removed = link.call(machine, "DELETE", fmt::format("/team-escalations/{}", *id), std::nullopt);
    if (removed && (removed->status < 300 || removed->status == 404)) return;
    const std::string result = removed ? fmt::format("statut {}", removed->status) : removed.error().text;
    log::warn(fields::LOG, "[chief] escalade relayée mais non retirée : elle reviendra", {{"machine", machine}, {"id", *id}, {"result", result}});
}

void decision_carry_retry(Link& link, const std::vector<std::string>& machines, const Json& retry) {
    const auto* n = fields::text(retry, "n");
    const auto* machine = fields::text(retry, "machine");
    const auto* id = fields::text(retry, "id");
    if (!n || !machine || !id || !safe_id(*n) || !safe_id(*id)) return;
    if (std::find(machines.begin(), machines.end(), *machine) == machines.end()) {
        log::warn(fields::LOG, "relance du chef pour une machine inconnue", {{"machine", *machine}, {"id", *id}});
        decision_withdraw_retry(link, *n, *machine, *id, "machine inconnue");
        return;
    }
    auto relaunched = link.call(*machine, "POST", fmt::format("/chief/tasks/{}/retry", *id), Json{{"by", "chef"}});
    if (!relaunched) {
        log::debug(fields::LOG, "relance du chef en attente, machine injoignable", {{"machine", *machine}, {"id", *id}, {"error", relaunched.error()}});
        return;
    }
    if (relaunched->status != 200) {
        log::warn(fields::LOG, "relance du chef refusée par la machine",
                  {{"machine", *machine}, {"id", *id}, {"code", relaunched->status}, {"why", decision_error_or(relaunched->body, "refus")}});
        decision_withdraw_retry(link, *n, *machine, *id, "refusée");
        return;
    }
    const Json& task = relaunched->body;
    const std::uint64_t relances = fields::non_negative_at(task, "relances").value_or(0);
    log::info(fields::LOG, "tâche relancée à la demande du chef", {{"machine", *machine}, {"id", *id}, {"relances", relances}});
    notice(link, *machine, task, "attente", std::string("relance demandée par le Chef"));
    decision_withdraw_retry(link, *n, *machine, *id, "relancée");
}

void decision_relaunch_on_addition(Link& link, const std::string& machine, const Json& request, const Json& additions) {
    if (!fields::text_is(request, "etat", "bloquee")) return;
    const auto* id = fields::text(request, "id");
    if (!id || !safe_id(*id)) return;
    const auto addition = decision_addition_for(additions, request);
    if (!addition) return;
    const auto& [host, ms] = *addition;
    if (!decision_first_relaunch({machine, *id, host, ms})) return;
    auto relaunched = link.call(machine, "POST", fmt::format("/chief/tasks/{}/retry", *id), Json{{"by", "hote"}});
    if (!relaunched) {
        log::debug(fields::LOG, "relance sur ajout d'hôte en attente, machine injoignable", {{"machine", machine}, {"id", *id}, {"error", relaunched.error()}});
        return;
    }
    if (relaunched->status != 200) {
        log::warn(fields::LOG, "relance sur ajout d'hôte refusée par la machine",
                  {{"machine", machine}, {"id", *id}, {"host", host}, {"code", relaunched->status}, {"error", decision_error_or(relaunched->body, "?")}});
        return;
    }
    log::info(fields::LOG, "tâche bloquée relancée : hôte ajouté au Chef", {{"machine", machine}, {"id", *id}, {"host", host}});
    notice(link, machine, request, "attente", fmt::format("relance : {} ajouté au Chef", host));
}

} // namespace

std::expected<void, common::Error> decisions(Link& link) {
    auto read = link.call("local", "GET", "/chief/cards", std::nullopt);
    if (!read) return std::unexpected(read.error());
    if (read->status >= 300) return std::unexpected(fields::status_error("GET /chief/cards", read->status));
    if (!read->body.is_array()) return {};
    for (const Json& card : read->body) {
        const auto* machine = fields::text(card, "machine");
        const auto* id = fields::text(card, "id");
        const auto* card_id = fields::text(card, "card");
        if (!machine || !id || !card_id || !safe_id(*id) || !safe_id(*card_id)) continue;
        // The owner's decision, carried with the launch key that machine's daemon takes it by.
        auto presented = link.call(*machine, "POST", "/chief/owner-key", relay::proxy::owner_key_offer(*machine));
        if (!presented || presented->status != 200) {
            log::debug(fields::LOG, "décision en attente, clé de lancement non posée",
                       {{"machine", *machine}, {"code", presented ? presented->status : 0}});
            continue;
        }
        auto decided = link.call(*machine, "POST", fmt::format("/chief/tasks/{}/decide", *id),
                                 Json{{"accept", fields::or_null(card, "accept")}, {"owner_key", relay::proxy::owner_key_for(*machine)}});
        if (!decided) {
            log::debug(fields::LOG, "décision en attente, machine injoignable", {{"machine", *machine}, {"error", decided.error()}});
            continue;
        }
        if (decided->status < 300) {
            log::info(fields::LOG, "décision portée", {{"machine", *machine}, {"id", *id}, {"code", decided->status}});
        } else if (decided->status == 404 || decided->status == 409) {
            log::warn(fields::LOG, "décision non portée : la demande n'attend plus de décision (carte close)",
                      {{"machine", *machine}, {"id", *id}, {"code", decided->status}});
        } else {
            log::warn(fields::LOG, "décision non portée", {{"machine", *machine}, {"code", decided->status}});
            continue;
        }
        if (auto closed = decision_close_card(link, *card_id); !closed) return closed;
    }
    return {};
}

void escalations(Link& link, const std::vector<std::string>& machines) {
    int relayed = 0;
    for (const auto& machine : machines) {
        auto read = link.call(machine, "GET", "/team-escalations", std::nullopt);
        if (!read) {
            log::debug(fields::LOG, "[chief] escalades non lues, machine injoignable", {{"machine", machine}, {"error", read.error()}});
            continue;
        }
        if (read->status != 200) {
            log::debug(fields::LOG, "[chief] escalades non lues (dudove plus ancien ?)", {{"machine", machine}, {"code", read->status}});
            continue;
        }
        if (!read->body.is_array()) continue;
        for (const Json& escalation : read->body) decision_relay_escalation(link, machine, escalation, relayed);
    }
    if (relayed > 0) log::info(fields::LOG, "[chief] escalade relayée", {{"count", relayed}});
}

void cards(Link& link, const std::string& machine, const Json& requests) {
    if (!requests.is_array()) return;
    for (const Json& request : requests) {
        if (!fields::text_is(request, "etat", "validation")) continue;
        Json body{{"machine", machine}};
        for (const char* key : {"id", "type", "demandeur_nom", "besoin", "raison", "fichiers"}) body[key] = fields::or_null(request, key);
        auto posted = link.call("local", "POST", "/chief/cards", body);
        if (posted && posted->status < 300) continue;
        const std::string error = posted ? fields::status_error("POST /chief/cards", posted->status).text : posted.error().text;
        log::warn(fields::LOG, "carte non posée", {{"machine", machine}, {"error", error}});
    }
}

void retry_requested(Link& link, const std::vector<std::string>& machines) {
    auto read = link.call("local", "GET", "/chief/retry-requests", std::nullopt);
    if (!read) {
        log::debug(fields::LOG, "relances du chef non lues", {{"error", read.error()}});
        return;
    }
    if (read->status != 200) {
        log::debug(fields::LOG, "relances du chef non lues (dudove plus ancien ?)", {{"code", read->status}});
        return;
    }
    if (!read->body.is_array()) return;
    for (const Json& retry : read->body) decision_carry_retry(link, machines, retry);
}

void retry_on_host_added(Link& link, const MachineTasks& kept) {
    auto read = link.call("local", "GET", "/chief/hosts-added", std::nullopt);
    if (!read) {
        log::debug(fields::LOG, "ajouts d'hôtes non lus", {{"error", read.error()}});
        return;
    }
    if (read->status != 200) {
        log::debug(fields::LOG, "ajouts d'hôtes non lus (dudove plus ancien ?)", {{"code", read->status}});
        return;
    }
    if (!read->body.is_array() || read->body.empty() || kept.empty()) return;
    for (const auto& [machine, requests] : kept) {
        if (!requests.is_array()) continue;
        for (const Json& request : requests) decision_relaunch_on_addition(link, machine, request, read->body);
    }
}

void wake(Link& link) {
    auto woke = link.call("local", "POST", "/chief/wake", Json::object());
    if (!woke) {
        log::debug(fields::LOG, "[chef-courrier] réveil non demandé, dudove injoignable", {{"error", woke.error()}});
        return;
    }
    if (woke->status != 200) {
        log::debug(fields::LOG, "[chef-courrier] réveil non demandé (dudove plus ancien ?)", {{"code", woke->status}});
        return;
    }
    if (fields::is_true(woke->body, "woke"))
        log::info(fields::LOG, "[chef-courrier] chef réveillé (réveil retardé)");
}

std::string lead_name(const Json& escalation) {
    const auto* given = fields::text(escalation, "lead_name");
    const std::string_view from = given ? std::string_view(*given) : std::string_view("?");
    std::string kept;
    std::size_t chars = 0;
    for (std::size_t pos = 0; pos < from.size() && chars < DECISION_LEAD_NAME_CHARS;) {
        const char32_t c = common::text::next_scalar(from, pos);
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || common::session_text::session_invisible(c)) continue;
        common::text::append_utf8(kept, c);
        ++chars;
    }
    const auto trimmed = common::text::trim(kept);
    return trimmed.empty() ? std::string("sous-chef") : std::string(trimmed);
}

bool task_cites(const Json& request, std::string_view host) {
    if (request.is_object()) {
        const auto hotes = request.find("hotes");
        if (hotes != request.end() && hotes->is_array())
            for (const Json& h : *hotes)
                if (h.is_string() && h.get_ref<const std::string&>() == host) return true;
    }
    const auto* note = fields::text(request, "note");
    if (!note) return false;
    std::vector<std::string> refused;
    for (const auto line : common::text::split(*note, '\n')) {
        const auto trimmed = common::text::trim(line);
        if (trimmed.size() > 17 && trimmed.starts_with(fields::REFUSED_LINE)) refused.emplace_back(trimmed.substr(fields::REFUSED_LINE.size()));
    }
    return decision_cites_as_word(common::text::join(refused, ", "), host);
}

} // namespace app::chief::chief_watch

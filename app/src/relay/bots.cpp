#include "relay/bots.hpp"

#include <charconv>

#include <fmt/format.h>

#include "base/log.hpp"
#include "common/record_json.hpp"
#include "relay/proxy.hpp"
#include "relay/timing.hpp"

namespace app::relay::bots {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view TARGET = "kestrune::agents";
constexpr std::chrono::milliseconds HANDOFF_LIMIT = 30s, PUT_LIMIT = 75s, FINISH_LIMIT = 30s, VIEW_LIMIT = 30s,
                                    BOT_ON_LIMIT = 5s;
constexpr std::chrono::milliseconds RECONCILE_AFTER = 121s;

std::string place(const std::string& machine, const std::string& agent) { return machine + "/" + agent; }

// The "username" of a view entry, null when it has none.
json username_of(const json& entry) {
    if (entry.is_object())
        if (auto it = entry.find("username"); it != entry.end() && it->is_string()) return *it;
    return nullptr;
}

const json& bots_of(const json& view) {
    static const json none = json::array();
    if (!view.is_object()) return none;
    auto it = view.find("bots");
    return it != view.end() && it->is_array() ? *it : none;
}

// The entry of `view` that runs bot `id` on `agent`.
const json* entry_on(const json& view, const std::string& agent, std::int64_t id) {
    for (const auto& entry : bots_of(view)) {
        if (!entry.is_object()) continue;
        const auto a = entry.find("agent");
        if (a == entry.end() || !a->is_string() || a->get_ref<const std::string&>() != agent) continue;
        if (entry_identity(entry) == id) return &entry;
    }
    return nullptr;
}

} // namespace

std::optional<std::int64_t> public_bot_id(std::string_view token) {
    const auto colon = token.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view digits = token.substr(0, colon);
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    // Read with its sign so that the lowest value still fits.
    const std::string text = (negative ? "-" : "") + std::string(digits);
    std::int64_t id = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return id;
}

std::optional<std::int64_t> entry_identity(const json& entry) {
    if (!entry.is_object()) return std::nullopt;
    if (auto it = entry.find("bot_id"); it != entry.end()) {
        if (it->is_number_integer()) return it->get<std::int64_t>();
        if (it->is_number_unsigned() && it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
            return static_cast<std::int64_t>(it->get<std::uint64_t>());
    }
    if (auto it = entry.find("token"); it != entry.end() && it->is_string()) return public_bot_id(it->get_ref<const std::string&>());
    return std::nullopt;
}

bool agent_id_ok(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    for (char c : id)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

std::optional<std::pair<std::string, std::string>> parse_target(std::string_view label) {
    const auto slash = label.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view machine = label.substr(0, slash), agent = label.substr(slash + 1);
    if (!agent_id_ok(machine) || !agent_id_ok(agent)) return std::nullopt;
    return std::pair{std::string(machine), std::string(agent)};
}

std::string error_text(const json& body) {
    if (body.is_object())
        if (auto it = body.find("error"); it != body.end() && it->is_string()) return it->get<std::string>();
    return {};
}

std::string error_of(const link::ApiReply& reply) { return fmt::format("{} : {}", reply.status, error_text(reply.body)); }

void HeldTokens::keep(const std::string& machine, const std::string& agent, const std::string& token,
                      const std::optional<std::pair<std::string, std::string>>& target) {
    const std::int64_t now = timing::clock().now_ms();
    std::string problem;
    {
        std::lock_guard lock(mu_);
        auto [it, fresh] = held_.try_emplace({machine, agent});
        Held& h = it->second;
        if (fresh) {
            h.token = token;
            h.since_ms = now;
        } else if (h.token != token) {
            log::warn(TARGET, "jeton gardé périmé (autre bot) — remplacé", {{"machine", machine}, {"agent", agent}});
            h = Held{};
            h.token = token;
            h.since_ms = now;
        }
        h.problem = "remise en cours";
        if (target) h.target = target;
        problem = h.problem;
    }
    log::info(TARGET, "jeton de bot gardé en mémoire (remise en suspens)",
              {{"machine", machine}, {"agent", agent}, {"problem", problem}});
}

void HeldTokens::mark_put(const std::string& machine, const std::string& agent) {
    std::lock_guard lock(mu_);
    if (auto it = held_.find({machine, agent}); it != held_.end()) it->second.put_ms = timing::clock().now_ms();
}

void HeldTokens::problem(const std::string& machine, const std::string& agent, const std::string& text) {
    bool changed = false;
    {
        std::lock_guard lock(mu_);
        if (auto it = held_.find({machine, agent}); it != held_.end() && it->second.problem != text) {
            it->second.problem = text;
            changed = true;
        }
    }
    if (changed) log::info(TARGET, "remise en suspens : problème noté", {{"machine", machine}, {"agent", agent}, {"problem", text}});
}

void HeldTokens::release(const std::string& machine, const std::string& agent) {
    bool removed;
    {
        std::lock_guard lock(mu_);
        removed = held_.erase({machine, agent}) > 0;
    }
    if (removed) log::info(TARGET, "jeton de bot relâché (remise terminée)", {{"machine", machine}, {"agent", agent}});
}

std::optional<std::int64_t> HeldTokens::bot_id(const std::string& machine, const std::string& agent) const {
    std::lock_guard lock(mu_);
    auto it = held_.find({machine, agent});
    if (it == held_.end()) return std::nullopt;
    return public_bot_id(it->second.token);
}

std::optional<std::pair<std::string, std::string>> HeldTokens::target(const std::string& machine,
                                                                      const std::string& agent) const {
    std::lock_guard lock(mu_);
    auto it = held_.find({machine, agent});
    if (it == held_.end()) return std::nullopt;
    return it->second.target;
}

std::optional<std::int64_t> HeldTokens::put_ms(const std::string& machine, const std::string& agent) const {
    std::lock_guard lock(mu_);
    auto it = held_.find({machine, agent});
    if (it == held_.end()) return std::nullopt;
    return it->second.put_ms;
}

std::vector<HeldTokens::Key> HeldTokens::keys() const {
    std::lock_guard lock(mu_);
    std::vector<Key> out;
    for (const auto& [key, _] : held_) out.push_back(key);
    return out;
}

namespace {

// What the list shows of a token in flight.
struct HeldView {
    std::string machine, agent;
    std::optional<std::int64_t> bot_id;
    std::int64_t since_ms = 0;
    std::string problem;
    std::optional<std::string> target;
};

constexpr auto record_fields(const HeldView*) {
    using common::record::field;
    return std::tuple{field("machine", &HeldView::machine), field("agent", &HeldView::agent),
                      field("bot_id", &HeldView::bot_id), field("since_ms", &HeldView::since_ms),
                      field("problem", &HeldView::problem), field("target", &HeldView::target)};
}

} // namespace

std::vector<nlohmann::ordered_json> HeldTokens::list() const {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::ordered_json> out;
    for (const auto& [key, h] : held_) {
        std::optional<std::string> target;
        if (h.target) target = place(h.target->first, h.target->second);
        out.push_back(common::record::to_json(HeldView{.machine = key.first,
                                                       .agent = key.second,
                                                       .bot_id = public_bot_id(h.token),
                                                       .since_ms = h.since_ms,
                                                       .problem = h.problem,
                                                       .target = std::move(target)}));
    }
    return out;
}

FinishOutcome finish_on_source(link::remote::Peer& peer, const std::string& agent, std::string_view action,
                               std::chrono::milliseconds pause) {
    const std::string path = fmt::format("/agents/{}/telegram/handoff/{}", agent, action);
    std::string last;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        auto reply = proxy::as_owner(peer, "POST", path, std::nullopt, FINISH_LIMIT);
        if (reply && reply->status == 200) {
            log::info(TARGET, "remise du bot terminée sur la source", {{"machine", peer.id()}, {"agent", agent}, {"what", action}});
            return Done{};
        }
        if (reply && reply->status == 404) return NoHandoff{error_of(*reply)};
        last = reply ? error_of(*reply) : reply.error().text;
        log::warn(TARGET, "fin de remise refusée ou injoignable",
                  {{"machine", peer.id()}, {"agent", agent}, {"what", action}, {"attempt", attempt}, {"error", last}});
        if (attempt < 3 && pause.count() > 0) timing::sleep_for(pause);
    }
    return Failed{last};
}

bool bot_on(link::remote::Peer& peer, const std::string& agent, std::int64_t id) {
    auto reply = peer.call("GET", "/telegram", std::nullopt, BOT_ON_LIMIT);
    if (!reply || reply->status != 200) return false;
    return entry_on(reply->body, agent, id) != nullptr;
}

namespace {

using link::remote::Peer;

struct Move {
    std::string from_machine, from_agent, to_machine, to_agent;
    Peer& source;
    Peer& target;
    HeldTokens& held;
};

json success(const Move& m, const json& username, const json& queued, const json& pending) {
    m.held.release(m.from_machine, m.from_agent);
    const auto outcome = bots::finish_on_source(m.source, m.from_agent, "confirm", std::chrono::seconds(1));
    const bool confirmed = !std::holds_alternative<bots::Failed>(outcome);
    log::info(TARGET, "bot Telegram déplacé", {{"from_agent", m.from_agent}, {"to_agent", m.to_agent}, {"confirmed", confirmed}});
    json out = {{"moved", true}, {"username", username}, {"confirmed", confirmed}, {"queued", queued}, {"pending_approvals", pending}};
    if (!confirmed)
        out["warning"] = "bot posé ; la machine d'origine n'a pas encore pris acte — terminé automatiquement à la prochaine connexion";
    return out;
}

// Steps 4 to 11 of a move, under the moves lock.
std::expected<nlohmann::ordered_json, common::Error> locked_move(Move& m) {
    using namespace std::chrono_literals;
    if (!bots::agent_id_ok(m.from_agent) || !bots::agent_id_ok(m.to_agent))
        return std::unexpected(common::Error::invalid("identifiant d'agent invalide"));
    if (auto info = m.source.info(); !info)
        return std::unexpected(common::Error::upstream(fmt::format("machine d'origine injoignable ({}) : rien n'a été fait", info.error().text)));
    if (auto info = m.target.info(); !info)
        return std::unexpected(common::Error::upstream(fmt::format("machine cible injoignable ({}) : rien n'a été fait", info.error().text)));
    // Each step below is the owner's, taken by each daemon only with the launch key: a key refused
    // is known before the bot stops anywhere.
    for (Peer* peer : {&m.source, &m.target})
        if (auto presented = proxy::present_owner_key(proxy::peer_call(*peer, HANDOFF_LIMIT), peer->id()); !presented)
            return std::unexpected(common::Error{presented.error().kind,
                                                 fmt::format("{} : {} — rien n'a été fait", link::remote::machine_label(peer->id()),
                                                             presented.error().text)});

    const std::string to_label = m.to_machine + "/" + m.to_agent;
    auto handed = proxy::as_owner(m.source, "POST", fmt::format("/agents/{}/telegram/handoff", m.from_agent), json{{"to", to_label}},
                                  HANDOFF_LIMIT);
    if (!handed) {
        log::warn(TARGET, "remise du bot sans réponse — annulation", {{"from_agent", m.from_agent}, {"error", handed.error()}});
        const auto outcome = bots::finish_on_source(m.source, m.from_agent, "cancel", 1s);
        if (std::holds_alternative<bots::Done>(outcome))
            return std::unexpected(common::Error::upstream(fmt::format("remise du bot interrompue ({}) — bot reposé sur l'agent d'origine", handed.error())));
        if (std::holds_alternative<bots::NoHandoff>(outcome))
            return std::unexpected(common::Error::upstream(fmt::format("remise du bot impossible : {}", handed.error())));
        return std::unexpected(common::Error::upstream(fmt::format(
            "remise du bot interrompue ({}) et pas encore annulée ({}) : nouvel essai automatique à la prochaine connexion",
            handed.error(), std::get<bots::Failed>(outcome).text)));
    }
    if (handed->status != 200) return std::unexpected(common::Error::upstream(fmt::format("remise du bot refusée ({})", bots::error_of(*handed))));
    const json& hb = handed->body;
    if (!hb.is_object() || !hb.contains("token") || !hb["token"].is_string())
        return std::unexpected(common::Error::upstream("remise du bot : jeton absent de la réponse"));
    const std::string token = hb["token"].get<std::string>();
    const json queued = hb.value("queued", json()), pending = hb.value("pending_approvals", json());

    const auto id = bots::public_bot_id(token);
    m.held.keep(m.from_machine, m.from_agent, token, std::pair{m.to_machine, m.to_agent});
    m.held.mark_put(m.from_machine, m.from_agent);

    json put_body = {{"token", token}};
    if (m.from_machine == m.to_machine) put_body["from_handoff"] = m.from_agent;
    const std::string put_path = fmt::format("/agents/{}/telegram", m.to_agent);
    auto put = proxy::as_owner(m.target, "PUT", put_path, put_body, PUT_LIMIT);
    if (put && put->status == 200) return success(m, bots::username_of(put->body), queued, pending);
    if (!put) {
        if (auto view = m.target.call("GET", "/telegram", std::nullopt, 30s); view && view->status == 200 && id)
            if (const json* entry = bots::entry_on(view->body, m.to_agent, *id))
                return success(m, bots::username_of(*entry), queued, pending);
        m.held.problem(m.from_machine, m.from_agent, fmt::format("pose sans réponse : {}", put.error()));
        log::warn(TARGET, "pose du bot sans réponse — remise laissée en suspens", {{"from_agent", m.from_agent}, {"to_agent", m.to_agent}});
        return std::unexpected(common::Error::upstream(fmt::format(
            "pose du bot sans réponse ({}) : issue vérifiée automatiquement d'ici quelques minutes (jamais deux machines sur le même bot)",
            put.error())));
    }

    const std::string refused = bots::error_of(*put);
    log::warn(TARGET, "pose du bot refusée — annulation de la remise",
              {{"from_agent", m.from_agent}, {"to_agent", m.to_agent}, {"status", put->status}});
    const auto outcome = bots::finish_on_source(m.source, m.from_agent, "cancel", 1s);
    if (std::holds_alternative<bots::Done>(outcome)) {
        m.held.release(m.from_machine, m.from_agent);
        return std::unexpected(common::Error::upstream(fmt::format("bot non posé ({}) — remis sur l'agent d'origine", refused)));
    }
    if (const auto* none = std::get_if<bots::NoHandoff>(&outcome)) {
        if (id && bots::bot_on(m.source, m.from_agent, *id)) {
            m.held.release(m.from_machine, m.from_agent);
            log::info(TARGET, "annulation : bot déjà de retour sur la source", {{"from_agent", m.from_agent}});
            return std::unexpected(common::Error::upstream(fmt::format("bot non posé ({}) — remis sur l'agent d'origine", refused)));
        }
        m.held.problem(m.from_machine, m.from_agent, fmt::format("aucune remise à annuler sur la source ({})", none->text));
        return std::unexpected(common::Error::upstream(fmt::format("bot non posé ({}) et la machine d'origine n'a plus de remise à annuler ({}) : "
                                           "jeton gardé par l'app — recolle-le (@BotFather) sur un agent",
                                           refused, none->text)));
    }
    const std::string& failed = std::get<bots::Failed>(outcome).text;
    m.held.problem(m.from_machine, m.from_agent, fmt::format("annulation impossible : {}", failed));
    return std::unexpected(common::Error::upstream(fmt::format("bot non posé ({}) ET pas encore remis ({}) : jeton gardé par l'app, nouvel essai automatique",
                                       refused, failed)));
}

} // namespace

} // namespace app::relay::bots

namespace app::relay::bots {

std::expected<nlohmann::ordered_json, common::Error> move_bot(Moves& moves, const link::remote::Ctx& ctx,
                                                            const std::optional<std::string>& from_machine,
                                                            const std::string& from_agent,
                                                            const std::optional<std::string>& to_machine,
                                                            const std::string& to_agent) {
    const std::string from = link::remote::machine_id(from_machine), to = link::remote::machine_id(to_machine);
    if (from == to && from_agent == to_agent) return std::unexpected(common::Error::invalid("même agent : rien à déplacer"));
    auto source = ctx.peer(from);
    if (!source) return std::unexpected(std::move(source.error()));
    auto target = ctx.peer(to);
    if (!target) return std::unexpected(std::move(target.error()));
    std::expected<nlohmann::ordered_json, common::Error> result;
    {
        std::lock_guard lock(moves.lock);
        Move m{from, from_agent, to, to_agent, **source, **target, moves.held};
        auto moved = locked_move(m);
        if (moved) result = nlohmann::ordered_json(*moved);
        else result = std::unexpected(moved.error());
    }
    if (!result && ctx.schedule_reconcile) ctx.schedule_reconcile(RECONCILE_AFTER);
    return result;
}

} // namespace app::relay::bots

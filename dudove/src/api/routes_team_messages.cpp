// Messages inside a team: a member to a colleague (peer-send, peer-read) and a lead to one of its
// members (send, read). Every message takes its number from the one process-wide counter.
#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "api/daemon.hpp"
#include "api/handlers.hpp"
#include "chief/actions.hpp"
#include "common/log.hpp"
#include "common/redact.hpp"
#include "common/text.hpp"
#include "events/message_log.hpp"
#include "runner/ctx.hpp"
#include "runner/runner.hpp"
#include "store/owner_tz.hpp"
#include "store/team.hpp"
#include "tasks/ledger.hpp"
#include "team/member.hpp"
#include "team/peer.hpp"

namespace dudove::api {

namespace log = common::log;
using common::json::Json;

namespace {

constexpr std::size_t READ_DEFAULT = 10;
constexpr std::size_t READ_MAX = 20;

std::int64_t now_of(Daemon& d) { return std::max<std::int64_t>(d.clock().now_ms(), 0); }

// A body or query text with something besides white space.
const std::string* filled(const std::string* text) {
    return text && !common::text::trim(*text).empty() ? text : nullptr;
}

std::expected<std::uint64_t, Reply> msg_param(const Path& path) {
    auto raw = query_param(path.query, "msg");
    auto msg = raw ? parse_unsigned(*raw) : std::nullopt;
    if (!msg) return std::unexpected(err(422, "msg : identifiant de message (entier) attendu"));
    return *msg;
}

// Refuses an agent without a runner (404) or in pause (409): it could not take the message now.
template <class LogPaused>
std::expected<void, Reply> awake_runner(Daemon& d, const store::AgentConfig& to, LogPaused log_paused) {
    auto runner = d.runner(to.id);
    if (!runner) return std::unexpected(err(404, runner.error()));
    if ((*runner)->state() == runner::State::paused) {
        log_paused();
        return std::unexpected(
            err(409, fmt::format("« {} » est en pause : le propriétaire doit le reprendre", to.name)));
    }
    return {};
}

// The relay count of a message the sender writes now, from the turn it is answering.
std::expected<std::uint8_t, Reply> hops_for(Daemon& d, const store::AgentConfig& sender,
                                            const store::AgentConfig& to) {
    auto own = d.runner(sender.id);
    if (!own) return std::uint8_t{1};
    auto origin = (*own)->turn_origin();
    const events::SessionOrigin* from = origin ? origin->session() : nullptr;
    if (!from || from->kind != events::SessionKind::peer) return std::uint8_t{1};
    const std::uint8_t hops = team::peer::next_hops(from->hops);
    if (hops > team::peer::MAX_HOPS) {
        log::info("[equipe] peer_send refusé : chaîne de collègues trop longue",
                  {{"agent", sender.id}, {"to", to.id}, {"hops", hops}});
        return std::unexpected(err(409, fmt::format("chaîne de collègues trop longue ({} relais au plus) : réponds à "
                                                    "celui qui t'a écrit, ou passe par lead_send",
                                                    team::peer::MAX_HOPS)));
    }
    if (from->agent && *from->agent == to.id) {
        log::info("[equipe] peer_send refusé : renvoi vers l'auteur du tour (ping-pong)",
                  {{"agent", sender.id}, {"to", to.id}});
        return std::unexpected(
            err(409, fmt::format("tu réponds à « {} » : ta réponse lui revient déjà, sans peer_send", to.name)));
    }
    return hops;
}

// Counts the message against the sender's daily cap for this colleague.
std::expected<void, Reply> count_pair(Daemon& d, const store::AgentConfig& sender, const store::AgentConfig& to,
                                      std::int64_t now) {
    const auto& home = d.ctx()->home;
    auto zone = proactive::owner_tz::of_home(home);
    auto admitted = proactive::ledger::with(home, sender.id, now, *zone,
                                            [&](proactive::ledger::Ledger& l) { return l.count_peer_send(to.id); });
    if (!admitted) return std::unexpected(err(500, admitted.error().text));
    if (!*admitted) {
        log::info("[equipe] peer_send refusé : plafond du jour de la paire",
                  {{"agent", sender.id}, {"to", to.id}, {"cap", team::peer::DAILY_CAP}});
        return std::unexpected(err(429, fmt::format("{} messages à « {} » aujourd'hui : plafond atteint, passe par "
                                                    "lead_send",
                                                    team::peer::DAILY_CAP, to.name)));
    }
    return {};
}

// Secrets and e-mail addresses masked: what a member said reaches another agent, never in clear.
Json exchanged(const Json& m, bool with_origin) {
    Json out{{"role", m.contains("role") ? m.at("role") : Json()},
             {"text", common::redact::mask_emails(common::redact::redact(common::json::text_at(m, "text")))},
             {"ms", m.contains("ms") ? m.at("ms") : Json()}};
    if (with_origin) out["origin"] = m.contains("origin") ? m.at("origin") : Json();
    return out;
}

} // namespace

RouteResult post_peer_send(Daemon& d, const Req& req, const Path& path) {
    const auto& home = d.ctx()->home;
    auto sender = store::get(home, path.segments.at(1));
    if (!sender) return std::unexpected(agent_err(sender.error()));
    auto body = body_json(req.body);
    if (!body) return std::unexpected(body.error());
    const std::string* target = filled(body_text(*body, "agent"));
    if (!target) return std::unexpected(err(422, "agent requis"));
    const std::string* text = filled(body_text(*body, "text"));
    if (!text) return std::unexpected(err(422, "text requis"));

    auto pair = team::peer::resolve(home, *sender, *target);
    if (!pair) return std::unexpected(err(pair.error()));
    const store::AgentConfig& to = pair->colleague;
    if (auto awake = awake_runner(d, to,
                                  [&] {
                                      log::info("[equipe] peer_send refusé : collègue en pause",
                                                {{"agent", sender->id}, {"to", to.id}});
                                  });
        !awake)
        return std::unexpected(awake.error());
    auto hops = hops_for(d, *sender, to);
    if (!hops) return std::unexpected(hops.error());
    const std::int64_t now = now_of(d);
    if (auto counted = count_pair(d, *sender, to, now); !counted) return std::unexpected(counted.error());

    const std::uint64_t msg = events::next_session_msg_id(now);
    auto origin = events::MsgOrigin::peer_msg(sender->name, sender->id, msg, *hops);
    auto delivered = deliver_agent_message(d, to, sender->name, *text, *hops, *origin.session());
    if (!delivered) return delivered;
    team::peer::copy_to_lead(home, pair->lead.id, *sender, to.name, *text, false, now);
    log::info("[equipe] message remis à un collègue", {{"agent", sender->id},
                                                       {"to", to.id},
                                                       {"lead", pair->lead.id},
                                                       {"msg", msg},
                                                       {"chars", common::text::scalar_count(*text)}});
    Json reply(delivered->body);
    reply["agent"] = to.id;
    reply["name"] = to.name;
    return Reply{delivered->status, std::move(reply)};
}

RouteResult get_peer_read(Daemon& d, const Req&, const Path& path) {
    const auto& home = d.ctx()->home;
    auto reader = store::get(home, path.segments.at(1));
    if (!reader) return std::unexpected(agent_err(reader.error()));
    auto target = query_param(path.query, "agent");
    if (!target || common::text::trim(*target).empty()) return std::unexpected(err(422, "agent requis"));
    auto msg = msg_param(path);
    if (!msg) return std::unexpected(msg.error());
    auto pair = team::peer::resolve(home, *reader, *target);
    if (!pair) return std::unexpected(err(pair.error()));
    const store::AgentConfig& to = pair->colleague;

    Json msgs = Json::array();
    for (const Json& m : events::read_origin_messages(home.agent_dir(to.id), events::SessionKind::peer, *msg,
                                                      team::peer::READ_BACK)) {
        if (common::json::text_at(m.at("origin"), "agent") != reader->id) continue;
        msgs.push_back(exchanged(m, false));
    }
    auto runner = d.runner(to.id);
    const std::string state = runner ? std::string(runner::name((*runner)->state())) : "absent";
    log::debug("[equipe] réponse d'un collègue lue", {{"agent", reader->id}, {"to", to.id}, {"got", msgs.size()}});
    return Reply{200, Json{{"msgs", std::move(msgs)}, {"state", state}}};
}

RouteResult post_team_send(Daemon& d, const Req& req, const Path& path) {
    const auto& home = d.ctx()->home;
    auto lead = team_lead_only(home, path.segments.at(1));
    if (!lead) return std::unexpected(lead.error());
    auto body = body_json(req.body);
    if (!body) return std::unexpected(body.error());
    const std::string* target = filled(body_text(*body, "agent"));
    if (!target) return std::unexpected(err(422, "agent requis"));
    const std::string* text = filled(body_text(*body, "text"));
    if (!text) return std::unexpected(err(422, "text requis"));
    auto member = team::member(home, lead->id, *target);
    if (!member) return std::unexpected(err(member.error()));
    if (auto awake = awake_runner(d, *member,
                                  [&] {
                                      log::info("[team] message refusé : membre en pause",
                                                {{"lead", lead->id}, {"agent", member->id}});
                                  });
        !awake)
        return std::unexpected(awake.error());

    const std::uint64_t msg = events::next_session_msg_id(now_of(d));
    auto origin = events::MsgOrigin::team_msg(lead->name, lead->id, msg);
    auto delivered = deliver_agent_message(d, *member, lead->name, *text, 1, *origin.session());
    if (!delivered) return delivered;
    log::info("[team] message du sous-chef remis à un membre", {{"lead", lead->id},
                                                               {"agent", member->id},
                                                               {"msg", msg},
                                                               {"chars", common::text::scalar_count(*text)},
                                                               {"fp", chief::actions::short_hash(*text)}});
    Json reply(delivered->body);
    reply["agent"] = member->id;
    return Reply{delivered->status, std::move(reply)};
}

RouteResult get_team_read(Daemon& d, const Req&, const Path& path) {
    const auto& home = d.ctx()->home;
    auto lead = team_lead_only(home, path.segments.at(1));
    if (!lead) return std::unexpected(lead.error());
    auto target = query_param(path.query, "agent");
    if (!target || common::text::trim(*target).empty()) return std::unexpected(err(422, "agent requis"));
    auto member = team::member(home, lead->id, *target);
    if (!member) return std::unexpected(err(member.error()));
    const auto dir = home.agent_dir(member->id);

    std::vector<Json> found;
    if (query_param(path.query, "msg")) {
        auto msg = msg_param(path);
        if (!msg) return std::unexpected(msg.error());
        for (Json& m : events::read_origin_messages(dir, events::SessionKind::team, *msg, team::peer::READ_BACK))
            if (common::json::text_at(m.at("origin"), "lead") == lead->id) found.push_back(std::move(m));
    } else {
        std::size_t n = READ_DEFAULT;
        if (auto raw = query_param(path.query, "n")) {
            auto parsed = parse_unsigned(*raw);
            if (!parsed || *parsed < 1 || *parsed > READ_MAX)
                return std::unexpected(err(422, fmt::format("n : entier de 1 à {}", READ_MAX)));
            n = static_cast<std::size_t>(*parsed);
        }
        found = events::read_team_exchange(dir, lead->id, n);
    }
    Json out = Json::array();
    for (const Json& m : found) out.push_back(exchanged(m, true));
    log::debug("[team] échange avec un membre lu", {{"lead", lead->id}, {"agent", member->id}, {"got", out.size()}});
    return Reply{200, std::move(out)};
}

} // namespace dudove::api

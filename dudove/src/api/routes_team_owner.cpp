// The owner's team routes (list, create a lead, demote one) and the member list behind a lead's
// `team_list` tool. Creation and demotion are the agent lifecycle's.
#include "api/daemon.hpp"
#include "chief/board.hpp"
#include "api/handlers.hpp"
#include "common/clock.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "events/message_log.hpp"
#include "lifecycle/agents.hpp"
#include "runner/ctx.hpp"
#include "runner/runner.hpp"
#include "runner/state.hpp"
#include "store/store.hpp"
#include "store/team.hpp"
#include "tasks/store.hpp"
#include "team/journal.hpp"
#include "telegram/config.hpp"

namespace dudove::api {

namespace log = common::log;
namespace text = common::text;
using common::json::Json;
using common::json::Ordered;

namespace {


lifecycle::Services services(Daemon& d) { return {d.ctx(), *d.runners(), *d.gateway(), *d.scheduler()}; }

Json or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// The `ms` of the member's last message; null for an empty log or an `ms` that is no integer.
Json last_ms(const home::Home& home, std::string_view member) {
    auto last = events::read_last(home.agent_dir(member));
    if (!last || !last->is_object()) return nullptr;
    auto it = last->find("ms");
    if (it == last->end() || !it->is_number_integer()) return nullptr;
    return *it;
}

} // namespace

RouteResult get_teams(Daemon& d, const Req&, const Path&) {
    const auto& home = d.ctx()->home;
    auto agents = store::list(home);
    if (!agents) return std::unexpected(err(500, agents.error().text));
    Json out = Json::array();
    for (const auto& lead : *agents) {
        if (!lead.lead) continue;
        Json members = Json::array();
        for (const auto& a : *agents)
            if (a.team && *a.team == lead.id) members.push_back(a.id);
        auto token = telegram::config::bot_token(home, lead.id);
        out.push_back(Json{{"lead", lead.id},
                           {"name", lead.name},
                           {"members", std::move(members)},
                           {"has_bot", token && token->has_value()}});
    }
    log::debug("[team] liste des équipes", {{"teams", out.size()}});
    return Reply{200, std::move(out)};
}

RouteResult post_teams(Daemon& d, const Req& req, const Path&) {
    auto body = body_json(req.body);
    if (!body) return std::unexpected(body.error());
    if (!owner_key_ok(d, *body)) {
        log::warn("[team] création de sous-chef refusée : clé de lancement absente ou fausse");
        return std::unexpected(err(403, OWNER_ONLY));
    }
    const std::string* domain = body_text(*body, "domaine");
    const std::string_view trimmed = domain ? text::trim(*domain) : std::string_view{};
    if (trimmed.empty()) return std::unexpected(err(422, "domaine requis"));
    const auto text_of = [&](std::string_view key) -> std::optional<std::string> {
        if (const std::string* v = body_text(*body, key)) return *v;
        return std::nullopt;
    };
    auto created = lifecycle::create_lead(
        services(d), lifecycle::AgentRequest{text_of("name"), std::string(trimmed), text_of("model"), text_of("soul")});
    if (!created) return std::unexpected(err(created.error()));
    return Reply{200, Json{{"lead", created->id}, {"brief", or_null(created->brief)}}};
}

RouteResult get_team(Daemon& d, const Req&, const Path& path) {
    const auto& home = d.ctx()->home;
    auto lead = store::get(home, path.segments.at(1));
    if (!lead) return std::unexpected(agent_err(lead.error()));
    if (!lead->lead) return std::unexpected(err(404, "cet agent n'est pas un sous-chef"));
    auto members = team::members(home, lead->id);
    if (!members) return std::unexpected(err(500, members.error().text));
    auto pending = chief::actions::pending_on(chief::actions::Board::of_lead(lead->id), home, d.clock().now_ms());
    if (!pending) return std::unexpected(err(500, pending.error().text));
    auto journal = team::journal::list(home, lead->id);
    if (!journal) return std::unexpected(err(500, journal.error().text));
    // The view's own keys in byte order; journal entries keep their stored field order.
    Ordered view;
    view["journal"] = Ordered::array();
    for (const auto& e : *journal) view["journal"].push_back(team::journal::entry_json(e));
    view["lead"] = lead->id;
    view["members"] = Ordered::array();
    for (const auto& m : *members) view["members"].push_back(m.id);
    view["name"] = lead->name;
    view["pending"] = Ordered::parse(pending->dump());
    log::debug("[team] vue d'équipe",
               {{"lead", lead->id}, {"members", members->size()}, {"journal", journal->size()}});
    return Reply{200, std::move(view)};
}

RouteResult delete_team(Daemon& d, const Req& req, const Path& path) {
    const std::string& lead = path.segments.at(1);
    auto body = body_json(req.body);
    if (!body) return std::unexpected(body.error());
    if (!owner_key_ok(d, *body)) {
        log::warn("[team] retrait de sous-chef refusé : clé de lancement absente ou fausse", {{"lead", lead}});
        return std::unexpected(err(403, OWNER_ONLY));
    }
    Reply reply = demote_lead(d, lead);
    if (reply.status != 200) return std::unexpected(std::move(reply));
    return reply;
}

RouteResult get_team_members(Daemon& d, const Req&, const Path& path) {
    const auto& home = d.ctx()->home;
    auto lead = team_lead_only(home, path.segments.at(1));
    if (!lead) return std::unexpected(std::move(lead.error()));
    auto members = team::members(home, lead->id);
    if (!members) return std::unexpected(err(500, members.error().text));
    Json out = Json::array();
    for (const auto& m : *members) {
        auto runner = d.runner(m.id);
        Json tasks = Json::array();
        if (auto list = tasks::list(home, m.id))
            for (const auto& t : *list)
                tasks.push_back(Json{{"id", t.id},
                                     {"title", t.title},
                                     {"next_run_ms", t.next_run_ms ? Json(*t.next_run_ms) : Json(nullptr)}});
        out.push_back(Json{{"id", m.id},
                           {"name", m.name},
                           {"role", m.role},
                           {"state", runner ? std::string(runner::name((*runner)->state())) : std::string("absent")},
                           {"last_ms", last_ms(home, m.id)},
                           {"tasks", std::move(tasks)}});
    }
    log::debug("[team] membres listés", {{"lead", lead->id}, {"members", out.size()}});
    return Reply{200, std::move(out)};
}

} // namespace dudove::api

// An agent's unsolicited point to its owner: a lead's goes to the owner within quiet hours and the
// daily cap, a member's to its lead's inbox.
#include "api/daemon.hpp"
#include "api/handlers.hpp"
#include "gateway/gateway.hpp"
#include "proactive/deliver.hpp"
#include "store/owner_tz.hpp"
#include "tasks/ledger.hpp"
#include "common/clock.hpp"
#include "runner/ctx.hpp"
#include "runner/runner.hpp"

namespace dudove::api {

using common::json::Json;

RouteResult post_owner_update(Daemon& d, const Req& req, const Path& path) {
    const std::string& agent = path.segments.at(1);
    auto body = body_json(req.body);
    if (!body) return std::unexpected(body.error());
    std::string text;
    if (auto it = body->find("text"); it != body->end() && !it->is_null()) {
        if (!it->is_string()) return std::unexpected(err(422, "text : texte attendu"));
        text = it->get<std::string>();
    }
    auto priority = proactive::Priority::Normal;
    if (auto it = body->find("priority"); it != body->end() && !it->is_null()) {
        if (!it->is_string()) return std::unexpected(err(422, "priorite : normale ou urgente"));
        auto parsed = proactive::parse_priority(it->get_ref<const std::string&>());
        if (!parsed) return std::unexpected(err(parsed.error()));
        priority = *parsed;
    }
    const auto& ctx = *d.ctx();
    auto zone = proactive::owner_tz::of_home(ctx.home);
    auto runners = d.runners();
    auto routed = proactive::deliver::owner_update(
        ctx, *d.gateway(), [&](std::string_view id) { return runners->find(id); }, agent, text,
        priority == proactive::Priority::Urgent, d.clock().now_ms(), *zone);
    if (!routed) return std::unexpected(err(routed.error()));
    using Kind = proactive::deliver::Routed::Kind;
    switch (routed->kind) {
    case Kind::Sent: return Reply{200, Json{{"sent", true}}};
    case Kind::Deferred:
        if (routed->reason == proactive::ledger::HoldReason::quiet)
            return Reply{200, Json{{"deferred", "quiet"},
                                   {"note", "heures calmes (22 h – 8 h, heure du propriétaire) : il partira à 8 h, regroupé"}}};
        return Reply{200, Json{{"deferred", proactive::ledger::name(routed->reason)},
                               {"note", "6 points aujourd'hui : il sera regroupé dans le prochain"}}};
    case Kind::ToLead: return Reply{200, Json{{"to_lead", routed->lead}}};
    }
    return std::unexpected(err(500, "issue inconnue"));
}

} // namespace dudove::api

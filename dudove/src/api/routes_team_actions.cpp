// The owner's hand on a lead's changes: undoing a journaled one.
#include "api/daemon.hpp"
#include "api/handlers.hpp"
#include "common/clock.hpp"
#include "common/log.hpp"
#include "events/bus.hpp"
#include "runner/ctx.hpp"
#include "runner/runner.hpp"
#include "store/store.hpp"
#include "team/journal.hpp"

namespace dudove::api {

namespace log = common::log;
using common::json::Ordered;

RouteResult post_team_undo(Daemon& d, const Req& req, const Path& path) {
    const auto& ctx = *d.ctx();
    const std::string& lead = path.segments.at(1);
    const std::string& entry = path.segments.at(3);
    auto body = body_json(req.body);
    if (!body) return std::unexpected(body.error());
    if (!owner_key_ok(d, *body)) {
        log::warn("[team] annulation refusée : clé de lancement absente ou fausse", {{"lead", lead}, {"entry", entry}});
        return std::unexpected(err(403, "réservé au propriétaire (app)"));
    }
    // A demoted lead's journal can still be undone.
    if (auto record = store::get(ctx.home, lead); !record) return std::unexpected(agent_err(record.error()));
    std::optional<std::string> by;
    if (via_session(*body)) by = "session";
    auto undone = team::journal::undo(ctx.home, lead, entry, d.clock().now_ms(), by);
    if (!undone) return std::unexpected(err(undone.error()));
    const std::string& champ = undone->champ;
    if (champ == "ame" || champ == "modele" || champ == "effort" || champ == "memoire")
        if (auto runner = d.runner(undone->agent)) (*runner)->model_changed();
    if (ctx.bus) ctx.bus->emit(events::Event::AgentChanged{undone->agent});
    log::info("[team] changement annulé par le propriétaire", {{"lead", lead},
                                                               {"entry", entry},
                                                               {"agent", undone->agent},
                                                               {"champ", champ},
                                                               {"via", via_label(*body)}});
    return Reply{200, Ordered{{"entry", team::journal::entry_json(*undone)}, {"undone", true}}};
}

} // namespace dudove::api

// An agent's scheduled tasks: the app manages any agent's, and an agent's tool server creates its
// own agent's tasks with the owner's validation of exactly that task.
#include <fmt/format.h>

#include "api/daemon.hpp"
#include "api/handlers.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "store/owner_tz.hpp"
#include "store/prefs.hpp"
#include "tasks/store.hpp"
#include "telegram/texts.hpp"
#include "common/clock.hpp"
#include "runner/ctx.hpp"
#include "gateway/gateway.hpp"
#include "scheduler/scheduler.hpp"

namespace dudove::api {

namespace log = common::log;
namespace text = common::text;
using common::json::Json;
using common::json::Ordered;

namespace {

// The zone a change reckons in: the owner's for a task set to the owner's clock, else the machine's.
clock::SharedTz change_zone(Daemon& d, std::string_view agent, std::string_view id) {
    // Only a listed task whose owner_time is set yields the owner's zone. A failed listing or an
    // unknown id falls through to the machine's zone without an error, so the caller must learn of
    // a missing task from the update itself.
    const auto& home = d.ctx()->home;
    if (auto all = tasks::list(home, agent))
        for (const auto& t : *all)
            if (t.id == id && t.owner_time) return proactive::owner_tz::resolve(prefs::load(home).owner_tz);
    return clock::Local::shared();
}

} // namespace

RouteResult get_tasks(Daemon& d, const Req&, const Path& path) {
    const std::string& agent = path.segments.at(1);
    // The record is looked up only for its error, so an unknown agent gets the agent error rather
    // than a task list.
    if (auto rec = store::get(d.ctx()->home, agent); !rec) return std::unexpected(agent_err(rec.error()));
    auto all = tasks::list(d.ctx()->home, agent);
    if (!all) return std::unexpected(err(500, all.error().text));
    Ordered out = Ordered::array();
    for (const auto& t : *all) out.push_back(t.to_json());
    return Reply{200, std::move(out)};
}

RouteResult post_tasks(Daemon& d, const Req& req, const Path& path) {
    const auto& home = d.ctx()->home;
    const std::string& agent = path.segments.at(1);
    if (auto rec = store::get(home, agent); !rec) return std::unexpected(agent_err(rec.error()));
    auto body = body_json(req.body);
    if (!body) return std::unexpected(body.error());
    // Parsed before the grant is consumed: a malformed task answers 422 and leaves the owner's
    // validation unspent.
    auto task = tasks::NewTask::from_json(*body);
    if (!task) return std::unexpected(err(422, fmt::format("tâche invalide : {}", task.error())));

    // The owner is the default author. It becomes the agent only after consume_grant has accepted
    // the hash of this very task.
    std::string author(tasks::owner());
    if (const std::string* claimed = body_text(*body, "author")) {
        // Even "app" is refused here: the app leaves `author` out.
        if (*claimed != agent) return std::unexpected(err(403, "un agent ne crée que ses propres tâches"));
        // Spent before the creation is tried: a refused creation needs a new validation.
        if (auto ok = d.ctx()->approvals->consume_grant(agent, "task", "", task->canonical_sha(), d.clock().now_ms());
            !ok)
            return std::unexpected(err(403, ok.error()));
        author = agent;
    }

    // The same zone serves the creation and the cadence label in the notice below, so the owner
    // reads the times as the task was reckoned.
    const clock::Local local{};
    auto created = tasks::create_with(home, agent, *task, author, d.clock().now_ms(), local, false);
    if (!created) return std::unexpected(err(422, created.error().text));

    // The task is already created here, so the notice cannot stop it: a failed send shows only as
    // sent false in the log, and the answer is still 201.
    if (author == agent) {
        auto rec = store::get(home, agent);
        // If the record can't be read again, the agent's id stands in for its name in the notice.
        const std::string name = rec ? rec->name : agent;
        const bool sent =
            d.gateway()->notify_owner(agent, telegram::texts::task_info(name, created->title, created->cadence.label(local)));
        log::info("tâche planifiée par l'agent — avis d'information au propriétaire",
                  {{"agent", agent}, {"task", created->id}, {"sent", sent}});
    }
    return Reply{201, created->to_json()};
}

RouteResult patch_task(Daemon& d, const Req& req, const Path& path) {
    const auto& home = d.ctx()->home;
    const std::string& agent = path.segments.at(1);
    const std::string& id = path.segments.at(3);
    if (auto rec = store::get(home, agent); !rec) return std::unexpected(agent_err(rec.error()));
    auto body = body_json(req.body);
    if (!body) return std::unexpected(body.error());
    // The zone comes from the task as stored before the change, not from the body. A task with
    // owner_time set is thus reckoned in the owner's zone whatever this request alters.
    const clock::SharedTz tz = change_zone(d, agent, id);
    auto changed = tasks::update(home, agent, id, *body, d.clock().now_ms(), *tz);
    // Only a not_found error means 404; each other failure of the update is answered as 422.
    if (!changed)
        return std::unexpected(
            err(changed.error().kind == common::ErrorKind::not_found ? 404 : 422, changed.error().text));
    return Reply{200, changed->to_json()};
}

RouteResult delete_task(Daemon& d, const Req&, const Path& path) {
    const auto& home = d.ctx()->home;
    const std::string& agent = path.segments.at(1);
    if (auto rec = store::get(home, agent); !rec) return std::unexpected(agent_err(rec.error()));
    auto removed = tasks::remove(home, agent, path.segments.at(3));
    // Whatever the reason, a failed removal answers 404; on success the id comes from the removed
    // task.
    if (!removed) return std::unexpected(err(404, removed.error().text));
    return Reply{200, Json{{"deleted", removed->id}}};
}

RouteResult run_task(Daemon& d, const Req&, const Path& path) {
    // The scheduler gets one path segment and no separate agent, unlike the routes above.
    auto started = d.scheduler()->run_now(path.segments.at(1));
    if (!started)
        return std::unexpected(err(started.error().kind == common::ErrorKind::not_found ? 404 : 409, started.error().text));
    // 202 says the run was started, not that it has finished. A run that can't start answers 404
    // for not_found and 409 for the rest.
    return Reply{202, Json{{"started", true}}};
}

} // namespace dudove::api

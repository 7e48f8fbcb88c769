// Requests to the Chief on the API: agents file and read them, the app's watcher claims, gives
// back, finishes and relaunches them, the owner decides those held for validation.
#include <fmt/format.h>

#include "api/daemon.hpp"
#include "api/handlers.hpp"
#include "chief/queue.hpp"
#include "common/clock.hpp"
#include "common/log.hpp"
#include "events/bus.hpp"
#include "runner/ctx.hpp"

namespace dudove::api {

namespace log = common::log;
using common::json::Json;
namespace queue = chief::queue;

namespace {

const home::Home& tasks_home(Daemon& d) { return d.ctx()->home; }
std::int64_t tasks_now(Daemon& d) { return d.clock().now_ms(); }
const std::string& task_path_id(const Path& path) { return path.segments.at(2); }

// The filter of GET /chief/tasks: the first "agent=" piece, compared as written.
std::optional<std::string_view> tasks_agent_filter(std::string_view query) {
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        if (piece.starts_with("agent=")) return piece.substr(6);
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

Reply task_reply(const queue::Task& task) { return Reply{200, queue::task_to_json(task)}; }

// The change of a request answered and announced.
RouteResult task_changed(Daemon& d, std::expected<queue::Task, common::Error> changed) {
    if (!changed) return std::unexpected(err(changed.error()));
    chief_emit(d, *changed);
    return task_reply(*changed);
}

} // namespace

void chief_emit(Daemon& d, const queue::Task& task) {
    if (auto& bus = d.ctx()->bus) bus->emit(events::Event::ChiefTask{task.id, task.demandeur});
}

RouteResult get_chief_tasks(Daemon& d, const Req&, const Path& path) {
    auto tasks = queue::list(tasks_home(d), tasks_agent_filter(path.query), tasks_now(d));
    if (!tasks) return std::unexpected(err(tasks.error()));
    common::json::Ordered out = common::json::Ordered::array();
    for (const queue::Task& t : *tasks) out.push_back(queue::task_to_json(t));
    return Reply{200, std::move(out)};
}

RouteResult post_chief_tasks(Daemon& d, const Req& req, const Path&) {
    auto body = body_json(req.body);
    if (!body) return std::unexpected(body.error());
    if (const Json* files = body_field(*body, "fichiers"); files && files->is_array())
        for (const Json& file : *files)
            if (file.is_string())
                if (auto refused = nul_in_path(file.get_ref<const std::string&>())) return std::unexpected(std::move(*refused));
    auto filed = queue::create(tasks_home(d), *body, tasks_now(d));
    if (!filed) return std::unexpected(err(filed.error()));
    if (!filed->deja) chief_emit(d, filed->task);
    auto out = queue::task_to_json(filed->task);
    out["deja"] = filed->deja;
    return Reply{200, std::move(out)};
}

RouteResult get_chief_task(Daemon& d, const Req&, const Path& path) {
    auto task = queue::get(tasks_home(d), task_path_id(path), tasks_now(d));
    if (!task) return std::unexpected(err(task.error()));
    if (!*task) return std::unexpected(err(404, "tâche inconnue"));
    return task_reply(**task);
}

RouteResult post_chief_task_claim(Daemon& d, const Req&, const Path& path) {
    return task_changed(d, queue::claim(tasks_home(d), task_path_id(path), tasks_now(d)));
}

RouteResult post_chief_task_release(Daemon& d, const Req&, const Path& path) {
    return task_changed(d, queue::release(tasks_home(d), task_path_id(path), tasks_now(d)));
}

RouteResult post_chief_task_finish(Daemon& d, const Req& req, const Path& path) {
    auto body = body_json(req.body);
    if (!body) return std::unexpected(body.error());
    const Json* ok = body_field(*body, "ok");
    if (!ok || !ok->is_boolean()) return std::unexpected(err(422, "ok : vrai ou faux"));
    const Json* blocked = body_field(*body, "bloquee");
    const chief::State state = ok->get<bool>()                                   ? chief::State::Faite
                               : blocked && blocked->is_boolean() && blocked->get<bool>() ? chief::State::Bloquee
                                                                                          : chief::State::Echouee;
    std::optional<std::string_view> note;
    if (const std::string* text = body_text(*body, "note")) note = *text;
    return task_changed(d, queue::finish_as(tasks_home(d), task_path_id(path), state, note, tasks_now(d)));
}

RouteResult post_chief_task_retry(Daemon& d, const Req& req, const Path& path) {
    auto body = body_json(req.body);
    if (!body) return std::unexpected(body.error());
    const std::string* by = body_text(*body, "by");
    if (!by || (*by != "owner" && *by != "chef" && *by != "hote"))
        return std::unexpected(err(422, "by : owner, chef ou hote"));
    return task_changed(d, queue::retry(tasks_home(d), task_path_id(path), *by == "owner", *by, tasks_now(d)));
}

RouteResult post_chief_task_decide(Daemon& d, const Req& req, const Path& path) {
    auto body = body_json(req.body);
    if (!body) return std::unexpected(body.error());
    const Json* accept = body_field(*body, "accept");
    if (!accept || !accept->is_boolean()) return std::unexpected(err(422, "accept : vrai ou faux"));
    if (!owner_key_ok(d, *body)) {
        log::warn("chief: tâche non décidée : clé de lancement absente ou fausse", {{"id", task_path_id(path)}});
        return std::unexpected(err(403, OWNER_ONLY));
    }
    auto decided = queue::decide(tasks_home(d), task_path_id(path), accept->get<bool>(), tasks_now(d));
    if (!decided) return std::unexpected(err(decided.error()));
    log::info("chief: tâche décidée",
              {{"id", decided->id}, {"accept", accept->get<bool>()}, {"via", via_label(*body)}});
    chief_emit(d, *decided);
    return task_reply(*decided);
}

} // namespace dudove::api

// Autonomy settings (machine defaults and each agent's own lists) and deployment requests: the
// owner's app changes the settings; an agent's tool server files deployments and reads them.
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "api/daemon.hpp"
#include "api/handlers.hpp"
#include "common/log.hpp"
#include "events/bus.hpp"
#include "policy/autonomy.hpp"
#include "runner/ctx.hpp"
#include "runner/runner.hpp"
#include "gateway/gateway.hpp"
#include "proactive/deliver.hpp"
#include "store/owner_tz.hpp"
#include "store/prefs.hpp"

namespace dudove::api {

namespace log = common::log;
namespace fs = std::filesystem;
using common::json::Json;

namespace {

Json repos_json(const std::vector<autonomy::Repo>& repos) {
    Json out = Json::array();
    for (const auto& r : repos) out.push_back({{"site", r.site}, {"github", r.github}, {"base", r.base}});
    return out;
}

// Reads the defaults from the home at each call, so put_autonomy, which answers with this view,
// shows what was stored and not what was sent.
Json autonomy_view(const home::Home& home) {
    Json view = autonomy::defaults_to_json(autonomy::load_defaults(home));
    view["recipes"] = autonomy::recipes(autonomy::recipes_dir());
    // The error_code form keeps is_directory from throwing: a missing or unreachable folder simply
    // reads as not installed.
    std::error_code ec;
    view["deploy_installed"] = fs::is_directory(autonomy::spool_dir() / "requests", ec);
    return view;
}

// Shows three layers side by side: the agent's own lists as stored, the machine defaults, and the
// result autonomy::effective draws from them, with each dropped entry and its reason. "special" is
// true for the very records put_agent_autonomy refuses to change.
Json agent_autonomy_view(const home::Home& home, const store::AgentConfig& record) {
    const autonomy::Effective eff = autonomy::effective(home, record);
    Json skipped = Json::array();
    for (const auto& [entry, why] : eff.dropped) skipped.push_back({{"entry", entry}, {"why", why}});
    return Json{{"own",
                 {{"work_dirs", record.work_dirs},
                  {"work_dirs_exclude", record.work_dirs_exclude},
                  {"deploy_sites", record.deploy_sites},
                  {"deploy_sites_exclude", record.deploy_sites_exclude}}},
                {"machine", autonomy_view(home)},
                {"effective",
                 {{"work_dirs", eff.dirs}, {"deploy_sites", eff.sites}, {"repos", repos_json(eff.repos)},
                  {"skipped", std::move(skipped)}}},
                {"special", record.chief || record.atelier}};
}

// A list key of a PUT body: absent, or checked by `check`; anything but an array is refused.
template <class T, class Check>
std::expected<std::optional<T>, Reply> list_of(const Json& body, std::string_view key, Check&& check) {
    // The result has three states: an empty optional means the key is absent and the stored list
    // stays, a filled one replaces it, and an error is a ready 422. An empty array that passes the
    // check is a filled optional, so it clears the list where leaving the key out would not.
    const Json* value = body_field(body, key);
    if (!value) return std::nullopt;
    if (!value->is_array()) return std::unexpected(err(422, fmt::format("{} : liste attendue", key)));
    auto checked = check(*value);
    if (!checked) return std::unexpected(err(422, checked.error()));
    return std::optional<T>(std::move(*checked));
}

// Only these three words end the follow-up. A state that is missing, not a string or anything
// else, such as "queued", counts as still running and is read again.
bool finished(const Json& state) {
    const auto it = state.is_object() ? state.find("state") : state.end();
    if (!state.is_object() || it == state.end() || !it->is_string()) return false;
    const std::string& s = it->get_ref<const std::string&>();
    return s == "ok" || s == "failed" || s == "refused";
}

// A member's outcome goes to its lead's inbox; the owner hears it when there is no lead, when
// the lead could not be woken for a failure, or when the build's definition changed.
std::optional<proactive::deliver::LeadNotice> to_lead(Daemon& d, const std::string& agent, const std::string& text,
                                                      bool failed) {
    const auto& ctx = *d.ctx();
    const auto zone = proactive::owner_tz::resolve(prefs::load(ctx.home).owner_tz);
    // An empty result means there is no lead to tell, and the caller must then reach the owner
    // itself. The lookup gives a null pointer for an agent without a runner.
    return proactive::deliver::member_notice_to_lead(
        ctx, [&d](std::string_view id) { return d.runner(id).value_or(nullptr); }, agent, text, failed,
        d.clock().now_ms(), *zone);
}

// Reads the request's state every poll period until it ends, then tells the owner or the lead once.
void follow_deploy(Daemon& d, const std::stop_token& stop, const fs::path& spool, const std::string& agent,
                   const std::string& name, const std::string& request) {
    const Timing& timing = d.timing();
    // The deadline is fixed once, on the steady clock, so a change of the machine's time neither
    // shortens nor extends the wait.
    const auto deadline = std::chrono::steady_clock::now() + timing.deploy_limit;
    std::mutex mu;
    std::condition_variable_any wake;
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::unique_lock lock(mu);
            // Nothing notifies this condition and its predicate is always false, so the wait ends
            // after one poll period or as soon as a stop is requested. The mutex guards no data;
            // the wait needs a lock. A plain sleep would hold up the daemon's shutdown for up to a
            // full period.
            wake.wait_for(lock, stop, timing.deploy_poll, [] { return false; });
        }
        // A stop ends the follow-up with no notice, since the deployment has no known outcome yet.
        // Testing it right after the wait keeps a stopping daemon from reading the spool or
        // writing to anyone.
        if (stop.stop_requested()) return;
        auto state = autonomy::status(spool, agent, request);
        // The service may be writing it: read again at the next poll, until the limit.
        if (!state) {
            log::warn("mise en ligne : état illisible, relu au prochain tour",
                      {{"agent", agent}, {"request", request}, {"error", state.error().message}});
            continue;
        }
        if (!finished(*state)) continue;
        // finished() has just proved that this field exists and is a string, so the access cannot
        // fail.
        const std::string outcome = (*state)["state"].get<std::string>();
        const std::string notice = autonomy::deploy_notice(name, *state);
        // Both "failed" and "refused" count as failures for the lead; only "ok" does not.
        const auto lead = to_lead(d, agent, notice, outcome != "ok");
        if (!lead) {
            const bool sent = d.gateway()->notify_owner(agent, notice);
            log::info("mise en ligne terminée — avis au propriétaire",
                      {{"agent", agent}, {"request", request}, {"state", outcome}, {"sent", sent}});
            return;
        }
        // A build warning reaches the owner even when the lead has been told and the deployment
        // went well.
        const bool guard = autonomy::build_warning(*state).has_value();
        // The owner is written to only if one of the two flags is set; otherwise the call is
        // skipped and sent stays false. With state "ok", a lead, no warning and owner_too false,
        // the lead alone is told.
        const bool sent = (lead->owner_too || guard) && d.gateway()->notify_owner(agent, notice);
        log::info("mise en ligne terminée — avis au sous-chef", {{"agent", agent},
                                                                {"request", request},
                                                                {"state", outcome},
                                                                {"lead", lead->lead},
                                                                {"guard", guard},
                                                                {"owner_too", lead->owner_too},
                                                                {"sent", sent}});
        return;
    }
    // Reached only when the limit passes without a final state. The cast drops the remainder: a
    // limit of 90 seconds would be announced as 1 min.
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(timing.deploy_limit).count();
    const std::string text = fmt::format("🚀 {} : mise en ligne {} sans résultat après {} min", name, request, minutes);
    // Silence is passed on as a failure.
    const auto lead = to_lead(d, agent, text, true);
    if (!lead) {
        const bool sent = d.gateway()->notify_owner(agent, text);
        log::warn("mise en ligne : pas de résultat dans le délai", {{"agent", agent}, {"request", request}, {"sent", sent}});
        return;
    }
    // There is no build warning to weigh here, as no final state was read; owner_too decides
    // alone.
    const bool sent = lead->owner_too && d.gateway()->notify_owner(agent, text);
    log::warn("mise en ligne : pas de résultat dans le délai — avis au sous-chef",
              {{"agent", agent}, {"request", request}, {"lead", lead->lead}, {"owner_too", lead->owner_too}, {"sent", sent}});
}

} // namespace

RouteResult get_autonomy(Daemon& d, const Req&, const Path&) { return Reply{200, autonomy_view(d.ctx()->home)}; }

// Changes the machine defaults. All three lists are checked before one is assigned, so a bad
// "repos" leaves a good "work_dirs" unsaved too. The work starts from the stored defaults, which
// is how a key left out of the body keeps its value.
RouteResult put_autonomy(Daemon& d, const Req& req, const Path&) {
    const auto& home = d.ctx()->home;
    auto body = body_json(req.body);
    if (!body) return std::unexpected(body.error());
    autonomy::Defaults defaults = autonomy::load_defaults(home);
    const std::optional<fs::path> user_home = home::user_home();

    auto dirs = list_of<std::vector<std::string>>(*body, "work_dirs", [&](const Json& v) {
        return autonomy::check_dirs(v, home, user_home);
    });
    if (!dirs) return std::unexpected(dirs.error());
    auto sites = list_of<std::vector<std::string>>(*body, "deploy_sites", autonomy::check_sites);
    if (!sites) return std::unexpected(sites.error());
    auto repos = list_of<std::vector<autonomy::Repo>>(*body, "repos", autonomy::check_repos);
    if (!repos) return std::unexpected(repos.error());
    // The first star reaches the optional inside the expected and tells whether the key was sent;
    // the second reaches the list itself.
    if (*dirs) defaults.work_dirs = std::move(**dirs);
    if (*sites) defaults.deploy_sites = std::move(**sites);
    if (*repos) defaults.repos = std::move(**repos);
    // Saving comes before the runners are told: on failure the answer is 500 and no runner is
    // disturbed for settings that were not kept.
    if (auto saved = autonomy::save_defaults(home, defaults); !saved) return std::unexpected(err(500, saved.error()));

    // Collected under the runners' lock, called outside it.
    const auto runners = d.runners()->copy();
    log::info("autonomie : réglages communs changés — relance des claude au repos", {{"agents", runners.size()}});
    // Every runner is told, not just one, because the machine defaults can count in any agent's
    // effective settings.
    for (const auto& [agent, runner] : runners) runner->model_changed();
    return Reply{200, autonomy_view(home)};
}

RouteResult get_agent_autonomy(Daemon& d, const Req&, const Path& path) {
    const auto& home = d.ctx()->home;
    auto record = store::get(home, path.segments.at(1));
    if (!record) return std::unexpected(agent_err(record.error()));
    return Reply{200, agent_autonomy_view(home, *record)};
}

// The counterpart of put_autonomy for one agent: the four lists are checked first, then written
// together in one store update, so a rejected list means no change at all.
RouteResult put_agent_autonomy(Daemon& d, const Req& req, const Path& path) {
    const auto& home = d.ctx()->home;
    const std::string& id = path.segments.at(1);
    auto body = body_json(req.body);
    if (!body) return std::unexpected(body.error());
    const std::optional<fs::path> user_home = home::user_home();

    using List = std::vector<std::string>;
    auto dirs = list_of<List>(*body, "work_dirs", [&](const Json& v) { return autonomy::check_dirs(v, home, user_home); });
    if (!dirs) return std::unexpected(dirs.error());
    auto dirs_ex = list_of<List>(*body, "work_dirs_exclude", autonomy::check_excludes);
    if (!dirs_ex) return std::unexpected(dirs_ex.error());
    auto sites = list_of<List>(*body, "deploy_sites", autonomy::check_sites);
    if (!sites) return std::unexpected(sites.error());
    // Excluded sites go through the same check as allowed ones, whereas excluded folders have a
    // check of their own.
    auto sites_ex = list_of<List>(*body, "deploy_sites_exclude", autonomy::check_sites);
    if (!sites_ex) return std::unexpected(sites_ex.error());

    auto updated = store::update(home, id, [&](store::AgentConfig& c) -> std::expected<store::AgentConfig, Reply> {
        // The refusal is decided inside the update, on the record about to be changed, and not on
        // a copy read earlier. Returning the error leaves the lists as they were.
        if (c.chief || c.atelier)
            return std::unexpected(err(409, "le chef et l'Roduzad ont leur propre régime (page Chef)"));
        if (*dirs) c.work_dirs = **dirs;
        if (*dirs_ex) c.work_dirs_exclude = **dirs_ex;
        if (*sites) c.deploy_sites = **sites;
        if (*sites_ex) c.deploy_sites_exclude = **sites_ex;
        return c;
    });
    if (!updated) return std::unexpected(update_err(updated.error()));
    const store::AgentConfig& record = *updated;
    // Logs the sizes of the lists, not the folders or sites in them.
    log::warn("autonomie : réglages de l'agent changés par le propriétaire",
              {{"agent", id},
               {"dirs", record.work_dirs.size()},
               {"excluded", record.work_dirs_exclude.size()},
               {"sites", record.deploy_sites.size()},
               {"sites_excluded", record.deploy_sites_exclude.size()}});
    // An agent without a runner is no error: its settings are already stored. The bus is optional
    // too, and without it no change event is sent.
    if (auto runner = d.runner(id)) (*runner)->model_changed();
    if (d.ctx()->bus) d.ctx()->bus->emit(events::Event::AgentChanged{id});
    return Reply{200, agent_autonomy_view(home, record)};
}

// Files the request and answers at once with its id; the outcome comes later, through
// follow_deploy's notice or through get_deploy.
RouteResult post_deploy(Daemon& d, const Req& req, const Path& path) {
    const auto& home = d.ctx()->home;
    const std::string& id = path.segments.at(1);
    auto body = body_json(req.body);
    if (!body) return std::unexpected(body.error());
    auto record = store::get(home, id);
    if (!record) return std::unexpected(agent_err(record.error()));
    const std::string* site = body_text(*body, "site");
    if (!site) return std::unexpected(err(422, "site requis"));

    // The site is judged against the agent's effective list, worked out afresh here, so a change
    // of settings counts from the next request on.
    const autonomy::Effective eff = autonomy::effective(home, *record);
    const fs::path spool = autonomy::spool_dir();
    auto request = autonomy::submit(spool, autonomy::recipes_dir(), id, *site, eff.sites);
    // The failure carries its own HTTP status, which is passed on as it is.
    if (!request)
        return std::unexpected(err(static_cast<std::uint16_t>(request.error().status), request.error().message));

    // Copied because the follow-up runs on after this handler has returned and its record and
    // request are gone; the lambda below captures these values and the spool path by copy for the
    // same reason. The inner lambda may use references, as it runs within the outer one.
    const std::string name = record->name;
    const std::string request_id = *request;
    Daemon* daemon = &d; // the daemon closes its follow-ups before it goes
    auto started = d.deploys().start(
        common::spawn_owned, fmt::format("deploy-{}", request_id),
        [daemon, spool, id, name, request_id](std::stop_token stop) {
            common::run_guarded("deploy-" + request_id,
                                [&] { follow_deploy(*daemon, stop, spool, id, name, request_id); });
        },
        "démon à l'arrêt");
    // A follow-up that does not start does not undo the deployment: the request is already filed,
    // so the answer is still 200 and the state can be read with get_deploy. Only the notice is
    // lost.
    if (!started) log::error("mise en ligne : suivi non lancé (pas d'avis au propriétaire)", {{"error", started.error()}});
    return Reply{200, Json{{"request", request_id}, {"site", *site}, {"status", "queued"}}};
}

RouteResult get_deploy(Daemon& d, const Req&, const Path& path) {
    const auto& home = d.ctx()->home;
    const std::string& id = path.segments.at(1);
    auto record = store::get(home, id);
    if (!record) return std::unexpected(agent_err(record.error()));
    // The state is looked up by agent and request together, with the id from the path.
    auto state = autonomy::status(autonomy::spool_dir(), id, path.segments.at(3));
    if (!state) return std::unexpected(err(static_cast<std::uint16_t>(state.error().status), state.error().message));
    return Reply{200, std::move(*state)};
}

} // namespace dudove::api

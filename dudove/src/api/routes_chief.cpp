// The Chief's designation and page, its mail inbox, the request notices and its wake-ups.
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "api/daemon.hpp"
#include "api/handlers.hpp"
#include "chief/designation.hpp"
#include "chief/jobs.hpp"
#include "chief/mail.hpp"
#include "chief/notices.hpp"
#include "chief/trust.hpp"
#include "chief/wake.hpp"
#include "common/clock.hpp"
#include "common/log.hpp"
#include "events/message_log.hpp"
#include "gateway/gateway.hpp"
#include "runner/ctx.hpp"
#include "runner/runner.hpp"
#include "store/store.hpp"
#include "tasks/store.hpp"

namespace dudove::api {

namespace log = common::log;
namespace fs = std::filesystem;
using common::json::Json;

namespace {

// Held from the check for another Chief to the write of the flag: two designations at once must
// not make two Chiefs.
std::mutex designation_mu;

const home::Home& home_of(Daemon& d) { return d.ctx()->home; }

bool owner_missing(Daemon& d) {
    const auto settings = d.gateway()->settings_snapshot();
    if (!settings.owner_user_id) return true;
    return std::ranges::none_of(settings.allowed_users,
                                [&](const auto& user) { return user.id == *settings.owner_user_id; });
}

bool non_empty_file(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

// Anything in the workspace but Claude Code's own folder; a folder that cannot be listed counts.
bool workspace_used(const fs::path& workspace) {
    std::error_code ec;
    fs::directory_iterator it(workspace, ec);
    if (ec) return true;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) continue;
        if (it->path().filename() != ".claude") return true;
    }
    return ec.operator bool();
}

Reply notice_failure(const common::Error& error) {
    return error.kind == common::ErrorKind::invalid ? err(error) : err(500, error.text);
}

} // namespace

bool chief_wake_flush(Daemon& d) {
    using Kind = chief::wake::Outcome::Kind;
    const auto& home = home_of(d);
    ChiefWake& slot = d.chief_wake();
    std::unique_lock lock(slot.mu);
    if (slot.state.pending.empty()) return false;

    auto chief = chief::designated(home);
    if (!chief) {
        log::warn("[chef-courrier] chef illisible : réveil remis", {{"error", chief.error().text}});
        return false;
    }
    if (!*chief) {
        log::debug("[chef-courrier] pas de chef : réveil sans objet");
        return false;
    }
    const std::string agent = (*chief)->id;
    auto waiting = chief::mail::inbox_len(home);
    const bool has_mail = !waiting || *waiting > 0; // an unreadable inbox may hold mail
    auto runner = d.runner(agent);
    const bool idle = runner && (*runner)->state() == runner::State::idle;
    const std::int64_t now = std::max<std::int64_t>(0, d.clock().now_ms());
    auto history = chief::wake::load_history(home, now);
    auto outcome = slot.state.take(now, has_mail, idle, history);

    switch (outcome.kind) {
    case Kind::Woken: {
        // Saved under the slot's lock: the history is read and written again by the next flush,
        // and its file takes one writer at a time.
        history.push_back(now);
        chief::wake::save_history(home, history);
        lock.unlock();
        (*runner)->send_from_mail(outcome.text, outcome.senders);
        const auto last_hour = std::ranges::count_if(history, [&](std::int64_t t) { return t > now - 3'600'000; });
        log::info("[chef-courrier] chef réveillé : courrier en boîte",
                  {{"agent", agent}, {"last_hour", static_cast<std::int64_t>(last_hour)},
                   {"today", static_cast<std::int64_t>(history.size())}});
        return true;
    }
    case Kind::Capped:
        log::warn("[chef-courrier] plafond de réveils atteint : le courrier attend le prochain tour du propriétaire",
                  {{"agent", agent}, {"why", outcome.why}});
        return false;
    case Kind::Dropped:
        log::info("[chef-courrier] boîte déjà lue : réveil abandonné", {{"agent", agent}});
        return false;
    case Kind::Wait:
        log::debug("[chef-courrier] réveil remis", {{"agent", agent}, {"why", outcome.why}});
        return false;
    case Kind::Nothing:
        return false;
    }
    return false;
}

RouteResult get_chief(Daemon& d, const Req&, const Path&) {
    const auto& home = home_of(d);
    auto chief = chief::designated(home);
    if (!chief) return std::unexpected(err(500, chief.error().text));
    Json view;
    view["agent"] = *chief ? Json((*chief)->id) : Json(nullptr);
    view["owner_missing"] = owner_missing(d);
    view["dirs"] = *chief ? Json((*chief)->chief_dirs) : Json::array();
    {
        OwnerKey& slot = d.owner_key();
        std::lock_guard guard(slot.mu);
        view["app_decisions_off"] = slot.state == OwnerKey::State::revoked;
    }
    view["supported"] = true;
    view["tainted"] = chief::trust::tainted(home);
    view["wide_available"] = false;
    auto executor = chief::jobs::executor(home);
    view["hosts"] = !executor ? Json::array() : Json(executor->chief ? executor->pass_hosts : executor->allowed_hosts);
    return Reply{200, std::move(view)};
}

RouteResult delete_chief(Daemon& d, const Req&, const Path&) {
    const auto& home = home_of(d);
    std::string id;
    {
        std::lock_guard guard(designation_mu);
        auto chief = chief::designated(home);
        if (!chief) return std::unexpected(err(500, chief.error().text));
        if (!*chief) return Reply{200, Json{{"agent", nullptr}}};
        id = (*chief)->id;
        auto updated = store::update(home, id, [](store::AgentConfig& c) {
            c.chief = false;
            c.chief_dirs.clear();
        });
        if (!updated) return std::unexpected(err(500, "config non écrite"));
    }
    log::info("chief: désignation retirée", {{"agent", id}});
    if (auto cleared = chief::trust::clear(home, std::max<std::int64_t>(0, d.clock().now_ms())); !cleared)
        return std::unexpected(err(500, cleared.error().text));
    auto runner = d.runner(id);
    if (!runner) return std::unexpected(err(404, runner.error()));
    (*runner)->new_session();
    emit_agent_changed(d, id);
    return Reply{200, Json{{"agent", nullptr}}};
}

RouteResult post_chief_setup(Daemon& d, const Req& req, const Path&) {
    auto body = body_json(req.body);
    if (!body) return std::unexpected(body.error());
    const std::string* agent = body_text(*body, "agent");
    if (!agent) return std::unexpected(err(422, "agent requis"));
    const auto& home = home_of(d);
    auto record = store::get(home, *agent);
    if (!record) return std::unexpected(err(422, fmt::format("agent {} inconnu", log::quoted(*agent))));
    const std::string id = record->id;
    {
        std::lock_guard guard(designation_mu);
        auto chief = chief::designated(home);
        if (!chief) return std::unexpected(err(500, chief.error().text));
        if (*chief && (*chief)->id != id) return std::unexpected(err(409, "cette machine a déjà un chef"));
        if (record->lead || record->team) {
            log::warn("[team] chief: désignation refusée, agent d'une équipe",
                      {{"agent", id}, {"lead", record->lead}, {"member", record->team.has_value()}});
            return std::unexpected(err(409, "le chef ne peut être ni sous-chef ni membre d'une équipe"));
        }
        if (!record->chief) {
            const fs::path dir = home.agent_dir(id);
            const bool memory = non_empty_file(dir / "MEMORY.md") || non_empty_file(dir / "USER.md");
            auto tasks = tasks::list(home, id);
            const bool has_tasks = !tasks || !tasks->empty();
            const bool past = !events::read_messages(dir, 1).empty();
            const bool workspace = workspace_used(store::workspace(home, id));
            const bool used = memory || has_tasks || past || workspace || record->atelier ||
                              !record->allowed_hosts.empty() || !record->free_patterns.empty() ||
                              record->browser_enabled || !record->browser_sites.empty();
            if (used) {
                log::warn("chief: désignation refusée, agent non neuf ou atelier",
                          {{"agent", id}, {"memory", memory}, {"tasks", has_tasks}, {"past", past}});
                return std::unexpected(
                    err(409, "le chef doit être un agent neuf : session, mémoire, tâches, sites et règles vides"));
            }
        }
        auto updated = store::update(home, id, [](store::AgentConfig& c) { c.chief = true; });
        if (!updated) return std::unexpected(err(500, "config non écrite"));
    }
    log::info("chief: agent désigné chef", {{"agent", id}});
    emit_agent_changed(d, id);
    return Reply{200, Json{{"agent", id}}};
}

RouteResult post_chief_wake(Daemon& d, const Req&, const Path&) {
    return Reply{200, Json{{"woke", chief_wake_flush(d)}}};
}

RouteResult get_chief_inbox(Daemon& d, const Req&, const Path&) {
    auto mails = chief::mail::read_inbox(home_of(d));
    if (!mails) return std::unexpected(err(500, mails.error().text));
    Json list = Json::array();
    for (const auto& m : *mails) list.push_back(Json{{"from", m.from}, {"machine", m.machine}, {"text", m.text}});
    return Reply{200, std::move(list)};
}

RouteResult post_chief_inbox(Daemon& d, const Req& req, const Path&) {
    auto body = body_json(req.body);
    if (!body) return std::unexpected(body.error());
    if (auto delivered = chief::mail::deliver(home_of(d), *body); !delivered)
        return std::unexpected(err(500, delivered.error().text));
    bool woke = false;
    const Json* wake = body_field(*body, "wake");
    if (wake && wake->is_boolean() && wake->get<bool>()) {
        {
            ChiefWake& slot = d.chief_wake();
            std::lock_guard guard(slot.mu);
            const std::string* from = body_text(*body, "from");
            slot.state.ask(from ? std::string_view(*from) : std::string_view("?"));
        }
        log::info("[chef-courrier] courrier déposé, réveil demandé");
        woke = chief_wake_flush(d);
    }
    return Reply{200, Json{{"ok", true}, {"woke", woke}}};
}

RouteResult get_chief_notices(Daemon& d, const Req&, const Path&) {
    auto list = chief::mail::notices(home_of(d));
    if (!list) return std::unexpected(err(500, list.error().text));
    common::json::Ordered out = common::json::Ordered::array();
    for (const auto& n : *list) out.push_back(chief::mail::notice_json(n));
    return Reply{200, std::move(out)};
}

RouteResult post_chief_notices(Daemon& d, const Req& req, const Path&) {
    auto body = body_json(req.body);
    if (!body) return std::unexpected(body.error());
    auto noted = chief::mail::notice(home_of(d), *body, d.clock().now_ms());
    if (!noted) return std::unexpected(notice_failure(noted.error()));
    const auto& n = noted->notice;
    const auto line = chief::mail::owner_line(n);
    if (!noted->fresh)
        log::debug("chief: étape déjà notée", {{"machine", n.machine}, {"id", n.id}, {"etat", n.etat}});
    else if (line) {
        const bool sent = d.gateway()->chief_line(*line);
        log::info("chief: étape envoyée au propriétaire",
                  {{"machine", n.machine}, {"id", n.id}, {"etat", n.etat}, {"sent", sent}});
    } else
        log::debug("chief: étape gardée pour le chef seulement", {{"machine", n.machine}, {"id", n.id}, {"etat", n.etat}});
    return Reply{200, Json{{"new", noted->fresh}}};
}

RouteResult chief_wide_mode_off(Daemon&, const Req&, const Path&) {
    log::info("chief: route du mode large refusée, mode coupé");
    return std::unexpected(err(409, "mode large coupé dans cette version"));
}

} // namespace dudove::api

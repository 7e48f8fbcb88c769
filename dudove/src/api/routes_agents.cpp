// The agent records: list, create, read, change and delete agents, and the owner's two team links
// (the lead flag, membership of a lead's team). The runner map, the bots, the scheduler, the
// one-shot passes, the browser and the search index follow every change made here.
#include <algorithm>
#include <chrono>
#include <span>

#include <fmt/format.h>

#include "api/daemon.hpp"
#include "api/handlers.hpp"
#include "browser/sites.hpp"
#include "common/log.hpp"
#include "common/secret.hpp"
#include "common/text.hpp"
#include "events/bus.hpp"
#include "index/index.hpp"
#include "passes/oneshot.hpp"
#include "store/edits.hpp"
#include "store/team.hpp"
#include "telegram/profile.hpp"

namespace dudove::api {

namespace log = common::log;
namespace text = common::text;
using common::json::Json;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t UNKNOWN_WINDOW = 200'000;
constexpr std::size_t AGENT_NAME_CHARS = 80;
constexpr std::string_view OWNER_ONLY = "réservé au propriétaire (app)";

// Handlers build a `Reply` for answers that are not always successes; the route result tells
// them apart for `reroute`.
RouteResult as_result(Reply reply) {
    if (reply.status < 300) return reply;
    return std::unexpected(std::move(reply));
}

// A log field holding a text, or a bare null.
log::Field or_null(std::string_view key, const Json& value) {
    if (value.is_string()) return log::Field(key, value.get_ref<const std::string&>());
    return log::Field(key, log::Bare{"null"});
}

const std::string& path_id(const Path& path) { return path.segments.at(1); }

// An edit of the store whose refusal is a module's error comes back as the reply of its kind.
template <class T>
std::expected<T, Reply> refused_as_reply(std::expected<T, common::Error> r) {
    if (!r) return std::unexpected(err(r.error()));
    if constexpr (std::is_void_v<T>) return {};
    else return std::move(*r);
}

std::vector<std::string> member_ids(const home::Home& home, std::string_view lead) {
    std::vector<std::string> ids;
    if (auto members = team::members(home, lead))
        for (const auto& m : *members) ids.push_back(m.id);
    return ids;
}

std::shared_ptr<runner::Runner> take_runner(Daemon& d, std::string_view id) {
    auto& runners = *d.runners();
    std::lock_guard lock(runners.mu);
    auto it = runners.map.find(id);
    if (it == runners.map.end()) return nullptr;
    auto taken = std::move(it->second);
    runners.map.erase(it);
    return taken;
}

} // namespace

void emit_agent_changed(Daemon& d, const std::string& id) {
    if (d.ctx()->bus) d.ctx()->bus->emit(events::Event::AgentChanged{id});
}

Json agent_view(Daemon& d, const store::AgentConfig& record) {
    Json view = store::to_value(record);
    auto r = d.runner(record.id);
    if (!r) return view;
    const auto& runner = **r;
    view["state"] = runner::name(runner.state());
    auto session = runner.session_id();
    view["session_id"] = session ? Json(*session) : Json(nullptr);
    const runner::ContextFigures figures = runner.context_figures();
    view["context_known"] = figures.known;
    view["context_tokens"] = figures.tokens;
    view["context_window"] = figures.window.value_or(UNKNOWN_WINDOW);
    view["renewing"] = figures.renewing;
    return view;
}

Reply update_err(const store::UpdateError<Reply>& error) {
    switch (error.kind()) {
    case store::UpdateError<Reply>::Kind::Rejected: return error.error();
    case store::UpdateError<Reply>::Kind::Read: return err(error.failure()); // not found 404, unreadable 500
    case store::UpdateError<Reply>::Kind::Write: break;
    }
    return err(500, error.message());
}

bool owner_key_ok(Daemon& d, const Json& body) {
    OwnerKey& slot = d.owner_key();
    std::lock_guard lock(slot.mu);
    const std::string* given = body_text(body, "owner_key");
    if (!given || slot.state != OwnerKey::State::set) return false;
    if (!common::secret::equal(*given, slot.key)) return false;
    log::info("requête du propriétaire acceptée (clé de lancement)", {{"via", via_label(body)}});
    return true;
}

void team_changed(Daemon& d, std::span<const std::string> agents) {
    for (const auto& id : agents) {
        auto r = d.runner(id);
        if (!r) {
            log::debug("[team] équipe changée : pas de runner", {{"agent", id}, {"error", r.error()}});
            continue;
        }
        log::info("[team] équipe changée : relance au repos demandée", {{"agent", id}});
        (*r)->model_changed();
    }
}

std::expected<store::AgentConfig, Reply> create_agent(Daemon& d, const Json& body, std::string role) {
    const std::string* name = body_text(body, "name");
    if (!name || text::trim(*name).empty()) return std::unexpected(err(422, "name requis"));
    if (text::scalar_count(*name) > AGENT_NAME_CHARS) return std::unexpected(err(422, "name : 1 à 80 caractères"));
    const std::string* model = body_text(body, "model");
    if (model)
        if (auto ok = store::validate_model(*model); !ok) return std::unexpected(err(422, ok.error()));
    if (auto ok = store::check_reserved(*name); !ok) return std::unexpected(err(422, ok.error()));
    const std::string* soul = body_text(body, "soul");
    if (soul && text::scalar_count(*soul) > SOUL_MAX) return std::unexpected(err(422, soul_too_long()));

    const auto& home = d.ctx()->home;
    auto created = store::create(home, store::NewAgent{*name, std::move(role), model ? std::optional(*model) : std::nullopt,
                                                      soul ? std::optional(*soul) : std::nullopt});
    if (!created) return std::unexpected(err(500, created.error().text));
    store::AgentConfig record = std::move(*created);

    if (const auto& index = d.ctx()->index) index->purge_namesake(record.id);
    return record;
}

Reply demote_lead(Daemon& d, std::string_view lead) {
    const auto& home = d.ctx()->home;
    auto dropped = store::update(home, lead, [](store::AgentConfig& c) {
        return refused_as_reply(store::edits::demote_lead(c));
    });
    if (!dropped) return update_err(dropped.error());
    if (auto removed = team::brief::remove_brief(home, lead); !removed)
        log::error("[team] brief du matin non retiré", {{"lead", lead}, {"error", removed.error()}});
    std::vector<std::string> affected{std::string(lead)};
    for (auto& id : member_ids(home, lead)) affected.push_back(std::move(id));
    auto unlinked = team::unlink_all(home, lead);
    if (!unlinked) return err(500, unlinked.error().text);
    log::info("[team] sous-chef retiré par le propriétaire", {{"lead", lead}, {"unlinked", *unlinked}});
    team_changed(d, affected);
    emit_agent_changed(d, std::string(lead));
    return Reply{200, Json{{"unlinked", *unlinked}}};
}

RouteResult get_agents(Daemon& d, const Req&, const Path&) {
    auto records = store::list(d.ctx()->home);
    if (!records) return std::unexpected(err(500, records.error().text));
    Json out = Json::array();
    for (const auto& record : *records) out.push_back(agent_view(d, record));
    return Reply{200, std::move(out)};
}

RouteResult get_agent(Daemon& d, const Req&, const Path& path) {
    auto record = store::get(d.ctx()->home, path_id(path));
    if (!record) return std::unexpected(agent_err(record.error()));
    return Reply{200, agent_view(d, *record)};
}

RouteResult post_agents(Daemon& d, const Req& req, const Path&) {
    auto body = body_json(req.body);
    if (!body) return std::unexpected(body.error());
    const std::string* role = body_text(*body, "role");
    auto record = create_agent(d, *body, role ? *role : std::string());
    if (!record) return std::unexpected(record.error());
    d.runners()->start_new(d.ctx(), record->id);
    return Reply{201, agent_view(d, *record)};
}

RouteResult patch_agent(Daemon& d, const Req& req, const Path& path) {
    const std::string& id = path_id(path);
    auto body = body_json(req.body);
    if (!body) return std::unexpected(body.error());
    auto has = [&](std::string_view key) { return body_field(*body, key) != nullptr; };
    auto any = [&](std::initializer_list<std::string_view> keys) {
        return std::any_of(keys.begin(), keys.end(), has);
    };

    // Keys that other routes own; present is enough, whatever the value.
    if (has("browser_sites")) return std::unexpected(err(422, "browser_sites : passe par la demande de site"));
    if (has("browser_enabled"))
        return std::unexpected(err(422, "browser_enabled : passe par PATCH /agents/:id/browser"));
    if (any({"chief", "chief_dirs", "atelier"})) return std::unexpected(err(422, "chief : passe par POST /chief/setup"));
    if (any({"lead", "team"})) {
        log::warn("[team] champ d'équipe refusé par PATCH /agents/:id", {{"agent", id}});
        return std::unexpected(err(422, "équipe : passe par l'app (lien du propriétaire)"));
    }
    if (any({"work_dirs", "work_dirs_exclude", "deploy_sites", "deploy_sites_exclude"})) {
        log::warn("autonomie : champ refusé par PATCH /agents/:id", {{"agent", id}});
        return std::unexpected(err(422, "work_dirs / deploy_sites : passe par PUT /agents/:id/autonomy"));
    }

    const auto& home = d.ctx()->home;
    auto patched = store::update(home, id, [&](store::AgentConfig& c) {
        return refused_as_reply(store::edits::patch(c, home, *body));
    });
    if (!patched) return std::unexpected(update_err(patched.error()));
    const store::edits::PatchResult& result = *patched;
    auto runner = d.runner(id);

    if (const Json* paused = body_field(*body, "paused"); paused && paused->is_boolean()) {
        if (paused->get<bool>()) {
            if (runner) (*runner)->pause();
            log::info("pause demandée", {{"agent", id}});
        } else if (result.was_paused) {
            if (runner) (*runner)->resume();
            log::info("reprise demandée", {{"agent", id}});
        }
    }
    if (runner && any({"fallback_model", "model", "account"})) {
        log::info("modèle, secours ou compte modifié — vérification du modèle et de la pause quota", {{"agent", id}});
        (*runner)->model_changed();
    }
    namespace profile = telegram::profile;
    if (result.record.name != result.previous_name)
        d.gateway()->push_profile(id, profile::Name{profile::clip_utf16(result.record.name, profile::NAME_MAX_UNITS)});
    if (result.record.role != result.previous_role)
        d.gateway()->push_profile(id, profile::ShortDescription{profile::clip_utf16(
                                          text::trim(result.record.role), profile::SHORT_DESCRIPTION_MAX_UNITS)});
    return Reply{200, agent_view(d, result.record)};
}

RouteResult delete_agent(Daemon& d, const Req&, const Path& path) {
    const std::string& id = path_id(path);
    const auto& home = d.ctx()->home;

    // Nothing is stopped for an agent whose folder could not go to the trash afterwards.
    if (auto ready = store::check_trashable(home, id); !ready) {
        if (ready.error().kind != common::ErrorKind::not_found)
            log::error("suppression refusée : corbeille impossible, agent gardé", {{"agent", id}, {"error", ready.error()}});
        return std::unexpected(err(ready.error()));
    }

    bool was_lead = false;
    auto dropped = store::update(home, id, [](store::AgentConfig& c) { return store::edits::drop_lead(c); });
    if (dropped) {
        was_lead = *dropped;
    } else if (dropped.error().is_write()) {
        log::error("[team] suppression refusée : config non écrite", {{"agent", id}, {"error", dropped.error().message()}});
        return std::unexpected(err(500, dropped.error().message()));
    }
    if (was_lead)
        if (auto removed = team::brief::remove_brief(home, id); !removed)
            log::warn("[team] brief du matin non retiré avant la suppression", {{"lead", id}, {"error", removed.error()}});

    const std::vector<std::string> members = member_ids(home, id);
    auto unlinked = team::unlink_all(home, id);
    if (!unlinked) {
        log::error("[team] sous-chef non supprimé : membres non déliés", {{"lead", id}, {"error", unlinked.error()}});
        return std::unexpected(err(500, fmt::format("membres non déliés, sous-chef gardé : {}", unlinked.error().text)));
    }
    if (*unlinked > 0) {
        log::info("[team] sous-chef supprimé : membres déliés",
                  {{"lead", id}, {"was_lead", was_lead}, {"unlinked", *unlinked}});
        team_changed(d, members);
    }

    if (auto runner = take_runner(d, id); runner && !runner->shutdown_and_wait(5s))
        log::warn("runner pas arrêté en 5 s — corbeille quand même", {{"agent", id}});

    std::optional<std::string> telegram_error;
    if (auto removed = d.gateway()->remove_bot(id); !removed) {
        log::warn("jeton du bot non retiré — bot arrêté quand même", {{"agent", id}, {"error", removed.error()}});
        d.gateway()->stop_bot(id);
        telegram_error = removed.error().text;
    }
    log::info("bot retiré avant l'arrêt des passes uniques : aucune livraison Telegram pour l'agent supprimé",
              {{"agent", id}});

    const std::size_t stopped = oneshot::stop_agent(home.root, id);
    d.scheduler()->forget_agent(id);

    auto trashed = store::trash(home, id);
    if (!trashed) {
        log::error("agent non mis à la corbeille après son arrêt", {{"agent", id}, {"error", trashed.error()}});
        return std::unexpected(err(trashed.error()));
    }

    if (stopped > 0 && !oneshot::wait_agent_idle(home.root, id, 7s))
        log::warn("passes uniques pas encore finies — elles n'écriront plus rien pour cet identifiant",
                  {{"agent", id}, {"stopped", stopped}});
    if (const auto& browser = d.ctx()->browser)
        if (auto cleaned = browser->agent_removed(id); !cleaned)
            log::warn("navigateur : nettoyage après suppression incomplet", {{"agent", id}, {"error", cleaned.error()}});
    if (const auto& index = d.ctx()->index)
        if (auto purged = index->purge_agent(id); !purged)
            log::warn("historique indexé non purgé", {{"agent", id}, {"error", purged.error()}});

    Json out{{"trashed", trashed->string()}};
    if (telegram_error) out["telegram_error"] = *telegram_error;
    return Reply{200, std::move(out)};
}

RouteResult put_lead(Daemon& d, const Req& req, const Path& path) {
    const std::string& id = path_id(path);
    auto body = body_json(req.body);
    if (!body) return std::unexpected(body.error());
    if (!owner_key_ok(d, *body)) {
        log::warn("[team] rôle de sous-chef refusé : clé de lancement absente ou fausse", {{"agent", id}});
        return std::unexpected(err(403, OWNER_ONLY));
    }
    const Json* wanted = body_field(*body, "lead");
    if (!wanted || !wanted->is_boolean()) return std::unexpected(err(422, "lead : true ou false"));
    const bool promote = wanted->get<bool>();

    const auto& home = d.ctx()->home;
    auto record = store::get(home, id);
    if (!record) return std::unexpected(agent_err(record.error()));
    if (record->chief || record->atelier) {
        log::warn("[team] rôle de sous-chef refusé : Chef ou Roduzad", {{"agent", id}});
        return std::unexpected(err(409, "le Chef et l'Roduzad ne sont jamais sous-chefs"));
    }
    if (record->lead == promote) {
        log::warn("[team] rôle de sous-chef : déjà dans cet état", {{"agent", id}, {"lead", promote}});
        return std::unexpected(err(409, promote ? "déjà sous-chef" : "cet agent n'est pas un sous-chef"));
    }
    if (!promote) {
        log::info("[team] retrait du rôle de sous-chef demandé", {{"agent", id}});
        return as_result(demote_lead(d, id));
    }

    if (record->team) {
        log::warn("[team] promotion refusée : membre d'une équipe", {{"agent", id}, {"team", *record->team}});
        return std::unexpected(err(409, "membre d'une équipe : retire-le d'abord de son équipe"));
    }
    // Links left by an earlier agent of the same id would make members of strangers.
    auto unlinked = team::unlink_all(home, id);
    if (!unlinked) {
        log::error("[team] promotion refusée : liens restés non déliés", {{"lead", id}, {"error", unlinked.error()}});
        return std::unexpected(err(500, fmt::format("liens restés non déliés : {}", unlinked.error().text)));
    }
    if (*unlinked > 0)
        log::warn("[team] liens restés vers cet id : déliés avant la promotion", {{"lead", id}, {"unlinked", *unlinked}});

    auto promoted = store::update(home, id, [](store::AgentConfig& c) {
        return refused_as_reply(store::edits::promote_lead(c));
    });
    if (!promoted) {
        if (promoted.error().is_write())
            log::error("[team] promotion : drapeau non écrit", {{"agent", id}, {"error", promoted.error().message()}});
        return std::unexpected(update_err(promoted.error()));
    }
    auto lead = store::get(home, id);
    if (!lead) return std::unexpected(agent_err(lead.error()));
    Json brief = nullptr;
    if (auto ensured = team::brief::ensure_brief(home, *lead, d.clock().now_ms()); !ensured)
        log::error("[team] promotion : brief du matin non posé", {{"lead", id}, {"error", ensured.error()}});
    else if (*ensured)
        brief = **ensured;
    log::info("[team] agent promu sous-chef par le propriétaire", {{"lead", id}, or_null("brief", brief)});
    const std::string ids[] = {id};
    team_changed(d, ids);
    emit_agent_changed(d, id);
    return Reply{200, Json{{"lead", true}, {"brief", brief}}};
}

RouteResult put_team(Daemon& d, const Req& req, const Path& path) {
    const std::string& id = path_id(path);
    auto body = body_json(req.body);
    if (!body) return std::unexpected(body.error());
    if (!owner_key_ok(d, *body)) {
        log::warn("[team] lien refusé : clé de lancement absente ou fausse", {{"agent", id}});
        return std::unexpected(err(403, OWNER_ONLY));
    }
    std::optional<std::string> lead;
    if (const Json* given = body_field(*body, "lead"); given && !given->is_null()) {
        std::string_view trimmed = given->is_string() ? text::trim(given->get_ref<const std::string&>()) : "";
        if (trimmed.empty()) return std::unexpected(err(422, "lead : identifiant du sous-chef ou null"));
        lead = std::string(trimmed);
    }

    const auto& home = d.ctx()->home;
    auto linked = store::update(home, id, [&](store::AgentConfig& c) {
        return refused_as_reply(store::edits::link_team(c, home, lead));
    });
    const Json lead_value = lead ? Json(*lead) : Json(nullptr);
    if (!linked) {
        Reply reply = update_err(linked.error());
        log::warn("[team] lien refusé", {{"agent", id}, or_null("lead", lead_value), {"code", reply.status}});
        return std::unexpected(std::move(reply));
    }
    log::info("[team] lien posé par le propriétaire", {{"agent", id}, or_null("lead", lead_value)});
    const std::string ids[] = {id};
    team_changed(d, ids);
    emit_agent_changed(d, id);
    return Reply{200, Json{{"team", *linked ? Json(**linked) : Json(nullptr)}}};
}

RouteResult post_owner_key(Daemon& d, const Req& req, const Path&) {
    auto body = body_json(req.body);
    if (!body) return std::unexpected(body.error());
    const std::string* key = body_text(*body, "key");
    const bool well_formed = key && key->size() >= 32 && key->size() <= 128 &&
                             std::all_of(key->begin(), key->end(), [](char c) {
                                 return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
                             });
    if (!well_formed) return std::unexpected(err(422, "clé invalide"));

    static constexpr std::string_view REVOKED =
        "clés révoquées : validations depuis l'app coupées jusqu'au redémarrage du service";
    {
        OwnerKey& slot = d.owner_key();
        std::lock_guard lock(slot.mu);
        switch (slot.state) {
        case OwnerKey::State::revoked:
            log::warn("chief: clé de lancement refusée, révocation en cours");
            return std::unexpected(err(409, REVOKED));
        case OwnerKey::State::none:
            slot.state = OwnerKey::State::set;
            slot.key = *key;
            log::info("chief: clé de lancement de l'app posée");
            return Reply{200, Json{{"set", true}}};
        case OwnerKey::State::set:
            if (common::secret::equal(*key, slot.key)) return Reply{200, Json{{"set", false}}};
            slot.state = OwnerKey::State::revoked;
            slot.key.clear();
            break;
        }
    }
    // Someone else offered a key: nobody's app decisions count until the daemon restarts.
    log::warn("chief: deux clés de lancement différentes — toutes révoquées, décisions depuis l'app coupées "
              "jusqu'au redémarrage");
    if (d.gateway()->chief_line("Quelqu'un a tenté de valider à ta place ; validations depuis l'app coupées jusqu'au "
                                "redémarrage du service. Telegram marche toujours."))
        log::info("chief: propriétaire prévenu de la révocation");
    else
        log::error("chief: révocation NON signalée sur Telegram (pas de bot du Chef ou pas de propriétaire) — bandeau "
                   "de la page Chef seulement");
    return std::unexpected(err(409, REVOKED));
}

} // namespace dudove::api

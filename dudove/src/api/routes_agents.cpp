// The agent records: list, create, read, change and delete agents, and the owner's two team links
// (the lead flag, membership of a lead's team). What an agent's creation, links and deletion do
// beyond the record is the lifecycle's; these handlers read the request and give the reply.
#include <algorithm>
#include <limits>

#include "api/daemon.hpp"
#include "api/handlers.hpp"
#include "common/leftovers.hpp"
#include "common/log.hpp"
#include "common/secret.hpp"
#include "common/text.hpp"
#include "lifecycle/agents.hpp"
#include "store/edits.hpp"
#include "telegram/profile.hpp"
#include "common/clock.hpp"
#include "runner/ctx.hpp"
#include "runner/runner.hpp"
#include "gateway/gateway.hpp"
#include "scheduler/scheduler.hpp"

namespace dudove::api {

namespace log = common::log;
namespace text = common::text;
using common::json::Json;

namespace {

// The "context_window" that `agent_view` gives while the runner knows none: with 50,000 tokens in
// use, a client computes a quarter full.
constexpr std::uint64_t UNKNOWN_WINDOW = 200'000;

// A log field holding a text, or a bare null.
log::Field or_null(std::string_view key, const std::optional<std::string>& value) {
    if (value) return log::Field(key, *value);
    return log::Field(key, log::Bare{"null"});
}

// The id is the second segment: "/agents/a1/team" is cut into "agents", "a1", "team". It is used
// as sent, not percent-decoded. `at` throws on a shorter path, so this suits only routes with an
// id there.
const std::string& path_id(const Path& path) { return path.segments.at(1); }

// An edit of the store whose refusal is a module's error comes back as the reply of its kind.
template <class T>
std::expected<T, Reply> refused_as_reply(std::expected<T, common::Error> r) {
    if (!r) return std::unexpected(err(r.error()));
    // A void result has no value to move out, so its success is built empty.
    if constexpr (std::is_void_v<T>) return {};
    else return std::move(*r);
}

// The body's text under `key`; none for any other type.
std::optional<std::string> text_of(const Json& body, std::string_view key) {
    if (const std::string* given = body_text(body, key)) return *given;
    return std::nullopt;
}

// The fields of a new agent that the body gives as texts.
lifecycle::AgentRequest agent_request(const Json& body, std::string role) {
    // The role is a parameter because its source differs: `post_agents` reads it from the body,
    // while `create_agent` gets it from its caller. Texts that are absent or of another type are
    // left as none for the lifecycle to judge.
    return {text_of(body, "name"), std::move(role), text_of(body, "model"), text_of(body, "soul")};
}

// Made afresh for each call. The runners, gateway and scheduler are dereferenced without a test,
// so they must be in place before a handler runs.
lifecycle::Services lifecycle_of(Daemon& d) { return {d.ctx(), *d.runners(), *d.gateway(), *d.scheduler()}; }

} // namespace

void emit_agent_changed(Daemon& d, const std::string& id) { lifecycle::emit_agent_changed(lifecycle_of(d), id); }

// The stored record, plus the live fields when the agent has a runner. Without a runner those keys
// are absent, not null; a runner without a session gives "session_id" null. Clients can tell the
// two cases apart.
Json agent_view(Daemon& d, const store::AgentConfig& record) {
    Json view = store::to_value(record);
    auto r = d.runner(record.id);
    if (!r) return view;
    const auto& runner = **r;
    view["state"] = runner::name(runner.state());
    auto session = runner.session_id();
    view["session_id"] = session ? Json(*session) : Json(nullptr);
    // The figures are taken in one call, so the four fields below come from the same reading.
    const runner::ContextFigures figures = runner.context_figures();
    view["context_known"] = figures.known;
    view["context_tokens"] = figures.tokens;
    view["context_window"] = figures.window.value_or(UNKNOWN_WINDOW);
    view["renewing"] = figures.renewing;
    return view;
}

// Turns a failed `store::update` into a reply. A rejection already holds the reply made by the
// edit and is passed on as it is; a read failure gets the status of its kind; a write failure
// leaves the switch for the lines below.
Reply update_err(const store::UpdateError<Reply>& error) {
    switch (error.kind()) {
    case store::UpdateError<Reply>::Kind::Rejected: return error.error();
    case store::UpdateError<Reply>::Kind::Read: return err(error.failure()); // not found 404, unreadable 500
    case store::UpdateError<Reply>::Kind::Write: break;
    }
    // A full disk keeps its own status; any other write failure is 500, whatever its kind.
    if (error.failure().kind == common::ErrorKind::no_space) return err(error.failure()); // 507
    return err(500, error.message());
}

// True only when a key is set and the body carries the same one. Before the app has posted a key,
// and after a revocation, the answer is false for everyone. Refusals are not logged here:
// `put_lead` and `put_team` log their own and answer 403.
bool owner_key_ok(Daemon& d, const Json& body) {
    OwnerKey& slot = d.owner_key();
    // Held through the comparison, because `post_owner_key` may replace or clear the key from
    // another thread.
    std::lock_guard lock(slot.mu);
    const std::string* given = body_text(body, "owner_key");
    if (!given || slot.state != OwnerKey::State::set) return false;
    if (!common::secret::equal(*given, slot.key)) return false;
    log::info("requête du propriétaire acceptée (clé de lancement)", {{"via", via_label(body)}});
    return true;
}

// For callers that fix the role themselves: a "role" in the body is not read. It returns the
// record, not a finished reply.
std::expected<store::AgentConfig, Reply> create_agent(Daemon& d, const Json& body, std::string role) {
    auto created = lifecycle::create_agent(lifecycle_of(d), agent_request(body, std::move(role)));
    if (!created) return std::unexpected(err(created.error()));
    return std::move(*created);
}

Reply demote_lead(Daemon& d, std::string_view lead) {
    auto unlinked = lifecycle::demote_lead(lifecycle_of(d), lead);
    if (!unlinked) return err(unlinked.error());
    return Reply{200, Json{{"unlinked", *unlinked}}};
}

// A failure to list is 500 whatever its kind, while `get_agent` lets `agent_err` choose the
// status.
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
    // A missing role, or one that is not a text, goes on as an empty text; accepting it or not is
    // left to the lifecycle.
    auto record = lifecycle::add_agent(lifecycle_of(d), agent_request(*body, text_of(*body, "role").value_or("")));
    if (!record) return std::unexpected(err(record.error()));
    return Reply{201, agent_view(d, *record)};
}

// Works in a fixed order: refuse the keys of other routes, write the record, then tell the runner
// and Telegram. A refused or failed write therefore has no live effect.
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
    // One such key refuses the whole request: `{"name": "X", "lead": true}` does not change the
    // name either.
    if (any({"lead", "team"})) {
        log::warn("[team] champ d'équipe refusé par PATCH /agents/:id", {{"agent", id}});
        return std::unexpected(err(422, "équipe : passe par l'app (lien du propriétaire)"));
    }
    if (any({"work_dirs", "work_dirs_exclude", "deploy_sites", "deploy_sites_exclude"})) {
        log::warn("autonomie : champ refusé par PATCH /agents/:id", {{"agent", id}});
        return std::unexpected(err(422, "work_dirs / deploy_sites : passe par PUT /agents/:id/autonomy"));
    }

    const auto& home = d.ctx()->home;
    // The edit runs inside the store's update, and its refusal comes back through `update_err` as
    // a rejection. The result keeps the former name, role and pause state, which the steps below
    // compare with the new ones.
    auto patched = store::update(home, id, [&](store::AgentConfig& c) {
        return refused_as_reply(store::edits::patch(c, home, *body));
    });
    if (!patched) return std::unexpected(update_err(patched.error()));
    const store::edits::PatchResult& result = *patched;
    // May be absent: the record is then changed all the same, and only the live steps are skipped.
    auto runner = d.runner(id);

    // The two values are not symmetric. True calls `pause` even on an agent already paused; false
    // calls `resume` only if the record was paused before this edit, so sending false to an active
    // agent does nothing here.
    if (const Json* paused = body_field(*body, "paused"); paused && paused->is_boolean()) {
        if (paused->get<bool>()) {
            if (runner) (*runner)->pause();
            log::info("pause demandée", {{"agent", id}});
        } else if (result.was_paused) {
            if (runner) (*runner)->resume();
            log::info("reprise demandée", {{"agent", id}});
        }
    }
    // The presence of a key is enough: sending the model already in use still makes the runner
    // check again.
    if (runner && any({"fallback_model", "model", "account"})) {
        log::info("modèle, secours ou compte modifié — vérification du modèle et de la pause quota", {{"agent", id}});
        (*runner)->model_changed();
    }
    namespace profile = telegram::profile;
    // Pushed only when the stored name really changed. The length is counted in UTF-16 units, so a
    // character outside the basic plane, such as most emoji, counts for two.
    if (result.record.name != result.previous_name)
        d.gateway()->push_profile(id, profile::Name{profile::clip_utf16(result.record.name, profile::NAME_MAX_UNITS)});
    // The stored texts are compared before trimming, so a change of outer spaces alone still
    // pushes the same description.
    if (result.record.role != result.previous_role)
        d.gateway()->push_profile(id, profile::ShortDescription{profile::clip_utf16(
                                          text::trim(result.record.role), profile::SHORT_DESCRIPTION_MAX_UNITS)});
    return Reply{200, agent_view(d, result.record)};
}

RouteResult delete_agent(Daemon& d, const Req&, const Path& path) {
    auto deleted = lifecycle::delete_agent(lifecycle_of(d), path_id(path));
    if (!deleted) return std::unexpected(err(deleted.error()));
    Json out{{"trashed", deleted->trashed.string()}};
    // A Telegram failure does not undo the deletion: the status stays 200 and this key appears
    // only in that case.
    if (deleted->telegram_error) out["telegram_error"] = *deleted->telegram_error;
    return Reply{200, std::move(out)};
}

// The launch key is checked before "lead" is read, so a caller without it gets 403 even for a
// malformed value. The reply depends on the direction: promotion gives "lead" and "brief",
// demotion gives "unlinked".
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
    auto changed = lifecycle::set_lead(lifecycle_of(d), id, promote);
    if (!changed) return std::unexpected(err(changed.error()));
    if (!promote) return Reply{200, Json{{"unlinked", changed->unlinked}}};
    return Reply{200, Json{{"lead", true}, {"brief", changed->brief ? Json(*changed->brief) : Json(nullptr)}}};
}

// Puts the agent in a lead's team, or in none when "lead" is null or absent. The key is required
// for both.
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
        // A value that is not a text becomes an empty view, so 5 and "  " meet the same 422. The
        // view points into the body and is copied into `lead` once accepted.
        std::string_view trimmed = given->is_string() ? text::trim(given->get_ref<const std::string&>()) : "";
        if (trimmed.empty()) return std::unexpected(err(422, "lead : identifiant du sous-chef ou null"));
        lead = std::string(trimmed);
    }

    auto linked = lifecycle::link_team(lifecycle_of(d), id, lead);
    if (!linked) {
        Reply reply = err(linked.error());
        log::warn("[team] lien refusé", {{"agent", id}, or_null("lead", lead), {"code", reply.status}});
        return std::unexpected(std::move(reply));
    }
    // The team as the lifecycle returned it, null when there is none.
    return Reply{200, Json{{"team", *linked ? Json(**linked) : Json(nullptr)}}};
}

namespace {

// The app process a key comes from, as it names itself; none when it does not, or not well.
std::optional<OwnerKey::Holder> holder_of(const Json& body) {
    const Json* holder = body_field(body, "holder");
    if (!holder || !holder->is_object()) return std::nullopt;
    const auto pid = holder->find("pid"), start = holder->find("start");
    // Both numbers must be unsigned integers: a pid of -1 or "12" gives no holder. That matters
    // later, since `post_owner_key` does not replace a key without a holder; a different key then
    // revokes it.
    if (pid == holder->end() || start == holder->end() || !pid->is_number_unsigned() || !start->is_number_unsigned())
        return std::nullopt;
    return OwnerKey::Holder{pid->get<std::int64_t>(), start->get<std::uint64_t>()};
}

// Whether the holder still runs on this machine: the same pid, started at the same tick.
bool holder_runs(const OwnerKey::Holder& holder) {
    // Checked before the cast, which could otherwise name another process: with a 32-bit `pid_t`,
    // 4294967297 would become 1. A number too large for the signed field has turned negative and
    // is stopped here too.
    if (holder.pid <= 0 || holder.pid > std::numeric_limits<pid_t>::max()) return false;
    const auto now = common::process::proc_stat(static_cast<pid_t>(holder.pid));
    // A pid taken over by a later process has another start tick. A process whose state cannot be
    // read counts as gone.
    return now && now->start == holder.start;
}

} // namespace

// Moves the slot from none to set, and from set to revoked when a different key arrives while the
// holder still runs or is unknown. No path here leaves revoked.
RouteResult post_owner_key(Daemon& d, const Req& req, const Path&) {
    auto body = body_json(req.body);
    if (!body) return std::unexpected(body.error());
    const std::string* key = body_text(*body, "key");
    // 32 to 128 ASCII letters and digits. The pointer is tested first, as a body without a text
    // key gives null.
    const bool well_formed = key && key->size() >= 32 && key->size() <= 128 &&
                             std::all_of(key->begin(), key->end(), [](char c) {
                                 return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
                             });
    if (!well_formed) return std::unexpected(err(422, "clé invalide"));

    static constexpr std::string_view REVOKED =
        "clés révoquées : validations depuis l'app coupées jusqu'au redémarrage du service";
    {
        OwnerKey& slot = d.owner_key();
        // The lock ends with this block, before the Telegram message below, so checks of the key
        // do not wait for it.
        std::lock_guard lock(slot.mu);
        switch (slot.state) {
        case OwnerKey::State::revoked:
            log::warn("chief: clé de lancement refusée, révocation en cours");
            return std::unexpected(err(409, REVOKED));
        case OwnerKey::State::none:
            slot.state = OwnerKey::State::set;
            slot.key = *key;
            slot.holder = holder_of(*body);
            log::info("chief: clé de lancement de l'app posée");
            return Reply{200, Json{{"set", true}}};
        case OwnerKey::State::set:
            // Posting the same key again is harmless: 200 with "set" false, and the stored holder
            // is kept.
            if (common::secret::equal(*key, slot.key)) return Reply{200, Json{{"set", false}}};
            // The app keeps its key in memory alone: its next launch brings another, which takes
            // the place of one whose app no longer runs here. One that runs keeps it.
            if (slot.holder && !holder_runs(*slot.holder)) {
                slot.key = *key;
                // The holder changes together with the key; keeping the old one would make the new
                // key look abandoned at once.
                slot.holder = holder_of(*body);
                log::info("chief: clé de lancement remplacée, l'app qui la tenait ne tourne plus");
                return Reply{200, Json{{"set", true}}};
            }
            // The state must become revoked, not none: from none, the next key offered would be
            // accepted. This branch alone leaves the switch without returning, so the warning
            // below is sent once, at the revocation itself.
            slot.state = OwnerKey::State::revoked;
            slot.key.clear();
            slot.holder.reset();
            break;
        }
    }
    // Someone else offered a key: nobody's app decisions count until the daemon restarts.
    log::warn("chief: deux clés de lancement différentes — toutes révoquées, décisions depuis l'app coupées "
              "jusqu'au redémarrage");
    // The result only chooses the log line; the request is answered 409 whether or not the owner
    // could be told.
    if (d.gateway()->chief_line("Quelqu'un a tenté de valider à ta place ; validations depuis l'app coupées jusqu'au "
                                "redémarrage du service. Telegram marche toujours."))
        log::info("chief: propriétaire prévenu de la révocation");
    else
        log::error("chief: révocation NON signalée sur Telegram (pas de bot du Chef ou pas de propriétaire) — bandeau "
                   "de la page Chef seulement");
    return std::unexpected(err(409, REVOKED));
}

} // namespace dudove::api

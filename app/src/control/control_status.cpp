/*
 * Reads the local machine and the registered servers side by side and gathers what they answer,
 * with the owner requests, into one JSON object. agents_status gives each machine a slot in the
 * map shared through deps.reading; a call that finds a slot there waits on it instead of starting
 * a second read. The reader thread fills its slot with machine_view, which asks the daemon for
 * status, bots, agents and accounts in turn. One deadline covers all the waits, so a slow machine
 * is shown as unread while its reader goes on. Text that comes from a daemon's body passes through
 * printable, no_controls or bot_name_ok, or is replaced by a fixed state word, before it is shown.
 */
#include "control/control_status.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "common/thread.hpp"
#include "control/control_tools.hpp"
#include "link/machines.hpp"

namespace app::control {

namespace {

// Counts the entries kept in a view, not those read: an element that accounts_view turns down uses
// up no place.
constexpr std::size_t MAX_ACCOUNTS = 50;

using tools::no_controls;
using tools::printable;


// Takes 1 to 64 bytes of ASCII letters, digits and underscore. A name that already carries '@'
// fails, so the '@' put in front of it by machine_view is never doubled.
bool bot_name_ok(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

// Null for a non-object, a missing key or a value that is no string. The pointer goes into `v`
// itself, so it must not outlive `v` or a change to it.
const Json* string_at(const Json& v, const char* key) {
    if (!v.is_object()) return nullptr;
    auto it = v.find(key);
    return it != v.end() && it->is_string() ? &*it : nullptr;
}

// The fallback stands in only for a missing or non-string value; an empty string that is present
// comes back empty.
std::string text_or(const Json& v, const char* key, std::string_view fallback = "") {
    const Json* s = string_at(v, key);
    return s ? s->get<std::string>() : std::string(fallback);
}

} // namespace

// Reduces one element of /accounts to id, label and state; an element without a usable id gives
// none.
std::optional<Json> accounts_view(const Json& e) {
    const Json* id = string_at(e, "id");
    if (!id) return std::nullopt;
    const std::string shown_id = printable(id->get_ref<const std::string&>(), 64);
    if (shown_id.empty()) return std::nullopt;
    const std::string kind = text_or(e, "kind");
    std::string label;
    if (const Json* l = string_at(e, "label")) label = no_controls(l->get_ref<const std::string&>(), 80);
    else if (kind == "machine") label = "Abonnement de la machine";
    std::string login_state;
    // string_at has already found "id", so `e` is known to be an object here. The key must be
    // tested first, because operator[] on a const object may not be used with an absent key.
    if (e.contains("login") && e["login"].is_object()) login_state = text_or(e["login"], "state");
    std::string state = "not_connected";
    const auto verified = e.find("verified_ms");
    const auto has_token = e.find("has_token");
    // The first match wins, so the order matters. A login under way hides an older token:
    // has_token true with login "verifying" gives login_in_progress. Once that login is "failed",
    // the token test comes before the failure test and the state is connected again.
    if (login_state == "waiting_code" || login_state == "verifying" || login_state == "starting") state = "login_in_progress";
    else if (kind == "machine" || id->get_ref<const std::string&>() == "machine") state = "machine";
    else if (verified != e.end() && (verified->is_number_integer() && !(verified->is_number_unsigned() && verified->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))))
        state = "connected";
    else if (has_token != e.end() && has_token->is_boolean() && has_token->get<bool>()) state = "connected";
    else if (login_state == "failed") state = "login_failed";
    else if (login_state == "done") state = "connected";
    return Json{{"id", shown_id}, {"label", label}, {"state", state}};
}

// How far it gets decides what the view holds. Without a peer or a good /status it returns at once
// with "error" set. After that the machine counts as reachable: a failed /telegram is only logged,
// a failed /agents sets "error", and a failed /accounts sets "accounts_error", each leaving the
// rest of the view in place. Every call gets the whole `limit`, so four calls at 5 s may take
// about 20 s together.
Json machine_view(const link::remote::Ctx& ctx, std::string_view id, std::string_view label, std::chrono::milliseconds limit) {
    Json view = unread(id, label, "");
    // The key goes so that, from here on, "error" is in the view only when a step below has
    // failed.
    view.erase("error");
    auto peer = ctx.peer(std::string(id));
    if (!peer) {
        view["error"] = peer.error().text;
        return view;
    }
    auto status = (*peer)->call("GET", "/status", std::nullopt, limit);
    if (!status) {
        view["error"] = status.error().text;
        return view;
    }
    if (status->status != 200) {
        view["error"] = fmt::format("dudove répond {} à /status", status->status);
        return view;
    }
    std::string version;
    if (const Json* v = string_at(status->body, "version")) version = printable(v->get_ref<const std::string&>(), 64);
    view["version"] = version.empty() ? Json() : Json(version);
    view["reachable"] = true;
    // Any difference counts, a newer daemon as much as an older one. A missing version is the
    // empty string here and null in the view.
    view["update_available"] = version != link::remote::DUDOVE_VERSION;

    std::map<std::string, std::string> bots;
    if (auto tg = (*peer)->call("GET", "/telegram", std::nullopt, limit); tg && tg->status == 200) {
        if (tg->body.is_object() && tg->body.contains("bots") && tg->body["bots"].is_array())
            for (const Json& b : tg->body["bots"]) {
                const Json* agent = string_at(b, "agent");
                const Json* user = string_at(b, "username");
                if (!agent || !user || !bot_name_ok(user->get_ref<const std::string&>())) continue;
                // The key is cut the same way as the agent ids further down, otherwise the lookup
                // by shown_id would miss. When two bots name the same agent, the later one
                // replaces the earlier.
                bots[printable(agent->get_ref<const std::string&>(), 64)] = "@" + user->get<std::string>();
            }
    } else if (!tg) {
        log::debug(LOG_TARGET, "bots illisibles (/telegram)", {{"machine", id}, {"error", tg.error()}});
    } else {
        log::debug(LOG_TARGET, "bots illisibles (/telegram)", {{"machine", id}, {"status", tg->status}});
    }

    auto agents = (*peer)->call("GET", "/agents", std::nullopt, limit);
    // No return here: the accounts are still read when the agents could not be.
    if (!agents) view["error"] = agents.error().text;
    else if (agents->status != 200) view["error"] = fmt::format("dudove répond {} à /agents", agents->status);
    else if (agents->body.is_array())
        for (const Json& a : agents->body) {
            const Json* aid = string_at(a, "id");
            if (!aid) continue;
            const std::string shown_id = printable(aid->get_ref<const std::string&>(), 64);
            Json entry{{"id", shown_id},
                       {"model", printable(text_or(a, "model"), 64)},
                       {"name", no_controls(text_or(a, "name"), 80)}};
            if (auto bot = bots.find(shown_id); bot != bots.end()) entry["telegram_bot"] = bot->second;
            view["agents"].push_back(std::move(entry));
        }

    auto accounts = (*peer)->call("GET", "/accounts", std::nullopt, limit);
    if (!accounts) {
        view["accounts_error"] = accounts.error().text;
        log::debug(LOG_TARGET, "abonnements illisibles (/accounts)", {{"machine", id}, {"error", accounts.error()}});
    } else if (accounts->status != 200) {
        view["accounts_error"] = fmt::format("dudove répond {} à /accounts", accounts->status);
        log::debug(LOG_TARGET, "abonnements illisibles (/accounts)", {{"machine", id}, {"status", accounts->status}});
    } else {
        if (accounts->body.is_array())
            for (const Json& e : accounts->body) {
                // Tested before each element, so the loop stops reading as soon as the list is
                // full.
                if (view["accounts"].size() >= MAX_ACCOUNTS) break;
                if (auto entry = accounts_view(e)) view["accounts"].push_back(std::move(*entry));
            }
        log::debug(LOG_TARGET, "abonnements lus", {{"machine", id}, {"accounts", view["accounts"].size()}});
    }
    return view;
}

// Fails only when the context or the machine registry can't be had; a machine that can't be read
// becomes an entry in the answer instead.
std::expected<Json, common::Error> agents_status(const Deps& deps) {
    auto made = deps.ctx();
    if (!made) return std::unexpected(std::move(made.error()));
    // The changes below go into this call's own copy. Each reader copies it in turn, so they share
    // one `seen`, new for this call when deps brings none, and none of them has a reconcile
    // callback.
    link::remote::Ctx ctx = *made;
    ctx.seen = deps.seen ? deps.seen : std::make_shared<link::remote::Seen>();
    ctx.schedule_reconcile = nullptr;

    // "local" comes first, then the registry's order. `slots` is filled in the same order, and the
    // loop that gathers the views relies on equal indexes.
    std::vector<std::pair<std::string, std::string>> list{{"local", link::remote::machine_label("local")}};
    auto registered = link::machines::load(ctx.machines_path);
    if (!registered) return std::unexpected(std::move(registered.error()));
    for (const auto& m : *registered) list.emplace_back(m.id, no_controls(m.label, 80));

    // Fixed once, before any reader starts: the whole answer has this budget, not each machine.
    const auto deadline = std::chrono::steady_clock::now() + deps.timing.status_budget;
    std::vector<std::shared_ptr<Pending>> slots;
    for (const auto& [id, label] : list) {
        std::shared_ptr<Pending> slot;
        bool joined = false;
        {
            // The search and the insertion share one lock, so two calls at the same moment can't
            // both start a reader for one machine. The lock is released before the thread is
            // started.
            std::lock_guard lock(deps.reading->mu);
            if (auto it = deps.reading->map.find(id); it != deps.reading->map.end()) {
                slot = it->second;
                joined = true;
                log::debug(LOG_TARGET, "lecture d'état déjà en cours : son résultat sera repris", {{"machine", id}});
            } else {
                slot = std::make_shared<Pending>();
                deps.reading->map.emplace(id, slot);
            }
        }
        slots.push_back(slot);
        if (joined) continue; // another call's reader fills it
        // The reader may outlive this call, so it captures copies and shared ownership, never a
        // reference to `deps` or a local. It drops its hold on `done` as soon as the view is
        // stored.
        auto done = std::make_shared<Done>(id, label, deps.reading, slot);
        auto body = [done, ctx, limit = deps.timing.status_call](std::stop_token) mutable {
            done->store(machine_view(ctx, done->id(), done->label(), limit));
            done.reset();
        };
        // Starts out as an error, so that a missing thread group and a failed start end in the
        // same warning below. Neither stops the other machines from being read.
        std::expected<void, common::Error> started = std::unexpected(common::Error::io("aucun groupe de fils"));
        if (deps.status_threads) {
            auto ran = deps.status_threads->start(common::spawn_owned, "agents-control-status", std::move(body), "l'app se ferme");
            started = ran ? std::expected<void, common::Error>{} : std::unexpected(common::Error::io(std::move(ran.error())));
        }
        if (!started) log::warn(LOG_TARGET, "fil de lecture d'une machine non lancé", {{"error", started.error()}});
    }

    Json machines = Json::array();
    std::size_t late = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
        auto view = slots[i]->wait_until(deadline);
        if (!view) {
            ++late;
            view = unread(list[i].first, list[i].second, "pas de réponse à temps");
        }
        machines.push_back(std::move(*view));
    }
    if (late > 0) log::debug(LOG_TARGET, "état des machines : attente dépassée", {{"late", late}, {"total", list.size()}});

    Json requests = Json::array();
    // The views are ordered_json, a different type from Json; writing them out and parsing them
    // again makes the conversion.
    for (const auto& r : deps.requests->views(std::chrono::steady_clock::now())) requests.push_back(Json::parse(r.dump()));
    return Json{{"machines", std::move(machines)}, {"requests", std::move(requests)}};
}

} // namespace app::control

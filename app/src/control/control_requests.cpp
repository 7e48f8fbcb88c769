/*
 * Turns an agent's tool call into a request that waits for the owner's yes or no, and keeps the
 * book of such requests. An ask function checks its arguments, resolves the machine, has a plan
 * prepared where one is needed, then hands a summary and a typed action to a common step that
 * stores them. The book holds the visible requests, their actions and their deadlines, tied by
 * request id and guarded by one mutex. There is no timer here: taking the lock is what expires
 * overdue requests, so every reader goes through it first. The action keeps a snapshot of the
 * machine as it was when asked, which can be compared with the registry before anything runs.
 */
#include "control/control_requests.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/log.hpp"
#include "common/clock.hpp"
#include "common/text.hpp"
#include "control/control.hpp"
#include "control/control_deps.hpp"
#include "control/control_tools.hpp"
#include "link/remote.hpp"

namespace app::control::control_requests {

namespace {

using control::LOG_TARGET;
constexpr std::string_view WAITING_MESSAGE = "En attente du clic du propriétaire dans l'onglet Agents";
constexpr std::string_view UNKNOWN_STATUS =
    "demande inconnue : l'app a été relancée ou l'id est faux (redemande si besoin)";

namespace tools = control::tools;

// Deadlines use the steady clock, so a change of the wall clock neither expires a request early
// nor prolongs it.
Instant steady() { return std::chrono::steady_clock::now(); }

// A state added to the enum counts as settled unless it is named here, and a settled request may
// be trimmed from the list.
bool settled(ReqState s) { return s != ReqState::waiting && s != ReqState::running; }


// The machine and host a request shows for its action.
std::pair<std::string, std::optional<std::string>> place_of(const Action& action) {
    // The first value is what removing a machine is matched against, so it must be the registry id
    // and not the label.
    return std::visit(
        [](const auto& a) -> std::pair<std::string, std::optional<std::string>> {
            using T = std::decay_t<decltype(a)>;
            // The last branch takes for granted that an action has a target with an id and a host;
            // a new action type without one fails to compile until it gets its own branch.
            if constexpr (std::is_same_v<T, UpdateLocal>) return {"local", std::nullopt};
            else if constexpr (std::is_same_v<T, DeleteAgent>) {
                // An agent deletion without a target is one on this computer, hence "local" and no
                // host.
                if (a.target) return {a.target->id, a.target->host};
                return {"local", std::nullopt};
            } else return {a.target.id, a.target.host};
        },
        action);
}

// The fallback stands in only for an absent value. An error from reading the argument is passed
// on, so a malformed option is not quietly replaced by its default.
std::expected<bool, common::Error> option(const Json& args, std::string_view key, bool fallback) {
    auto v = tools::opt_bool(args, key);
    if (!v) return std::unexpected(v.error());
    return v->value_or(fallback);
}

} // namespace

// Goes through text because the two JSON types order their keys differently: one by insertion, the
// other by its own rule.
Json to_sorted(const nlohmann::ordered_json& o) { return Json::parse(o.dump()); }

std::string_view state_name(ReqState state) {
    switch (state) {
    case ReqState::waiting: return "waiting";
    case ReqState::running: return "running";
    case ReqState::done: return "done";
    case ReqState::refused: return "refused";
    case ReqState::expired: return "expired";
    case ReqState::failed: return "failed";
    }
    // Reached only by a value outside the enum. The switch has no default, which lets the compiler
    // warn when a new state is left out.
    return "failed";
}

// Copies the registry entry, so later edits to the registry do not alter a request already made.
Target Target::of(const link::machines::Machine& machine) { return {machine.id, machine.ssh_host, machine.identity_file, machine.label}; }

// Compares the snapshot with the registry as it is now. Id, host and key file must all match; the
// label is left out, so renaming a machine does not invalidate a request.
std::expected<void, common::Error> Target::check(const fs::path& registry) const {
    auto found = link::machines::get(registry, id);
    if (!found) return std::unexpected(common::Error::not_found(fmt::format("la machine {} n'existe plus : rien n'a été lancé", id)));
    const Target now = of(*found);
    // Both keys must be present or both absent before they are compared, which is what makes the
    // dereference valid. Comparing as paths ignores doubled separators: "/k//id" equals "/k/id".
    const bool same_key = now.identity_file.has_value() == identity_file.has_value() &&
                          (!identity_file || fs::path(*now.identity_file) == fs::path(*identity_file));
    if (now.id == id && now.host == host && same_key) return {};
    log::warn(LOG_TARGET, "demande refusée à l'exécution : la machine a changé d'hôte ou de clé depuis la demande",
              {{"machine", id}});
    return std::unexpected(common::Error::conflict(fmt::format("la machine {} a changé (hôte ou clé) depuis la demande : rien n'a été lancé", id)));
}

// Keys come out in the order written here. Optional values are left out when absent, not sent as
// null.
nlohmann::ordered_json OwnerRequest::to_json() const {
    nlohmann::ordered_json o;
    o["id"] = id;
    o["tool"] = tool;
    o["machine"] = machine;
    if (host) o["host"] = *host;
    if (agent) o["agent"] = *agent;
    o["session"] = session;
    o["summary"] = summary;
    o["created_ms"] = created_ms;
    o["expires_ms"] = expires_ms;
    if (commands) o["commands"] = *commands;
    if (plan_id) o["plan_id"] = *plan_id;
    if (full) o["full"] = *full;
    if (step_labels) o["step_labels"] = *step_labels;
    if (!steps.empty()) o["steps"] = nlohmann::ordered_json::parse(Json(steps).dump());
    if (result) o["result"] = nlohmann::ordered_json::parse(result->dump());
    o["state"] = state_name(state);
    // A reason is shown only for an expired request that has one; a failed request carries an
    // error key in any case, empty when no text was recorded.
    if (state == ReqState::expired && reason) o["reason"] = *reason;
    if (state == ReqState::failed) o["error"] = error.value_or("");
    return o;
}

// The pointer leads into the list itself, so use it only while the lock is held and before
// anything is added or erased.
OwnerRequest* Requests::Book::find(std::string_view id) {
    auto it = std::find_if(list.begin(), list.end(), [&](const OwnerRequest& r) { return r.id == id; });
    return it == list.end() ? nullptr : &*it;
}

// The way into the book: it locks, expires what is overdue, then hands the lock over with the
// book. The mutex stays held as long as the returned object lives, so keep that scope short.
Requests::Locked Requests::locked(Instant now) {
    std::unique_lock lock(mu_);
    for (OwnerRequest& r : book_.list) {
        if (r.state != ReqState::waiting) continue;
        auto deadline = book_.deadlines.find(r.id);
        // The deadline itself is already too late: with a deadline of 100, a request still waits
        // at 99 and expires at 100. A waiting request with no deadline entry expires at once.
        if (deadline != book_.deadlines.end() && now < deadline->second) continue;
        log::info(LOG_TARGET, "demande au propriétaire expirée", {{"id", r.id}, {"tool", r.tool}});
        r.state = ReqState::expired;
        // No reason means plain lateness, as opposed to a request expired because its machine was
        // removed.
        r.reason.reset();
        // Dropping the action with the state leaves nothing to launch for an expired request,
        // while its entry stays visible in the list.
        book_.actions.erase(r.id);
        if (deadline != book_.deadlines.end()) book_.deadlines.erase(deadline);
    }
    return Locked(std::move(lock), book_);
}

std::vector<nlohmann::ordered_json> Requests::views(Instant now) {
    auto book = locked(now);
    std::vector<nlohmann::ordered_json> out;
    out.reserve(book->list.size());
    // New requests are appended, so walking backwards gives the newest first.
    for (auto it = book->list.rbegin(); it != book->list.rend(); ++it) out.push_back(it->to_json());
    return out;
}

// Expires the requests still waiting on a machine and returns copies of them, usable after the
// lock is released. Running and settled requests are left as they are.
std::vector<OwnerRequest> Requests::expire_machine(std::string_view machine, Instant now) {
    auto book = locked(now);
    std::vector<OwnerRequest> out;
    for (OwnerRequest& r : book->list) {
        auto action = book->actions.find(r.id);
        if (action == book->actions.end() || r.state != ReqState::waiting) continue;
        if (place_of(action->second).first != machine) continue;
        r.state = ReqState::expired;
        // Set before the copy is taken, so the returned requests carry the new state and the
        // reason too.
        r.reason = "machine retirée";
        book->actions.erase(action);
        book->deadlines.erase(r.id);
        log::info(LOG_TARGET, "demande expirée : machine retirée", {{"id", r.id}, {"tool", r.tool}, {"machine", machine}});
        out.push_back(r);
    }
    return out;
}

// The wait releases the mutex while it sleeps, so the book may change meanwhile: the request is
// looked up afresh at each wake, and pointers found before the call must be looked up again. A
// request that has gone from the list also ends the wait.
void Requests::wait_run_end(Locked& book, std::string_view id) {
    ran_.wait(book.lock_, [&] {
        const OwnerRequest* r = book->find(id);
        return !r || r->state != ReqState::running;
    });
}

// Waiters re-read the state when woken, so change it under the lock before calling this; a
// notification sent earlier finds them still seeing "running" and they sleep on.
void Requests::run_ended() { ran_.notify_all(); }

// The fallback also covers a session name of which nothing printable is left.
std::string label_of(const std::optional<std::string>& session, std::string_view fallback) {
    std::string out = session ? tools::printable(*session, 64) : std::string();
    return out.empty() ? std::string(fallback) : out;
}

// A machine as its owner reads it in a request: by its label, its id when it has none.
static std::string named(const Target& target) {
    std::string out = tools::no_controls(target.label, 64);
    return out.empty() ? target.id : out;
}

std::expected<Target, common::Error> vps(const control::Deps& deps, std::string_view machine) {
    // Refused before the registry is read, so the callers that need a remote machine do not have
    // to test for "local" themselves.
    if (machine.empty() || machine == "local") return std::unexpected(common::Error::invalid(fmt::format("{} n'est pas un VPS", link::remote::machine_label("local"))));
    auto ctx = deps.ctx();
    if (!ctx) return std::unexpected(std::move(ctx.error()));
    auto found = link::machines::get(ctx->machines_path, machine);
    if (!found) return std::unexpected(common::Error::not_found(fmt::format("machine {} introuvable", tools::printable(machine, 64))));
    return Target::of(*found);
}

// Prepares a plan without running it. The returned flag tells which kind of plan was really made,
// which may differ from what was asked.
std::expected<Planned, common::Error> plan_for(const control::Deps& deps, const std::string& machine,
                                             std::optional<bool> full, bool claude, bool sandbox, bool voice,
                                             bool browser) {
    auto ctx = deps.ctx();
    if (!ctx) return std::unexpected(std::move(ctx.error()));
    if (!deps.installer || !deps.runner) return std::unexpected(common::Error::conflict("installation de dudove indisponible dans cette app"));
    auto prepared = deps.installer->prepare(*deps.runner, *ctx, machine, full, claude, sandbox, voice, browser, deps.resource_dir);
    if (!prepared) return std::unexpected(prepared.error());
    // Starts from the request, true when unspecified, and yields to the view if that holds a
    // boolean: nothing asked and a view saying false gives false.
    bool kept = full.value_or(true);
    if (auto it = prepared->view.find("full"); prepared->view.is_object() && it != prepared->view.end() && it->is_boolean())
        kept = it->get<bool>();
    // Without a plan, the problems listed in the view become the error text, joined as "a ; b";
    // entries that are not strings are skipped.
    if (!prepared->plan) {
        std::vector<std::string> problems;
        if (auto it = prepared->view.find("problems"); prepared->view.is_object() && it != prepared->view.end() && it->is_array())
            for (const Json& p : *it)
                if (p.is_string()) problems.push_back(p.get<std::string>());
        return std::unexpected(common::Error::conflict(fmt::format("plan impossible sur {} : {}", machine, common::text::join(problems, " ; "))));
    }
    return Planned{std::move(*prepared->plan), kept};
}

// Builds the text the owner reads before deciding. Two steps A and B, the second optional, give "#
// A", its command, "# B (facultatif)", its command, each on its own line with no final newline.
std::string plan_text(const std::vector<Plan::Step>& steps) {
    std::string out;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (i) out += '\n';
        out += fmt::format("# {}{}\n{}", steps[i].label, steps[i].optional ? " (facultatif)" : "", steps[i].display);
    }
    return out;
}

std::expected<Json, common::Error> ask(const control::Deps& deps, const control::ControlRequest& request,
                                     std::optional<std::string> agent, std::string summary,
                                     std::optional<std::string> commands, std::optional<std::string> plan_id,
                                     std::optional<bool> full, Action action) {
    OwnerRequest r;
    r.session = label_of(request.session, "session inconnue");
    // Read from the action rather than passed in, so the machine shown is the one acted on. This
    // must come before the action is moved into the book.
    auto [machine, host] = place_of(action);
    r.machine = machine;
    r.host = host;
    if (auto* plan = std::get_if<RunPlan>(&action)) {
        std::vector<std::string> labels;
        for (const auto& s : plan->plan.steps) labels.push_back(s.label);
        r.step_labels = std::move(labels);
    }
    // Drawn before the lock is taken; a failure here returns with nothing stored.
    auto id = control::random_hex(8);
    if (!id) return std::unexpected(id.error());
    r.id = *id;
    r.tool = request.tool;
    r.agent = std::move(agent);
    r.summary = std::move(summary);
    // The wall clock serves the times shown to people, the steady one the deadline that is
    // enforced. The shown expiry is 900,000 ms, or 15 minutes, after creation.
    r.created_ms = common::SystemClock::instance().now_ms();
    r.expires_ms = r.created_ms + 900'000;
    r.commands = std::move(commands);
    r.plan_id = std::move(plan_id);
    r.full = full;

    const Instant now = steady();
    {
        // Taking the lock expires overdue requests first, so they do not count towards the limit
        // below. Count, check and insertion share this one lock, so two simultaneous calls cannot
        // both take the last place.
        auto book = deps.requests->locked(now);
        const auto waiting = static_cast<std::size_t>(std::count_if(
            book->list.begin(), book->list.end(), [](const OwnerRequest& q) { return q.state == ReqState::waiting; }));
        if (waiting >= MAX_WAITING) {
            log::warn(LOG_TARGET, "demande au propriétaire refusée : trop de demandes en attente", {{"waiting", waiting}});
            return std::unexpected(common::Error::too_many(
                fmt::format("trop de demandes en attente ({}) : attends que le propriétaire en traite", waiting)));
        }
        // Action, deadline and list entry go in together: a waiting entry without its deadline
        // would be expired by the next lock.
        book->actions.insert_or_assign(r.id, std::move(action));
        book->deadlines.insert_or_assign(r.id, now + DECIDE_WINDOW);
        book->list.push_back(r);
        // Drops the oldest settled requests. Those waiting or running are kept even when the list
        // then stays above its limit.
        while (book->list.size() > MAX_KEPT) {
            auto old = std::find_if(book->list.begin(), book->list.end(), [](const OwnerRequest& q) { return settled(q.state); });
            if (old == book->list.end()) break;
            book->list.erase(old);
        }
    }
    // Announced by whoever decides what it becomes next: run at once, it is never waiting for a click.
    log::info(LOG_TARGET, "demande au propriétaire créée",
              {{"id", r.id}, {"tool", r.tool}, {"machine", r.machine}, {"session", r.session}});
    // Built from the local copy, after the lock is released. Commands are null, not left out, when
    // the action has none to show.
    return Json{{"commands", r.commands ? Json(*r.commands) : Json()},
                {"expires_ms", r.expires_ms},
                {"message", WAITING_MESSAGE},
                {"request_id", r.id},
                {"state", "waiting"},
                {"summary", r.summary}};
}

std::expected<Json, common::Error> ask_update(const control::Deps& deps, const control::ControlRequest& request) {
    auto machine = tools::req_str(request.args, "machine");
    if (!machine) return std::unexpected(machine.error());
    // The local update has no plan, so it carries neither commands nor plan id, and the install
    // options are not read.
    if (*machine == "local")
        return ask(deps, request, std::nullopt,
                   fmt::format("Mettre l'dudove de {} à la version de l'app ({}) : binaire de l'app, service relancé",
                               link::remote::machine_label("local"), link::remote::DUDOVE_VERSION),
                   std::nullopt, std::nullopt, std::nullopt, UpdateLocal{});
    auto target = vps(deps, *machine);
    if (!target) return std::unexpected(target.error());
    auto voice = option(request.args, "install_voice", true);
    if (!voice) return std::unexpected(voice.error());
    auto browser = option(request.args, "install_browser", false);
    if (!browser) return std::unexpected(browser.error());
    // An update asks for a plan that is not full, with the claude and sandbox options off; only
    // voice and browser are the caller's choice.
    auto planned = plan_for(deps, *machine, false, false, false, *voice, *browser);
    if (!planned) return std::unexpected(planned.error());
    // Text, step count and id are all read before the final call moves the plan away. Argument
    // evaluation order is unspecified, so reading them inside that call could find an emptied
    // plan.
    std::string text = plan_text(planned->plan.steps);
    std::string summary = fmt::format("Mettre à jour dudove sur {} ({}, version {}, {} étapes)", named(*target), target->host,
                                      link::remote::DUDOVE_VERSION, planned->plan.steps.size());
    std::string plan_id = planned->plan.id;
    return ask(deps, request, std::nullopt, std::move(summary), std::move(text), std::move(plan_id), planned->full,
               RunPlan{*target, std::move(planned->plan)});
}

std::expected<Json, common::Error> ask_vps_install(const control::Deps& deps, const control::ControlRequest& request) {
    auto machine = tools::req_str(request.args, "machine");
    if (!machine) return std::unexpected(machine.error());
    auto target = vps(deps, *machine);
    if (!target) return std::unexpected(target.error());
    bool opts[4];
    // The order here must match the last four parameters of the plan call below, since results are
    // passed by position. All are booleans, so a swap would still compile.
    const std::pair<std::string_view, bool> keys[] = {
        {"install_claude", true}, {"install_sandbox", false}, {"install_voice", true}, {"install_browser", false}};
    for (int i = 0; i < 4; ++i) {
        auto v = option(request.args, keys[i].first, keys[i].second);
        if (!v) return std::unexpected(v.error());
        opts[i] = *v;
    }
    // No preference for a full plan is given, unlike for an update; the flag that comes back is
    // the one stored.
    auto planned = plan_for(deps, *machine, std::nullopt, opts[0], opts[1], opts[2], opts[3]);
    if (!planned) return std::unexpected(planned.error());
    std::string text = plan_text(planned->plan.steps);
    std::string summary = fmt::format("Lancer le plan d'installation sur {} ({}, {} étapes, droits administrateur)",
                                      named(*target), target->host, planned->plan.steps.size());
    std::string plan_id = planned->plan.id;
    return ask(deps, request, std::nullopt, std::move(summary), std::move(text), std::move(plan_id), planned->full,
               RunPlan{*target, std::move(planned->plan)});
}

std::expected<Json, common::Error> ask_agent_delete(const control::Deps& deps, const control::ControlRequest& request) {
    auto machine = tools::opt_str(request.args, "machine");
    if (!machine) return std::unexpected(machine.error());
    auto id = tools::req_str(request.args, "id");
    if (!id) return std::unexpected(id.error());
    // Checked before the id enters the summary or the action, so a rejected id creates no request.
    if (auto ok = tools::seg(*id); !ok) return std::unexpected(ok.error());
    std::optional<Target> target;
    std::string place = link::remote::machine_label("local");
    // No machine and "local" mean the same: the target stays empty, which marks a deletion on this
    // computer.
    if (*machine && **machine != "local") {
        auto found = vps(deps, **machine);
        if (!found) return std::unexpected(found.error());
        // Must precede the move on the next line, which empties the found target.
        place = fmt::format("{} ({})", named(*found), found->host);
        target = std::move(*found);
    }
    std::string summary =
        fmt::format("Supprimer l'agent {} sur {} (dossier mis à la corbeille d'dudove, bot arrêté)", *id, place);
    return ask(deps, request, *id, std::move(summary), std::nullopt, std::nullopt, std::nullopt,
               DeleteAgent{*id, std::move(target)});
}

// The machine must still be in the registry when asked, and "local" is refused by the lookup.
// There are no commands to show, so the summary is all the owner has to decide on.
std::expected<Json, common::Error> ask_machine_remove(const control::Deps& deps, const control::ControlRequest& request) {
    auto machine = tools::req_str(request.args, "machine");
    if (!machine) return std::unexpected(machine.error());
    auto target = vps(deps, *machine);
    if (!target) return std::unexpected(target.error());
    std::string summary = fmt::format(
        "Retirer la machine {} ({}) de la liste (tunnel fermé ; rien n'est désinstallé sur le VPS)", named(*target), target->host);
    return ask(deps, request, std::nullopt, std::move(summary), std::nullopt, std::nullopt, std::nullopt,
               RemoveMachine{*target});
}

std::expected<Json, common::Error> request_status(const control::Deps& deps, const Json& args) {
    auto id = tools::req_str(args, "id");
    if (!id) return std::unexpected(id.error());
    std::optional<OwnerRequest> copy;
    {
        // Locking first means an overdue request is already reported as expired. The entry is
        // copied so that the JSON is built without holding up other callers.
        auto book = deps.requests->locked(steady());
        if (auto* r = book->find(*id)) copy = *r;
    }
    // An id that never existed and one trimmed from the list get the same answer.
    if (!copy) return std::unexpected(common::Error::not_found(std::string(UNKNOWN_STATUS)));
    return to_sorted(copy->to_json());
}

} // namespace app::control::control_requests

// The owner's decision on a request, and the carrying out of its action.
#include <fmt/format.h>

#include "base/log.hpp"
#include "control/control.hpp"
#include "control/control_requests.hpp"
#include "control/control_tools.hpp"
#include "link/remote.hpp"

namespace app::control::control_requests {

namespace {

using control::LOG_TARGET;
constexpr std::string_view NO_ACTION = "action de la demande introuvable : rien n'a été lancé";

namespace tools = control::tools;


std::int64_t ms_since(Instant t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

void emit(const control::Deps& deps, const OwnerRequest& r) {
    if (deps.emit) deps.emit("agents_claude_request", r.to_json());
}

Json failed_part(const RunOutcome::Failed& f, std::string_view note) {
    return Json{{"error", f.error}, {"note", note}, {"step", f.step}};
}

// One progress payload of a plan run, kept with its request.
void keep_step(const control::Deps& deps, std::string_view id, const Json& payload) {
    const auto index = payload.find("index");
    if (index == payload.end() || !index->is_number_unsigned()) return;
    const auto i = index->get<std::size_t>();
    auto book = deps.requests->locked(std::chrono::steady_clock::now());
    OwnerRequest* r = book->find(id);
    if (!r || i >= r->steps.size()) return;
    r->steps[i] = Json{{"error", payload.value("error", Json())}, {"label", payload.value("label", "")},
                       {"status", payload.value("status", "")}};
}

std::expected<Json, common::Error> run_plan(const control::Deps& deps, std::string_view id, const RunPlan& action) {
    auto ctx = deps.ctx();
    if (!ctx) return std::unexpected(std::move(ctx.error()));
    if (auto ok = action.target.check(ctx->machines_path); !ok) return std::unexpected(ok.error());
    if (!deps.installer || !deps.runner) return std::unexpected(common::Error::conflict("installation de dudove indisponible dans cette app"));
    auto progress = [&deps, id](const Json& payload) {
        keep_step(deps, id, payload);
        if (deps.emit) deps.emit("agents_install", nlohmann::ordered_json::parse(payload.dump()));
    };
    auto outcome = deps.installer->run(*deps.runner, *ctx, action.target.id, action.plan, progress, deps.install_wait);
    if (!outcome) return std::unexpected(outcome.error());
    Json value = outcome->status.is_object() ? outcome->status : Json::object();
    if (outcome->voice)
        value["voice_failed"] = failed_part(*outcome->voice,
            "Terminé, sauf les messages vocaux. Tu ne peux pas les réinstaller toi-même : demande au propriétaire de "
            "cliquer « Réparer » sur ce serveur (onglet Agents) ; ou relance avec install_voice: false pour continuer "
            "sans les vocaux.");
    if (outcome->faster_whisper)
        value["faster_whisper_failed"] =
            failed_part(*outcome->faster_whisper, "Terminé. Les vocaux restent transcrits par whisper-cli, plus lent.");
    if (outcome->browser)
        value["browser_failed"] = failed_part(*outcome->browser,
            "Terminé, sauf le navigateur des agents. Le service tourne sans lui ; demande au propriétaire de regarder "
            "l'erreur, ou relance avec install_browser: true après correction.");
    return value;
}

std::expected<Json, common::Error> remove_machine(const control::Deps& deps, const RemoveMachine& action) {
    auto ctx = deps.ctx();
    if (!ctx) return std::unexpected(std::move(ctx.error()));
    if (auto ok = action.target.check(ctx->machines_path); !ok) return std::unexpected(ok.error());
    if (!deps.installer) return std::unexpected(common::Error::conflict("retrait de machine indisponible dans cette app"));
    auto announce = [&deps](const Json& request) {
        if (deps.emit) deps.emit("agents_claude_request", nlohmann::ordered_json::parse(request.dump()));
    };
    if (auto removed = deps.installer->remove_machine(*ctx, *deps.requests, announce, action.target.id); !removed)
        return std::unexpected(removed.error());
    return Json{{"removed", true}};
}

std::expected<Json, common::Error> delete_agent(const control::Deps& deps, const DeleteAgent& action) {
    auto ctx = deps.ctx();
    if (!ctx) return std::unexpected(std::move(ctx.error()));
    if (action.target)
        if (auto ok = action.target->check(ctx->machines_path); !ok) return std::unexpected(ok.error());
    if (auto ok = tools::seg(action.agent); !ok) return std::unexpected(ok.error());
    const std::optional<std::string> machine = action.target ? std::optional(action.target->id) : std::nullopt;
    return tools::call_ok(*ctx, machine, "DELETE", fmt::format("/agents/{}", action.agent), std::nullopt);
}

std::expected<Json, common::Error> carry_out(const control::Deps& deps, std::string_view id, const Action& action) {
    return std::visit(
        [&](const auto& a) -> std::expected<Json, common::Error> {
            using T = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<T, UpdateLocal>) {
                if (!deps.update_local)
                    return std::unexpected(common::Error::conflict(
                        fmt::format("mise à jour de {} indisponible dans cette app", link::remote::machine_label("local"))));
                return deps.update_local();
            } else if constexpr (std::is_same_v<T, RunPlan>) return run_plan(deps, id, a);
            else if constexpr (std::is_same_v<T, RemoveMachine>) return remove_machine(deps, a);
            else return delete_agent(deps, a);
        },
        action);
}

// The decision; an action carried out and failed also leaves its error in `failed`.
std::expected<Json, common::Error> decide_as(const control::Deps& deps, std::string_view id, bool accept,
                                             std::optional<common::Error>& failed) {
    if (accept)
        if (auto open = control::gate(deps); !open) return std::unexpected(open.error());

    enum class Outcome { run, failed, refused, joined } outcome{};
    std::optional<std::string> error;
    OwnerRequest copy;
    std::optional<Action> action;
    {
        auto book = deps.requests->locked(std::chrono::steady_clock::now());
        OwnerRequest* r = book->find(id);
        if (!r) {
            error = "demande inconnue (l'app a peut-être été relancée)";
        } else if (r->state == ReqState::expired) {
            error = r->reason ? fmt::format("demande expirée ({}) : rien n'a été lancé", *r->reason)
                              : std::string("demande expirée : rien n'a été lancé (Claude peut redemander)");
        } else if (r->state == ReqState::running && accept) {
            // Accepted already and running: this acceptance gets the run's outcome, as the first does.
            log::info(LOG_TARGET, "décision jointe à l'exécution en cours : son issue sera rendue", {{"id", r->id}, {"tool", r->tool}});
            deps.requests->wait_run_end(book, id);
            if (const OwnerRequest* ended = book->find(id)) {
                copy = *ended;
                outcome = Outcome::joined;
            } else {
                error = "demande disparue pendant l'exécution";
            }
        } else if (r->state != ReqState::waiting) {
            error = fmt::format("demande déjà décidée ({}) : rien n'est relancé", state_name(r->state));
        } else {
            book->deadlines.erase(r->id);
            auto held = book->actions.find(r->id);
            if (!accept) {
                r->state = ReqState::refused;
                if (held != book->actions.end()) book->actions.erase(held);
                outcome = Outcome::refused;
            } else if (held != book->actions.end()) {
                action = std::move(held->second);
                book->actions.erase(held);
                r->state = ReqState::running;
                if (std::holds_alternative<RunPlan>(*action) && r->step_labels) r->steps.assign(r->step_labels->size(), Json());
                outcome = Outcome::run;
            } else {
                log::error(LOG_TARGET, "demande acceptée sans action dans le carnet : passée en échec", {{"id", r->id}});
                r->state = ReqState::failed;
                r->error = std::string(NO_ACTION);
                outcome = Outcome::failed;
            }
            copy = *r;
        }
    }
    if (error) {
        log::info(LOG_TARGET, fmt::format("décision ignorée : {}", *error), {{"id", tools::printable(id, 64)}, {"accept", accept}});
        return std::unexpected(common::Error::conflict(*error));
    }
    if (outcome == Outcome::joined) {
        if (copy.state == ReqState::failed) failed = common::Error::io(copy.error.value_or(""));
        return to_sorted(copy.to_json());
    }
    if (outcome == Outcome::refused) {
        log::info(LOG_TARGET, "demande refusée par le propriétaire", {{"id", copy.id}, {"tool", copy.tool}});
        emit(deps, copy);
        return to_sorted(copy.to_json());
    }
    if (outcome == Outcome::failed) {
        emit(deps, copy);
        return std::unexpected(common::Error::io(std::string(NO_ACTION)));
    }

    log::info(LOG_TARGET, "demande acceptée par le propriétaire : exécution",
              {{"id", copy.id}, {"tool", copy.tool}, {"machine", copy.machine}});
    emit(deps, copy);
    const Instant t0 = std::chrono::steady_clock::now();
    std::expected<Json, common::Error> done = [&]() -> std::expected<Json, common::Error> {
        try {
            return carry_out(deps, copy.id, *action);
        } catch (const std::exception& e) {
            return std::unexpected(common::Error::io(fmt::format("erreur interne de l'app ({})", e.what())));
        }
    }();
    const bool recorded = [&] {
        auto book = deps.requests->locked(std::chrono::steady_clock::now());
        OwnerRequest* r = book->find(copy.id);
        if (!r) return false;
        if (done) {
            r->state = ReqState::done;
            r->result = *done;
        } else {
            r->state = ReqState::failed;
            r->error = done.error().text;
            failed = done.error();
        }
        copy = *r;
        return true;
    }();
    deps.requests->run_ended();
    if (!recorded) return std::unexpected(common::Error::gone("demande disparue pendant l'exécution"));
    log::info(LOG_TARGET, "demande exécutée",
              {{"id", copy.id}, {"tool", copy.tool}, {"ok", done.has_value()}, {"duration_ms", ms_since(t0)}});
    emit(deps, copy);
    return to_sorted(copy.to_json());
}

} // namespace

std::expected<Json, common::Error> decide(const control::Deps& deps, std::string_view id, bool accept) {
    std::optional<common::Error> failed;
    return decide_as(deps, id, accept, failed);
}

std::expected<Json, common::Error> run_now(const control::Deps& deps, const control::ControlRequest& request,
                                         std::expected<Json, common::Error> asked) {
    if (!asked) return asked;
    const auto id = asked->is_object() ? asked->find("request_id") : asked->end();
    if (!asked->is_object() || id == asked->end() || !id->is_string())
        return std::unexpected(common::Error::upstream("demande créée sans identifiant"));
    const std::string rid = id->get<std::string>();
    log::info(LOG_TARGET, "[session-owner] action sensible exécutée directement au nom du propriétaire",
              {{"id", rid}, {"tool", request.tool}, {"session", label_of(request.session, "inconnue")}});
    std::optional<common::Error> failed;
    auto decided = decide_as(deps, rid, true, failed);
    if (!decided) {
        // Not run (the gate closed meanwhile): it waits for the owner's click, and is announced so.
        std::optional<OwnerRequest> still;
        {
            auto book = deps.requests->locked(std::chrono::steady_clock::now());
            if (const OwnerRequest* r = book->find(rid); r && r->state == ReqState::waiting) still = *r;
        }
        if (still) emit(deps, *still);
        return decided;
    }
    if (failed) {
        log::info(LOG_TARGET, "[session-owner] action sensible en échec", {{"id", rid}, {"tool", request.tool}});
        return std::unexpected(common::Error{failed->kind, fmt::format("{} : {}", request.tool, failed->text)});
    }
    return decided;
}

} // namespace app::control::control_requests

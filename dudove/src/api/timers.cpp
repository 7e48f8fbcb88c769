/*
 * Runs the daemon's recurring work, one named thread per job, each waiting and repeating inside
 * `timer_loop`. The work of a pass goes through `guarded_pass`, so an exception costs that pass
 * and not the thread. The passes share no state of their own: they reach the runners, approvals,
 * browser and gateway through the daemon, and read its clock when they run. `expire_once` takes
 * the time as an argument and needs no thread.
 */
#include "api/timers.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <string>

#include "browser/sites.hpp"
#include "common/log.hpp"
#include "common/thread.hpp"
#include "runner/resolve.hpp"
#include "claude/quota.hpp"
#include "common/clock.hpp"
#include "gateway/gateway.hpp"
#include "runner/ctx.hpp"
#include "runner/runner.hpp"
#include "team/tick.hpp"

namespace dudove::api {

namespace log = common::log;
using std::chrono::milliseconds;

// An exception that left a thread's function would end the whole process through `std::terminate`,
// hence the catch-all after the typed one.
void guarded_pass(std::string_view panic_text, const std::function<void()>& pass) {
    try {
        pass();
    } catch (const std::exception& e) {
        log::error(panic_text, {{"error", e.what()}});
    } catch (...) {
        log::error(panic_text);
    }
}

namespace {

using Pass = std::function<void(Daemon&)>;

// The thread keeps a reference to `daemon` but owns `pass`, since this function returns while the
// thread runs on. A thread that cannot start is no error for the caller: it is logged, unless
// `failure_log` is empty, and the remaining timers still start.
void start_timer(std::vector<std::jthread>& threads, std::string name, Daemon& daemon, milliseconds first,
                 milliseconds period, Pass pass, std::string_view failure_log) {
    auto thread = common::spawn_owned(name, [&daemon, first, period, pass = std::move(pass)](std::stop_token stop) {
        timer_loop(stop, first, period, [&] { pass(daemon); });
    });
    if (!thread) {
        if (!failure_log.empty()) log::error(failure_log, {{"error", thread.error()}});
        return;
    }
    // Destroying a `jthread` requests its stop and joins it, so the vector's end is what stops the
    // timers.
    threads.push_back(std::move(*thread));
}

void quota_pass(Daemon& d) {
    log::debug("garde-fou quota : lecture périodique");
    guarded_pass("garde-fou quota : panique rattrapée", [&] { d.quota_tick(d.clock().now_ms()); });
}

void first_deadline(Daemon& d) {
    if (d.ctx()->quota->first_evaluation_done()) return;
    // The loop walks a copy, so the daemon's own collection is not being iterated while
    // `quota_changed` runs.
    auto runners = d.runners()->copy();
    log::warn("garde-fou quota : première évaluation absente à l'échéance — pauses quota relues",
              {{"agents", runners.size()}});
    for (const auto& [id, r] : runners) {
        log::info("garde-fou quota : échéance de la première évaluation — pause quota relue", {{"agent", id}});
        r->quota_changed();
    }
}

// Each job has its own guard, so a failure while expiring approvals does not keep the browser's
// two jobs from running. Without a browser the pass ends after the approvals.
void sweep_pass(Daemon& d) {
    guarded_pass("balayage des validations : panique rattrapée", [&] { expire_once(d, d.clock().now_ms()); });
    auto& browser = d.ctx()->browser;
    if (!browser) return;
    guarded_pass("navigateur : reprise de coupure — panique rattrapée",
                 [&] { browser->retry_cut_if_pending_at(d.clock().now_ms()); });
    guarded_pass("navigateur : balayage des captures — panique rattrapée",
                 [&] { browser->sweep_shots(d.clock().now_ms()); });
}

void team_pass(Daemon& d) {
    guarded_pass("[team] échéance des cartes : panique rattrapée", [&] {
        auto& gateway = *d.gateway();
        // Cards that `tick` closes are reported through the callback to the gateway. The time is
        // clamped, so a clock set before the epoch gives 0 and not a negative number.
        team::tick(
            d.ctx()->home,
            [&gateway](std::string_view lead, const chief::actions::TgCard& card, std::string_view note) {
                gateway.team_action_card_closed(lead, card, note);
            },
            std::max<std::int64_t>(0, d.clock().now_ms()));
    });
}

} // namespace

Timers::Timers(Daemon& daemon, const Timing& timing) {
    start_timer(threads_, "quota", daemon, timing.quota_first, timing.quota_period, quota_pass,
                "garde-fou quota : fil de lecture non lancé");
    start_timer(threads_, "quota-first-deadline", daemon, timing.first_deadline, milliseconds(0),
                [](Daemon& d) { guarded_pass("garde-fou quota : échéance — panique rattrapée", [&] { first_deadline(d); }); },
                "garde-fou quota : minuteur d'échéance non lancé");
    // The first delay equals the period, so nothing is swept until one full period after the
    // start.
    start_timer(threads_, "approval-sweeper", daemon, timing.sweep_every, timing.sweep_every, sweep_pass, "");
    start_timer(threads_, "team", daemon, timing.team_every, timing.team_every, team_pass,
                "[team] fil d'échéance des cartes non lancé");
}

// Returns how many approvals were really denied, not how many had expired: with three expired and
// one of them already stale, the result is 2.
std::size_t expire_once(Daemon& daemon, std::int64_t now_ms) {
    const auto& ctx = *daemon.ctx();
    std::size_t refused = 0;
    for (const auto& p : ctx.approvals->expired(now_ms)) {
        log::warn("validation expirée → refus", {{"agent", p.agent}, {"id", p.id}});
        if (auto r = daemon.runner(p.agent)) {
            auto done = (*r)->resolve_as_by(p, permissions::Decision::Deny, "expired", "dudove");
            if (!done) {
                log::warn("validation expirée déjà périmée", {{"agent", p.agent}, {"id", p.id}, {"error", done.error()}});
                continue;
            }
        } else if (!runner::deny_orphan_oneshot(ctx, p, "expired", "dudove")) {
            log::warn("validation expirée sans runner ni passe unique — ignorée", {{"agent", p.agent}, {"id", p.id}});
            continue;
        }
        ++refused;
    }
    return refused;
}

} // namespace dudove::api

#include "api/timers.hpp"

#include <exception>
#include <functional>
#include <string>

#include "browser/sites.hpp"
#include "common/log.hpp"
#include "common/thread.hpp"
#include "runner/resolve.hpp"

namespace dudove::api {

namespace log = common::log;
using std::chrono::milliseconds;

bool TimerWake::sleep(milliseconds d) {
    std::unique_lock lock(mu_);
    return !cv_.wait_for(lock, d, [&] { return stopped_; });
}

void TimerWake::stop() {
    {
        std::lock_guard lock(mu_);
        stopped_ = true;
    }
    cv_.notify_all();
}

void guarded_pass(std::string_view panic_text, const std::function<void()>& pass) {
    try {
        pass();
    } catch (const std::exception& e) {
        log::error(panic_text, {{"error", e.what()}});
    } catch (...) {
        log::error(panic_text);
    }
}

void timer_loop(const std::weak_ptr<Daemon>& weak, const std::shared_ptr<TimerWake>& wake, milliseconds first,
                milliseconds period, const std::function<void(Daemon&)>& pass) {
    if (!wake->sleep(first)) return;
    for (;;) {
        {
            auto daemon = weak.lock();
            if (!daemon) return;
            pass(*daemon);
        }
        if (period.count() == 0 || !wake->sleep(period)) return;
    }
}

namespace {

using Pass = std::function<void(Daemon&)>;

bool start_timer(std::string name, const std::weak_ptr<Daemon>& weak, const std::shared_ptr<TimerWake>& wake,
                 milliseconds first, milliseconds period, Pass pass, std::string_view failure_log) {
    auto thread = common::spawn_named(name, [weak, wake, first, period, pass = std::move(pass)] {
        timer_loop(weak, wake, first, period, pass);
    });
    if (!thread) {
        if (!failure_log.empty()) log::error(failure_log, {{"error", thread.error()}});
        return false;
    }
    thread->detach();
    return true;
}

void quota_pass(Daemon& d) {
    log::debug("garde-fou quota : lecture périodique");
    guarded_pass("garde-fou quota : panique rattrapée", [&] { d.quota_tick(d.clock().now_ms()); });
}

void first_deadline(Daemon& d) {
    if (d.ctx()->quota->first_evaluation_done()) return;
    auto runners = d.runners()->copy();
    log::warn("garde-fou quota : première évaluation absente à l'échéance — pauses quota relues",
              {{"agents", runners.size()}});
    for (const auto& [id, r] : runners) {
        log::info("garde-fou quota : échéance de la première évaluation — pause quota relue", {{"agent", id}});
        r->quota_changed();
    }
}

void sweep_pass(Daemon& d) {
    guarded_pass("balayage des validations : panique rattrapée", [&] { expire_once(d, d.clock().now_ms()); });
    auto& browser = d.ctx()->browser;
    if (!browser) return;
    guarded_pass("navigateur : reprise de coupure — panique rattrapée",
                 [&] { browser->retry_cut_if_pending_at(d.clock().now_ms()); });
    guarded_pass("navigateur : balayage des captures — panique rattrapée",
                 [&] { browser->sweep_shots(d.clock().now_ms()); });
}

void team_pass(Daemon&) {
    guarded_pass("[team] échéance des cartes : panique rattrapée", [] {
        // Team leads' action cards have no deadlines to expire until team cards exist.
    });
}

} // namespace

std::shared_ptr<TimerWake> start_timers(const std::shared_ptr<Daemon>& daemon, const Timing& timing) {
    auto wake = std::make_shared<TimerWake>();
    std::weak_ptr<Daemon> weak = daemon;
    start_timer("quota", weak, wake, timing.quota_first, timing.quota_period, quota_pass,
                "garde-fou quota : fil de lecture non lancé");
    start_timer("quota-first-deadline", weak, wake, timing.first_deadline, milliseconds(0),
                [](Daemon& d) { guarded_pass("garde-fou quota : échéance — panique rattrapée", [&] { first_deadline(d); }); },
                "garde-fou quota : minuteur d'échéance non lancé");
    start_timer("approval-sweeper", weak, wake, timing.sweep_every, timing.sweep_every, sweep_pass, "");
    start_timer("team", weak, wake, timing.team_every, timing.team_every, team_pass,
                "[team] fil d'échéance des cartes non lancé");
    return wake;
}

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

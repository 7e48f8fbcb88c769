#include "api/daemon.hpp"

#include "passes/oneshot.hpp"

#include <algorithm>
#include <thread>

#include "api/http.hpp"
#include "api/status_cache.hpp"
#include "api/timers.hpp"
#include "avatar/avatar.hpp"
#include "browser/sites.hpp"
#include "chief/registry.hpp"
#include "base/civil_time.hpp"
#include "claude/quota.hpp"
#include "common/log.hpp"
#include "common/thread.hpp"
#include "events/bus.hpp"
#include "gateway/gateway.hpp"
#include "index/index.hpp"
#include "passes/login.hpp"
#include "repos/repos.hpp"
#include "runner/ctx.hpp"
#include "runner/runner.hpp"
#include "scheduler/scheduler.hpp"
#include "skills/fil_files.hpp"
#include "store/prefs.hpp"
#include "runner/resolve.hpp"
#include "store/store.hpp"
#include "team/journal.hpp"
#include "team/peer.hpp"
#include "team/perm.hpp"

namespace dudove::api {

namespace log = common::log;

std::shared_ptr<Daemon> Daemon::create(std::shared_ptr<runner::Ctx> ctx) {
    return with_telegram(std::move(ctx), telegram::TgEnv::from_env());
}

namespace {

// A subscription got new credentials: every runner checks whether its idle claude used it.
login::Logins::Relinked relink_hook(std::shared_ptr<runner::Runners> runners) {
    return [runners = std::move(runners)](const std::string& account) {
        auto copy = runners->copy();
        log::info("abonnement reconnecté — vérification des claude au repos",
                  {{"account", account}, {"agents", copy.size()}});
        std::optional<std::string> id;
        if (account != "machine") id = account;
        for (const auto& [agent, r] : copy) r->account_relinked(id);
    };
}

// The browser voided these site requests (a general cut, a site removed): each is refused to
// whoever asked. Weak references: the browser manager outlives neither.
browser::sites::BrowserManager::Denier site_denier(std::weak_ptr<runner::Runners> weak_runners,
                                                   std::weak_ptr<runner::Ctx> weak_ctx) {
    return [weak_runners, weak_ctx](std::vector<permissions::Pending> voided) {
        auto runners = weak_runners.lock();
        auto ctx = weak_ctx.lock();
        if (!runners || !ctx) return;
        for (const auto& p : voided) {
            if (auto r = runners->find(p.agent)) {
                auto done = r->resolve_as_by(p, permissions::Decision::Deny, "cut", "dudove");
                if (!done)
                    log::warn("navigateur: demande de site déjà périmée",
                              {{"agent", p.agent}, {"id", p.id}, {"error", done.error()}});
            } else {
                runner::deny_orphan_oneshot(*ctx, p, "cut", "dudove");
            }
        }
    };
}

} // namespace

std::shared_ptr<Daemon> Daemon::with_telegram(std::shared_ptr<runner::Ctx> ctx, telegram::TgEnv env, Timing timing) {
    return with_telegram(std::move(ctx), std::move(env), timing, login::Timing{});
}

std::shared_ptr<Daemon> Daemon::with_telegram(std::shared_ptr<runner::Ctx> ctx, telegram::TgEnv env, Timing timing,
                                              login::Timing login_timing) {
    return with_telegram(std::move(ctx), std::move(env), timing, login_timing, repos::Endpoints::build());
}

std::shared_ptr<Daemon> Daemon::with_telegram(std::shared_ptr<runner::Ctx> ctx, telegram::TgEnv env, Timing timing,
                                              login::Timing login_timing, repos::Endpoints github) {
    if (!ctx->run_pass)
        ctx->run_pass = [](runner::Ctx& c, const oneshot::OneShot& shot) -> std::expected<oneshot::Outcome, common::Error> {
            auto ran = oneshot::run(c, shot);
            if (!ran) return std::unexpected(common::Error::io(std::move(ran.error())));
            return std::move(*ran);
        };
    if (!ctx->peer_turn_end)
        ctx->peer_turn_end = [home = ctx->home, clock = ctx->clock](const std::string& agent,
                                                                    const events::MsgOrigin& origin) {
            team::peer::on_turn_end(home, home.agent_dir(agent), agent, origin, clock->now_ms());
        };
    if (!ctx->lead_perm_note)
        ctx->lead_perm_note = [home = ctx->home](const store::AgentConfig& lead,
                                                 const std::vector<permissions::Pending>& pending) {
            return team::perm::turn_note(home, lead, pending);
        };
    std::shared_ptr<Daemon> daemon(new Daemon(ctx));
    daemon->jobs_ = std::make_unique<chief::jobs::Jobs>(chief::jobs::Wiring{
        .run_pass = [ctx](const oneshot::OneShot& shot) { return ctx->run_pass(*ctx, shot); },
        .cut = [home = ctx->home.root] { oneshot::stop_kind(home, chief::jobs::PASS_KIND); },
        .emit =
            [bus = ctx->bus](std::string_view id, std::string_view agent) {
                if (bus) bus->emit(events::Event::ChiefTask{std::string(id), std::string(agent)});
            },
        // The daemon stops the registry, and so its link threads, before its gateway goes.
        .tell =
            [self = daemon.get()](std::string_view line) {
                const auto& gateway = self->gateway();
                return gateway && gateway->chief_line(line);
            },
        .spawn = ctx->spawn});
    *daemon->github_ = std::move(github);
    daemon->timing_ = timing;
    // Before any runner starts, so that no new message lands in an index still waiting for
    // its one-time import.
    if (ctx->index) {
        ctx->index->backfill(ctx->home);
        ctx->index->catch_up(ctx->home);
    }
    // Before any runner or lead acts: a change a kill left half done is settled one way.
    team::journal::settle_pending(ctx->home);
    if (auto agents = store::list(ctx->home)) {
        // The map is not shared with anyone yet: starting under its lock blocks no one.
        std::lock_guard lock(daemon->runners_->mu);
        for (const auto& agent : *agents) {
            auto started = runner::Runner::start(ctx, agent.id);
            if (!started) {
                log::error("agent sans runner : démarrage impossible", {{"agent", agent.id}, {"error", started.error()}});
                continue;
            }
            daemon->runners_->map.insert_or_assign(agent.id, std::move(*started));
        }
    }
    daemon->gateway_ = telegram::Gateway::start(ctx, daemon->runners_, std::move(env));
    daemon->scheduler_ = scheduler::Scheduler::create(
        ctx, daemon->gateway_, [runners = daemon->runners_](std::string_view agent) { return runners->find(agent); });
    daemon->scheduler_->start(timing.scheduler_every, timing.quota_wait);
    if (auto flusher = proactive::deliver::start_flusher(ctx, daemon->gateway_, timing.flush_every))
        daemon->flusher_ = std::move(*flusher);
    daemon->logins_ = login::Logins::create(login_timing, *ctx->clock);
    daemon->logins_->set_on_relinked(relink_hook(daemon->runners_));
    if (auto& browser = ctx->browser) {
        browser->set_clock(*ctx->clock);
        browser->set_denier(site_denier(daemon->runners_, ctx));
        browser->retry_cut_if_pending_at(ctx->clock->now_ms());
        browser->sweep_shots(ctx->clock->now_ms());
        browser->push_all();
    }
    daemon->timers_ = std::make_unique<Timers>(*daemon, timing);
    return daemon;
}

Daemon::Daemon(std::shared_ptr<runner::Ctx> ctx)
    : ctx_(std::move(ctx)), runners_(std::make_shared<runner::Runners>()), slots_(std::make_shared<Slots>()),
      uploads_(std::make_unique<fil_files::Uploads>()), avatar_rate_(std::make_unique<avatar::AvatarRate>()),
      status_cache_(std::make_unique<StatusCache>(ctx_->home.root, ctx_->home.agents_dir())),
      github_(std::make_unique<repos::Endpoints>()) {}

const common::Clock& Daemon::clock() const { return *ctx_->clock; }

Daemon::~Daemon() {
    // A pass in progress ends before anything it uses goes.
    timers_.reset();
    if (jobs_) jobs_->stop();
    if (flusher_.joinable()) {
        flusher_.request_stop();
        flusher_.join();
    }
    if (scheduler_) scheduler_->close();
    deploys_.close();
    deliveries_.close();
    optimizer_runs_.close();
}

std::expected<std::shared_ptr<runner::Runner>, std::string> Daemon::runner(std::string_view agent) const {
    if (auto r = runners_->find(agent)) return r;
    return std::unexpected("agent " + std::string(agent) + " introuvable");
}

namespace {

std::vector<store::AgentConfig> stored_agents(const home::Home& home) {
    auto agents = store::list(home);
    return agents ? std::move(*agents) : std::vector<store::AgentConfig>{};
}

} // namespace

std::vector<quota::Transition> Daemon::quota_tick(std::int64_t now_ms) {
    const auto& home = ctx_->home;
    auto agents = stored_agents(home);
    std::vector<std::string> keys;
    for (const auto& a : agents) keys.push_back(prefs::account_key(a));
    std::ranges::sort(keys);
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());

    auto& guard = *ctx_->quota;
    bool first_done_before = guard.first_evaluation_done();
    auto transitions = guard.evaluate(home, keys, now_ms);
    if (!first_done_before) {
        for (const auto& [id, r] : runners_->copy()) {
            log::info("garde-fou quota : première évaluation — pause quota relue", {{"agent", id}});
            r->quota_changed();
        }
    }

    for (const auto& t : transitions) {
        std::vector<store::AgentConfig> concerned_agents;
        std::vector<std::string> concerned;
        for (const auto& a : agents)
            if (prefs::account_key(a) == t.account) {
                concerned_agents.push_back(a);
                concerned.push_back(a.id);
            }
        auto notice = quota::transition_notice(home, t, concerned_agents, now_ms, *clock::Local::shared());
        log::info("garde-fou quota : transition", {{"account", t.account},
                                                   {"active", t.on},
                                                   {"read", t.usage.has_value()},
                                                   {"agents", concerned.size()}});
        if (guard.quiet_rearm(t, now_ms)) {
            log::info("garde-fou quota : avis d'activation tu (réarmement annoncé)", {{"account", t.account}});
        } else {
            bool delivered = std::ranges::any_of(concerned, [&](const std::string& id) {
                return gateway_->deliver_background(id, telegram::Deliver::Private, notice);
            });
            if (!delivered) log::warn("garde-fou quota : avis non livré (aucun bot)", {{"account", t.account}});
        }
        if (concerned.empty()) continue;
        for (const auto& id : concerned) {
            auto r = runner(id);
            if (!r) continue;
            log::info("garde-fou quota : vérification du modèle de la conversation", {{"agent", id}, {"active", t.on}});
            (*r)->quota_changed();
        }
        if (ctx_->bus)
            ctx_->bus->emit(events::Event::Background{concerned.front(), "quota", t.on ? "suspended" : "resumed",
                                                      notice});
    }
    return transitions;
}

void Daemon::shutdown_all(std::chrono::milliseconds limit) {
    // The event streams end with the daemon: their connections close and their threads are joined.
    if (ctx_->bus) ctx_->bus->close();
    auto runners = runners_->copy();
    log::info("arrêt demandé — tours gardés pour la reprise", {{"agents", runners.size()}});
    struct Stop {
        std::string agent;
        std::jthread thread;
        bool acked = true;
    };
    std::vector<Stop> stops(runners.size());
    for (std::size_t i = 0; i < runners.size(); ++i) {
        auto& stop = stops[i];
        stop.agent = runners[i].first;
        auto r = runners[i].second;
        auto thread = common::spawn_owned("shutdown-" + stop.agent,
                                          [&stop, r, limit](std::stop_token) { stop.acked = r->shutdown_and_wait(limit); });
        if (thread)
            stop.thread = std::move(*thread);
        else
            stop.acked = r->shutdown_and_wait(limit); // no thread to be had: stop it here
    }
    for (auto& stop : stops) {
        if (stop.thread.joinable()) stop.thread.join();
        if (!stop.acked) log::warn("arrêt : runner sans réponse dans le délai", {{"agent", stop.agent}});
    }
}

} // namespace dudove::api

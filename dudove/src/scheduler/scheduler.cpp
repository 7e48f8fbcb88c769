#include "scheduler/scheduler.hpp"

#include <fmt/format.h>

#include "claude/quota.hpp"
#include "common/log.hpp"
#include "events/bus.hpp"
#include "optimizer/daily.hpp"
#include "store/owner_tz.hpp"
#include "store/prefs.hpp"
#include "store/store.hpp"
#include "tasks/store.hpp"

namespace dudove::scheduler {

namespace log = common::log;
using common::Error;

namespace {

void emit_task_event(const runner::Ctx& ctx, std::string_view agent, std::string_view status, std::string_view text) {
    if (ctx.bus)
        ctx.bus->emit(events::Event::Background{std::string(agent), "task", std::string(status), std::string(text)});
}

} // namespace

std::shared_ptr<Scheduler> Scheduler::create(std::shared_ptr<runner::Ctx> ctx,
                                             std::shared_ptr<tasks::OwnerChannel> channel, RunnerOf runner_of) {
    if (auto agents = store::list(ctx->home))
        for (const auto& agent : *agents)
            if (auto marked = tasks::mark_interrupted(ctx->home, agent.id); !marked)
                log::error("tâches interrompues non notées", {{"agent", agent.id}, {"error", marked.error().text}});
    return std::shared_ptr<Scheduler>(new Scheduler(std::move(ctx), std::move(channel), std::move(runner_of)));
}

Scheduler::Scheduler(std::shared_ptr<runner::Ctx> ctx, std::shared_ptr<tasks::OwnerChannel> channel, RunnerOf runner_of)
    : ctx_(std::move(ctx)), channel_(std::move(channel)), runner_of_(std::move(runner_of)) {}

Scheduler::~Scheduler() { close(); }

void Scheduler::start(std::chrono::milliseconds period, std::chrono::milliseconds quota_wait) {
    auto thread = common::spawn_owned("scheduler", [this, period, quota_wait](std::stop_token stop) {
        bool first = true;
        common::timer_loop(stop, period, period, [&] {
            if (first) {
                first = false;
                const auto began = std::chrono::steady_clock::now();
                const bool came = !ctx_->quota || ctx_->quota->wait_first_evaluation(quota_wait, stop);
                if (stop.stop_requested()) return;
                if (came)
                    log::info("planificateur : premier passage après la première lecture du garde-fou quota",
                              {{"waited_ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::steady_clock::now() - began)
                                                 .count()}});
                else
                    log::warn(fmt::format("planificateur : garde-fou quota toujours sans évaluation après {}s — "
                                          "premier passage quand même",
                                          std::chrono::duration_cast<std::chrono::seconds>(quota_wait).count()));
            }
            try {
                tick(ctx_->clock->now_ms(), clock::Local{});
            } catch (const std::exception& e) {
                log::error("planificateur : panique rattrapée", {{"error", e.what()}});
            } catch (...) {
                log::error("planificateur : panique rattrapée");
            }
        });
    });
    if (!thread) {
        log::error("planificateur non lancé", {{"error", thread.error()}});
        return;
    }
    thread_ = std::move(*thread);
}

void Scheduler::close() {
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
    passes_.close();
}

clock::SharedTz Scheduler::owner_zone(const std::optional<std::string>& name) {
    std::lock_guard lock(zone_mu_);
    if (owner_zone_ && owner_zone_->first == *name) return owner_zone_->second;
    auto zone = proactive::owner_tz::resolve(*name);
    log::info("[team] planificateur : fuseau du propriétaire pris pour les tâches à son heure", {{"tz", *name}});
    owner_zone_.emplace(*name, zone);
    return zone;
}

std::size_t Scheduler::tick(std::int64_t now_ms, const clock::Tz& machine) {
    const auto& home = ctx_->home;
    const auto prefs = prefs::load(home);
    clock::SharedTz owner;
    if (prefs.owner_tz) owner = owner_zone(prefs.owner_tz);
    const clock::Tz& owner_tz = owner ? *owner : machine;

    std::size_t started = 0;
    auto agents = store::list(home);
    for (const auto& agent : agents ? *agents : std::vector<store::AgentConfig>{}) {
        if (agent.paused) continue;
        auto tasks = tasks::list(home, agent.id);
        if (!tasks) {
            log::error("tâches illisibles", {{"agent", agent.id}, {"error", tasks.error().text}});
            continue;
        }
        const std::string key = prefs::account_key(agent);
        const bool held = ctx_->quota && (ctx_->quota->is_active(key) || ctx_->quota->held_until(key));
        for (const auto& task : *tasks) {
            if (auto valid = task.cadence.validate(); !valid) {
                log::warn("tâche stockée invalide (cadence) — ignorée",
                          {{"agent", agent.id}, {"task", task.id}, {"error", valid.error().text}});
                continue;
            }
            if (!task.next_run_ms || now_ms < *task.next_run_ms || task.paused) continue;
            const clock::Tz& zone = task.owner_time ? owner_tz : machine;
            if (now_ms - *task.next_run_ms > tasks::LATE_LIMIT_MS) {
                skip(agent.id, task, now_ms, zone);
                continue;
            }
            if (held) {
                {
                    std::lock_guard lock(held_mu_);
                    quota_held_.insert(task.id);
                }
                log::debug("tâche suspendue : garde-fou quota", {{"agent", agent.id}, {"task", task.id}});
                continue;
            }
            auto [claimed, number] = claim(agent.id);
            if (!claimed) continue;
            fire(agent.id, task, number, now_ms, zone, started);
        }
    }
    // After the due tasks have started: the audit and the login check of a daily launch never
    // delay them. Its run thread joins the passes.
    optimizer::daily::tick(ctx_, passes_, now_ms, owner_tz);
    return started;
}

void Scheduler::fire(const std::string& agent, const tasks::Task& task, std::uint64_t number, std::int64_t now_ms,
                     const clock::Tz& zone, std::size_t& started) {
    auto fired = tasks::mark_fired(ctx_->home, agent, task.id, true, now_ms, zone);
    if (!fired) {
        log::error("tâche non lancée (état non enregistré)",
                   {{"agent", agent}, {"task", task.id}, {"error", fired.error().text}});
        release(agent, number);
        return;
    }
    if (!*fired || (*fired)->second.kind != tasks::Due::Kind::Run) {
        release(agent, number);
        return;
    }
    auto& [before, due] = **fired;
    Requeue requeue{due.due_ms, before.cadence.next_run_ms(now_ms, zone)};
    {
        std::lock_guard lock(held_mu_);
        quota_held_.erase(before.id);
    }
    if (spawn_run(agent, std::move(before), number, requeue)) ++started;
}

void Scheduler::skip(const std::string& agent, const tasks::Task& task, std::int64_t now_ms, const clock::Tz& zone) {
    const auto& home = ctx_->home;
    auto fired = tasks::mark_fired(home, agent, task.id, false, now_ms, zone);
    if (!fired) {
        log::error("tâche sautée non enregistrée", {{"agent", agent}, {"task", task.id}, {"error", fired.error().text}});
        return;
    }
    if (!*fired || (*fired)->second.kind != tasks::Due::Kind::Skip) return;
    const auto& [before, due] = **fired;
    bool by_quota = false;
    {
        std::lock_guard lock(held_mu_);
        by_quota = quota_held_.erase(before.id) > 0;
    }
    if (auto noted = tasks::record(home, agent, before.id, now_ms,
                                   by_quota ? tasks::RunStatus::skipped_quota : tasks::RunStatus::skipped_late);
        !noted)
        log::error("saut de tâche non noté", {{"agent", agent}, {"task", before.id}, {"error", noted.error().text}});
    log::warn("passage manqué de plus de 6 h — sauté",
              {{"agent", agent}, {"task", before.id}, {"due_ms", due.due_ms}, {"by_quota", by_quota}});
    const std::string notice =
        fmt::format("🗓 tâche « {} » sautée : prévue à {}, {}.", before.title, clock::hhmm(due.due_ms, zone),
                    by_quota ? "retenue plus de 6 h par le garde-fou quota" : "plus de 6 h de retard");
    emit_task_event(*ctx_, agent, "skipped", notice);
    deliver(agent, before.deliver == tasks::Deliver::None ? tasks::Deliver::Private : before.deliver, notice, true);
}

std::pair<bool, std::uint64_t> Scheduler::claim(std::string_view agent) {
    std::lock_guard lock(running_mu_);
    if (running_.contains(agent)) return {false, 0};
    const std::uint64_t number = next_claim_.fetch_add(1);
    running_.emplace(std::string(agent), number);
    return {true, number};
}

void Scheduler::release(std::string_view agent, std::uint64_t number) {
    std::lock_guard lock(running_mu_);
    if (auto it = running_.find(agent); it != running_.end() && it->second == number) running_.erase(it);
}

void Scheduler::forget_agent(std::string_view agent) {
    bool had = false;
    {
        std::lock_guard lock(running_mu_);
        if (auto it = running_.find(agent); it != running_.end()) {
            running_.erase(it);
            had = true;
        }
    }
    log::info("planificateur : agent supprimé, place rendue", {{"agent", agent}, {"had", had}});
}

std::expected<void, Error> Scheduler::run_now(std::string_view id) {
    auto found = tasks::find(ctx_->home, id);
    if (!found) return std::unexpected(Error::not_found(fmt::format("tâche {} introuvable", id)));
    auto& [agent, task] = *found;
    if (auto valid = task.cadence.validate(); !valid) {
        log::warn("tâche stockée invalide (cadence) — lancement manuel refusé",
                  {{"agent", agent}, {"task", task.id}, {"error", valid.error().text}});
        return std::unexpected(Error::invalid(fmt::format("tâche {} invalide : {}", id, valid.error())));
    }
    auto [claimed, number] = claim(agent);
    if (!claimed) return std::unexpected(Error::conflict(fmt::format("une tâche de {} est déjà en cours", agent)));
    log::info("tâche lancée à la main", {{"agent", agent}, {"task", task.id}});
    return spawn_run(agent, std::move(task), number, std::nullopt);
}

std::expected<void, Error> Scheduler::spawn_run(const std::string& agent, tasks::Task task, std::uint64_t number,
                                                std::optional<Requeue> requeue) {
    const std::string id = task.id;
    // The pass owns the claim: it is freed however the pass ends.
    struct Release {
        Scheduler* scheduler;
        std::string agent;
        std::uint64_t number;
        ~Release() { scheduler->release(agent, number); }
    };
    auto started = passes_.start(
        ctx_->spawn, "task-" + agent,
        [this, agent, number, task = std::move(task), requeue = std::move(requeue)](std::stop_token) {
            Release guard{this, agent, number};
            run(agent, task, requeue);
        },
        "planificateur arrêté");
    if (started) return {};
    log::error("tâche : fil non lancé", {{"agent", agent}, {"task", id}, {"error", started.error()}});
    release(agent, number);
    if (auto noted = tasks::record(ctx_->home, agent, id, ctx_->clock->now_ms(), tasks::RunStatus::failed); !noted)
        log::error("échec de lancement non noté", {{"agent", agent}, {"task", id}, {"error", noted.error().text}});
    return std::unexpected(Error::io(fmt::format("tâche {} non lancée : {}", id, started.error())));
}

} // namespace dudove::scheduler

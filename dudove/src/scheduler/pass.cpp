// One fired task as a one-shot pass: its outcome recorded in the task, the task-run log, the
// agent's history and the event bus, then its result delivered.
#include <fmt/format.h>

#include "claude/quota.hpp"
#include "common/log.hpp"
#include "common/redact.hpp"
#include "common/text.hpp"
#include "events/bus.hpp"
#include "optimizer/task_runs.hpp"
#include "runner/system_prompt.hpp"
#include "scheduler/scheduler.hpp"
#include "skills/library.hpp"
#include "store/owner_tz.hpp"
#include "store/prefs.hpp"
#include "store/store.hpp"
#include "tasks/store.hpp"

namespace dudove::scheduler {

namespace log = common::log;
namespace text = common::text;

namespace {

using tasks::RunStatus;

// Does nothing without a bus. The statuses sent from here are "started", "held", "done" and
// "error".
void emit(const runner::Ctx& ctx, std::string_view agent, std::string_view status, std::string_view body) {
    if (ctx.bus)
        ctx.bus->emit(events::Event::Background{std::string(agent), "task", std::string(status), std::string(body)});
}

// A failed write is logged under the caller's message and goes no further, so the pass and its
// delivery continue.
void record(const runner::Ctx& ctx, std::string_view agent, std::string_view task, std::int64_t at, RunStatus status,
            std::string_view failure_log) {
    if (auto noted = tasks::record(ctx.home, agent, task, at, status); !noted)
        log::error(failure_log, {{"agent", agent}, {"task", task}, {"error", noted.error().text}});
}

void append_run(const runner::Ctx& ctx, std::string_view agent, std::string_view task, RunStatus status,
                std::int64_t start, bool silent) {
    const std::int64_t at = ctx.clock->now_ms();
    // A clock set back during the pass would make this negative, and the unsigned cast would turn
    // it into a huge number, hence the floor at 0. Whole seconds are kept: 2999 ms gives 2.
    const std::int64_t elapsed = ctx.clock->now_ms() - start;
    optimizer::task_runs::append(ctx.home, agent,
                                 {at, std::string(task), std::string(tasks::name(status)),
                                  static_cast<std::uint64_t>(elapsed > 0 ? elapsed / 1000 : 0), silent});
}

} // namespace

// Builds the agent's usual system block, then the task instructions, then the attached skill if
// there is one. The word "[rien]" asked for here is the one nothing_to_report looks for, so they
// must change together.
std::string task_system(const runner::Ctx& ctx, const store::AgentConfig& agent, const tasks::Task& task) {
    std::string system = prompt::system_block(ctx.home, agent, runner::today());
    system += fmt::format(
        "\n## TÂCHE PLANIFIÉE « {} »\nTu exécutes une tâche planifiée, sans humain en face : fais-la, puis réponds "
        "par le résultat à livrer. Si cette passe n'a RIEN de nouveau à signaler (veille sans nouveauté, contrôle "
        "sans écart), ta réponse finale est exactement le mot [rien], seul : rien n'est alors envoyé à personne. "
        "N'écris jamais « rien de nouveau » ou « aucune demande » à la place.\n",
        task.title);
    // An unreadable skill does not stop the task: it runs with the instructions above and a
    // warning is logged.
    if (task.skill) {
        if (auto skill = skills::read(ctx.home, *task.skill))
            system += fmt::format("\n## SKILL ATTACHÉ « {} »\n{}\n", *task.skill, *skill);
        else
            log::warn("skill attaché illisible — tâche lancée sans",
                      {{"agent", agent.id}, {"task", task.id}, {"error", skill.error().text}});
    }
    return system;
}

// Accepts the marker alone, whatever its case, with surrounding blanks and closing dots or
// exclamation marks. " [Rien] !" is trimmed to "[Rien] !", loses the "!", is trimmed again and
// matches. An empty answer does not match, nor does a sentence containing the marker, so both are
// delivered as results.
bool nothing_to_report(std::string_view answer) {
    std::string_view rest = text::trim(answer);
    while (!rest.empty() && (rest.back() == '.' || rest.back() == '!')) rest.remove_suffix(1);
    // Needed because removing the punctuation can uncover a blank, as in "[rien] .".
    rest = text::trim(rest);
    return text::to_lower(rest) == "[rien]";
}

// Takes one task from its "running" mark to one of three ends: put off because of a subscription
// limit, finished with nothing to say, or finished with a result or failure to deliver. The first
// two return early, so what follows them handles only passes that have something to send. A value
// in requeue means the run can be put back in the schedule; without it, a limit counts as a
// failure.
void Scheduler::run(const std::string& agent, const tasks::Task& task, const std::optional<Requeue>& requeue) {
    const runner::Ctx& ctx = *ctx_;
    auto record_of = store::get(ctx.home, agent);
    if (!record_of) {
        log::error("tâche : agent illisible", {{"agent", agent}, {"task", task.id}, {"error", record_of.error().text}});
        return;
    }
    // A reference into record_of, which therefore has to live until the end of the function.
    const store::AgentConfig& a = *record_of;
    record(ctx, agent, task.id, ctx.clock->now_ms(), RunStatus::running, "lancement de tâche non noté");
    emit(ctx, agent, "started", task.title);

    oneshot::OneShot shot;
    shot.agent = agent;
    shot.kind = "task";
    shot.label = fmt::format("🗓 tâche « {} »", task.title);
    shot.model = prefs::pick(agent, "task", {task.model}, a.model);
    shot.system = task_system(ctx, a, task);
    shot.prompt = task.prompt;
    shot.effort = a.effort;
    shot.timeout = PASS_LIMIT;
    shot.tools = claude_cli::PassTools::Task;
    // Taken just before the pass. The later records and the history entry carry this time, and
    // append_run measures the duration from it.
    const std::int64_t start = ctx.clock->now_ms();
    // With no run_pass set, the error takes the same path as a launch that failed, so the task is
    // still recorded and its failure delivered.
    std::expected<oneshot::Outcome, common::Error> ran =
        ctx_->run_pass ? ctx_->run_pass(*ctx_, shot) : std::unexpected(common::Error::conflict("passes indisponibles"));

    const std::string key = prefs::account_key(a);
    bool manual_limit = false;
    // A limit is an error that comes with a time at which it ends; an error without one is treated
    // as an ordinary failure further down.
    if (ran && ran->is_error && ran->limited_until) {
        const std::int64_t until = *ran->limited_until;
        // The account is held whether or not this run can be put back.
        if (ctx.quota) ctx.quota->hold(key, until);
        if (requeue) {
            // The run's own due time and the next time expected at firing go back to the task
            // store.
            auto put_back = tasks::requeue(ctx.home, agent, task.id, requeue->due_ms, requeue->expected_next);
            log::warn("tâche : limite d'abonnement — passage reporté à la reprise",
                      {{"agent", agent},
                       {"task", task.id},
                       {"account", key},
                       {"until", until},
                       {"requeued", put_back && *put_back}});
            // A run put off is noted in the task and on the bus, but has no task-run entry, no
            // history entry and no delivery.
            record(ctx, agent, task.id, start, RunStatus::put_off, "report de tâche non noté");
            emit(ctx, agent, "held",
                 fmt::format("⏳ tâche « {} » : limite d'abonnement — reprise à {}.", task.title,
                             clock::hhmm(until, clock::Local{})));
            return;
        }
        log::warn("tâche lancée à la main : limite d'abonnement — notée en échec",
                  {{"agent", agent}, {"task", task.id}, {"account", key}, {"until", until}});
        manual_limit = true;
    }

    // Comes before any result is built, so the marker itself never reaches the history or the
    // recipient. The run still counts as ok, is logged as silent, and sends "done" with an empty
    // body.
    if (ran && !ran->is_error && nothing_to_report(ran->text)) {
        record(ctx, agent, task.id, start, RunStatus::ok, "résultat de tâche non enregistré");
        append_run(ctx, agent, task.id, RunStatus::ok, start, true);
        log::info("tâche terminée sans rien à dire — rien livré",
                  {{"agent", agent}, {"task", task.id}, {"deliver", tasks::deliver_name(task.deliver)}});
        emit(ctx, agent, "done", "");
        return;
    }

    // Everything that goes out is masked, the answer of a pass that succeeded too: it may quote
    // what the pass read.
    std::string result;
    // Failure is the default; only the success branch below changes it.
    RunStatus status = RunStatus::failed;
    if (ran && !ran->is_error && !manual_limit) {
        result = fmt::format("🗓 **{}**\n\n{}", task.title, common::redact::redact(ran->text));
        status = RunStatus::ok;
    } else if (!ran) {
        // Here the pass returned no outcome at all, so the text comes from the launch error. The
        // last branch has an outcome marked as an error and quotes its text.
        result = fmt::format("⚠️ tâche « {} » non lancée : {}", task.title, common::redact::redact(ran.error().text));
    } else {
        result = fmt::format("⚠️ tâche « {} » en échec : {}", task.title, common::redact::redact(ran->text));
    }
    // The history, the bus and the delivery share the same masked text. Delivery comes last, once
    // the outcome has been noted.
    if (ctx.index) ctx.index->insert_owned(agent, a.created_ms, "task", result, start, "task");
    record(ctx, agent, task.id, start, status, "résultat de tâche non enregistré");
    append_run(ctx, agent, task.id, status, start, false);
    log::info("tâche terminée", {{"agent", agent},
                                 {"task", task.id},
                                 {"status", tasks::name(status)},
                                 {"deliver", tasks::deliver_name(task.deliver)}});
    emit(ctx, agent, status == RunStatus::ok ? "done" : "error", result);
    deliver(agent, task.deliver, result, status != RunStatus::ok);
}

// Offers the result to the agent's lead first, and uses the channel when no notice was left there.
// With None nothing is sent even for a failure, which then shows only in the records, the history
// and the bus.
void Scheduler::deliver(std::string_view agent, tasks::Deliver d, std::string_view body, bool failed) {
    if (d == tasks::Deliver::None) return;
    const runner::Ctx& ctx = *ctx_;
    auto zone = proactive::owner_tz::resolve(prefs::load(ctx.home).owner_tz);
    // The shortened copy is for the lead, and for the owner when told as well. The direct route
    // below sends the full body.
    const std::string cut = text::cut_then(body, LEAD_COPY_CHARS, "… (tronqué)");
    auto to_lead =
        proactive::deliver::member_notice_to_lead(ctx, runner_of_, agent, cut, failed, ctx.clock->now_ms(), *zone);
    if (!to_lead) {
        if (!channel_->deliver_background(agent, d, body))
            log::warn("tâche : résultat non livré (pas de bot ou pas de destinataire)",
                      {{"agent", agent}, {"d", tasks::deliver_display(d)}});
        return;
    }
    log::info("[team] résultat de tâche déposé chez le sous-chef", {{"agent", agent},
                                                                     {"lead", to_lead->lead},
                                                                     {"d", tasks::deliver_display(d)},
                                                                     {"failed", failed},
                                                                     {"owner_too", to_lead->owner_too}});
    // This extra copy goes out as Private whatever destination the task has, since the lead
    // already received the result.
    if (to_lead->owner_too && !channel_->deliver_background(agent, tasks::Deliver::Private, cut))
        log::warn("tâche en échec : propriétaire non prévenu (pas de bot)", {{"agent", agent}});
}

} // namespace dudove::scheduler

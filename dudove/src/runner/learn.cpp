/*
 * Decides after a turn whether an agent's work deserves a background review, and runs that review
 * as a one-shot pass. review_after_turn puts the counters through decide, resets them and hands
 * over to spawn_review, which runs review_inner on a thread of its own. review_inner may skip for
 * a pause, a quota or a review already running; its progress goes out as events on the bus. A pass
 * stopped by the subscription limit comes back through a callback, which sends the worker a
 * ReviewDeferred command carrying the old count.
 */
#include "runner/learn.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "claude/quota.hpp"
#include "common/log.hpp"
#include "common/redact.hpp"
#include "events/bus.hpp"
#include "index/index.hpp"
#include "runner/commands.hpp"
#include "runner/ctx.hpp"
#include "runner/prompts.hpp"
#include "runner/runner.hpp"
#include "runner/system_prompt.hpp"
#include "store/prefs.hpp"
#include "store/store.hpp"

namespace dudove::learn {

namespace log = common::log;

namespace {

std::mutex RUNNING_MU;
// One entry per review in progress, keyed by home and agent, shared by the whole process and
// touched only under RUNNING_MU.
std::set<std::string, std::less<>> RUNNING;

} // namespace

Trigger decide(std::uint32_t since, std::uint32_t every, std::uint32_t tools, std::optional<std::int64_t> long_review_ms,
               std::int64_t now_ms) {
    Trigger t;
    // An interval of 0 counts as 1, so since 0 is not due and since 1 is; with an interval of 10,
    // the count 10 is already due.
    t.due = since >= std::max<std::uint32_t>(every, 1);
    // Exactly LONG_TURN_TOOLS tools is not yet a long turn. Without an earlier long review the gap
    // counts as passed. Both flags can be set together.
    t.long_turn = tools > LONG_TURN_TOOLS && (!long_review_ms || now_ms - *long_review_ms >= LONG_REVIEW_GAP_MS);
    return t;
}

std::optional<Running> Running::take(const std::filesystem::path& home, std::string_view agent) {
    std::string key = fmt::format("{}::{}", home.string(), agent);
    std::lock_guard lock(RUNNING_MU);
    // The insertion is test and claim in one step under the lock: of two callers with the same
    // key, only one sees it as new, and the other gets nullopt without waiting.
    if (!RUNNING.insert(key).second) return std::nullopt;
    return Running(std::move(key));
}

// A moved-from string has no guaranteed content, so it is emptied by hand: the empty key tells the
// old object's destructor that it no longer owns the place, which would otherwise be freed while
// the new object holds it.
Running::Running(Running&& other) noexcept : key_(std::move(other.key_)) { other.key_.clear(); }

Running::~Running() {
    if (key_.empty()) return;
    {
        std::lock_guard lock(RUNNING_MU);
        RUNNING.erase(key_);
    }
    log::debug("relecture : place libérée", {{"key", key_}});
}

// Does nothing without a bus. The text is redacted here, so callers pass raw errors and model
// output.
void emit(events::Bus* bus, std::string_view agent, std::string_view work, std::string_view status,
          std::string_view text) {
    if (!bus) return;
    bus->emit(events::Event::Background{std::string(agent), std::string(work), std::string(status),
                                        common::redact::redact(text)});
}

// A skip or a postponement is a normal Review without an outcome; the error side is kept for an
// unreadable record or a pass that could not run.
std::expected<Review, common::Error> review_inner(const std::shared_ptr<runner::Ctx>& ctx, std::string_view agent) {
    events::Bus* bus = ctx->bus.get();
    auto skipped = [&](std::string_view text) {
        emit(bus, agent, WORK, "skipped", text);
        return Review{Review::End::skipped, std::nullopt};
    };

    auto record = store::get(ctx->home, agent);
    if (!record) return std::unexpected(std::move(record.error()));
    if (record->paused) {
        log::info("relecture sautée : agent en pause", {{"agent", agent}});
        return skipped("agent en pause");
    }
    const std::string key = prefs::account_key(*record);
    if (ctx->quota) {
        if (ctx->quota->held_until(key)) {
            log::warn("relecture suspendue : limite d'abonnement en cours", {{"agent", agent}, {"account", key}});
            return skipped("limite d'abonnement en cours");
        }
        if (ctx->quota->is_active(key)) {
            log::warn("relecture suspendue : garde-fou quota actif", {{"agent", agent}, {"account", key}});
            return skipped("garde-fou quota actif");
        }
    }
    // Taken after the pause and quota checks, and held by this local until the function returns,
    // by exception too, so that no second review of the agent overlaps the pass.
    auto place = Running::take(ctx->home.root, agent);
    if (!place) {
        log::info("relecture déjà en cours — sautée", {{"agent", agent}});
        return skipped("relecture déjà en cours");
    }

    const std::string model = prefs::models_for(prefs::load(ctx->home), *record).review;
    log::info("relecture lancée", {{"agent", agent}, {"model", model}});
    emit(bus, agent, WORK, "started", "");

    oneshot::OneShot shot;
    shot.agent = std::string(agent);
    shot.kind = std::string(WORK);
    shot.label = std::string(LABEL);
    shot.model = model;
    shot.system = prompt::system_block(ctx->home, *record, runner::today());
    shot.prompt = prompts::review_prompt(ctx->home, agent);
    shot.timeout = PASS_LIMIT;
    shot.tools = claude_cli::PassTools::Review;
    auto ran = ctx->run_pass ? ctx->run_pass(*ctx, shot)
                             : std::expected<oneshot::Outcome, common::Error>(
                                   std::unexpected(common::Error::conflict("passes uniques indisponibles")));
    if (!ran) {
        log::error("relecture impossible", {{"agent", agent}, {"error", common::redact::redact(ran.error().text)}});
        emit(bus, agent, WORK, "error", ran.error().text);
        return std::unexpected(ran.error());
    }
    // Both conditions are needed: an error without a limit time goes on below as a finished
    // review, with its text indexed and an "error" status. The hold is set on the same account key
    // that the check above reads.
    if (ran->is_error && ran->limited_until) {
        if (ctx->quota) ctx->quota->hold(key, *ran->limited_until);
        log::warn("relecture : limite d'abonnement — reportée après la reprise",
                  {{"agent", agent}, {"account", key}, {"until", *ran->limited_until}});
        emit(bus, agent, WORK, "skipped", "limite d'abonnement — relecture reportée");
        return Review{Review::End::put_off, std::nullopt};
    }
    log::info("relecture terminée", {{"agent", agent}, {"is_error", ran->is_error}});
    if (ctx->index)
        ctx->index->insert_owned(agent, record->created_ms, "review", ran->text, ctx->clock->now_ms(), "review");
    emit(bus, agent, WORK, ran->is_error ? "error" : "done", ran->text);
    // The outcome is moved out last, since the index and the event above still read its text.
    return Review{Review::End::finished, std::move(*ran)};
}

Reviews::~Reviews() { threads_.close(); }

void Reviews::spawn_review(std::shared_ptr<runner::Ctx> ctx, std::string agent, std::function<void()> on_put_off) {
    // Copied out first: the call below moves ctx into the lambda, and the order in which arguments
    // are evaluated would not guarantee that ctx is still set when spawn is read.
    auto spawn = ctx->spawn;
    auto started = threads_.start(
        spawn, "review-" + agent,
        [ctx = std::move(ctx), agent, on_put_off = std::move(on_put_off)](std::stop_token) mutable {
                std::expected<Review, common::Error> review = std::unexpected(common::Error{});
                // An exception still ends in an "error" event, so that a review announced as
                // started does not stay open for listeners; returning here also bypasses the
                // put-off callback.
                try {
                    review = review_inner(ctx, agent);
                } catch (const std::exception& e) {
                    log::error("relecture : panique", {{"agent", agent}, {"error", e.what()}});
                    emit(ctx->bus.get(), agent, WORK, "error", "relecture interrompue (erreur interne)");
                    return;
                } catch (...) {
                    log::error("relecture : panique", {{"agent", agent}});
                    emit(ctx->bus.get(), agent, WORK, "error", "relecture interrompue (erreur interne)");
                    return;
                }
                if (!review) log::warn("relecture en échec", {{"agent", agent}, {"error", common::redact::redact(review.error().text)}});
                else if (review->end == Review::End::put_off && on_put_off) on_put_off();
        },
        "arrêt en cours");
    if (!started) log::error("fil de relecture non lancé", {{"agent", agent}, {"error", started.error()}});
}

} // namespace dudove::learn

namespace dudove::runner {

namespace log = common::log;

void Runner::review_after_turn(std::uint32_t since, std::uint32_t tools) {
    std::optional<std::int64_t> long_ms;
    {
        std::lock_guard lock(mu_);
        long_ms = st_.long_review_ms;
    }
    // Interval and account key used when the record can't be read; the review is then still
    // decided.
    std::uint32_t every = learn::DEFAULT_EVERY;
    std::string key(prefs::MACHINE_KEY);
    if (auto record = store::get(ctx_->home, agent_)) {
        every = std::max<std::uint32_t>(record->review_every, 1);
        key = prefs::account_key(*record);
    } else {
        log::warn("config illisible : relecture toutes les 10 interactions par défaut",
                  {{"agent", agent_}, {"error", record.error()}});
    }
    const std::int64_t now = now_ms();
    const learn::Trigger t = learn::decide(since, every, tools, long_ms, now);
    if (tools > learn::LONG_TURN_TOOLS && !t.due && !t.long_turn)
        log::info("tour long : relecture différée (une au plus toutes les 30 min)", {{"agent", agent_}, {"tools", tools}});
    if (!t.due && !t.long_turn) {
        save_since_review_later(since);
        return;
    }
    if (ctx_->quota && ctx_->quota->held_until(key)) {
        log::info("relecture due mais limite d'abonnement en cours — reportée, compteur gardé",
                  {{"agent", agent_}, {"since", since}});
        // The count is kept, not reset, so the review stays due at a later turn.
        save_since_review_later(since);
        return;
    }
    {
        std::lock_guard lock(mu_);
        st_.since_review = 0;
        // Only a review owed to the long turn alone starts the gap; one that was due by count
        // leaves the next long turn free to trigger.
        if (t.long_turn && !t.due) st_.long_review_ms = now;
    }
    save_since_review_later(0);
    log::info("relecture déclenchée", {{"agent", agent_}, {"since", since}, {"tools", tools}, {"every_due", t.due}});
    // The count to give back if the limit stops the pass: 10 returns as 10, while a long turn with
    // since 0 returns 1.
    const std::uint32_t back = std::max<std::uint32_t>(since, 1);
    // The callback runs on the review's thread, so it captures the channel and the count but not
    // the Runner, whose state is left to the worker.
    reviews_.spawn_review(ctx_, agent_, [tx = tx_, back] { tx->send(Cmd{Cmd::ReviewDeferred{back}}); });
}

} // namespace dudove::runner

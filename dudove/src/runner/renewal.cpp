// Session renewal: once the conversation's context passes a share of the model's window (or the
// owner asks), a one-shot pass summarises it; the summary is archived, carried into the next
// session's system prompt, and `claude` is stopped so that the next message starts afresh.
// A pass that never reports is abandoned after 12 minutes; stale results are only logged.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/redact.hpp"
#include "common/text.hpp"
#include "events/bus.hpp"
#include "runner/commands.hpp"
#include "runner/ctx.hpp"
#include "runner/prompts.hpp"
#include "runner/runner.hpp"
#include "runner/sessions.hpp"
#include "runner/system_prompt.hpp"
#include "store/prefs.hpp"
#include "store/store.hpp"

namespace dudove::runner {

namespace log = common::log;

namespace {

// In percent of the window: with the default window of 200,000 tokens, 60 means a renewal from
// 120,000 tokens on.
constexpr unsigned DEFAULT_THRESHOLD_PCT = 60;
constexpr std::uint64_t DEFAULT_WINDOW = 200'000;
constexpr std::int64_t RETRY_AFTER_MS = 1'800'000;
// Two minutes more than SUMMARY_LIMIT, so a pass that runs up to its own limit can still report
// before it counts as silent.
constexpr std::int64_t SILENT_AFTER_MS = 720'000;
// One millisecond beyond SILENT_AFTER_MS, because abandon_silent_summary gives up only when the
// elapsed time is strictly greater.
constexpr std::chrono::milliseconds GUARD_AFTER{720'001};
constexpr std::chrono::milliseconds SUMMARY_LIMIT{600'000};

constexpr std::string_view HELD_BY_LIMIT = "conversation en pause (limite d'abonnement) — le résumé attend la reprise";

// A value outside 10 to 95 is ignored and not clamped: 5 and 99 both give 60, while 10 and 95 are
// kept.
unsigned threshold_of(const prefs::Prefs& prefs) {
    if (prefs.renewal_pct && *prefs.renewal_pct >= 10 && *prefs.renewal_pct <= 95) return *prefs.renewal_pct;
    return DEFAULT_THRESHOLD_PCT;
}

} // namespace

// Folds the ways a pass can end into one value: no run_pass, a thrown std::exception, a pass that
// did not run, an error result and a blank text all become a SummaryFail whose `why` names the
// kind. renew's thread sends that value to the worker, which needs a report to leave the
// summarizing state without waiting for the silence limit.
SummaryOutcome summary_outcome(Ctx& ctx, const oneshot::OneShot& shot) {
    std::expected<oneshot::Outcome, common::Error> ran;
    try {
        if (!ctx.run_pass) return std::unexpected(SummaryFail{"passes indisponibles", "lancement", false});
        ran = ctx.run_pass(ctx, shot);
    } catch (const std::exception&) {
        log::error("résumé de renouvellement : panique — signalée comme échec", {{"agent", shot.agent}});
        return std::unexpected(SummaryFail{"panique pendant le résumé", "panique", false});
    }
    if (!ran) return std::unexpected(SummaryFail{std::move(ran.error().text), "lancement", false});
    if (ran->is_error) return std::unexpected(SummaryFail{std::move(ran->text), "erreur", ran->timed_out});
    // Blank text counts as a failure: taken as a summary, it would end the session and carry
    // nothing into the next one.
    if (common::text::trim(ran->text).empty())
        return std::unexpected(SummaryFail{std::move(ran->text), "vide", ran->timed_out});
    return std::move(ran->text);
}

// Answers the caller at once: nullopt when the request is accepted, otherwise the reason to show.
// It only sets renew_asked and wakes the worker; the summary is started later, from
// act_on_asked_renewal, which repeats the checks because the state may have changed in between.
std::optional<std::string> Runner::renew_now() {
    std::optional<std::string> refusal;
    {
        const std::int64_t now = now_ms();
        // The checks and the setting of renew_asked share one lock, so of two simultaneous
        // requests the second sees the first and is refused.
        std::lock_guard lock(mu_);
        if (st_.paused) refusal = "agent en pause";
        else if (!st_.session) refusal = "pas encore de conversation à résumer";
        else if (st_.summarizing || st_.renew_asked) refusal = "un résumé est déjà en cours";
        else if (st_.quota_paused || (st_.hold_until && *st_.hold_until > now)) refusal = std::string(HELD_BY_LIMIT);
        else st_.renew_asked = true;
    }
    if (refusal) {
        log::info("renouvellement demandé par l'app — refusé", {{"agent", agent_}, {"reason", *refusal}});
        return refusal;
    }
    log::info("renouvellement demandé par l'app", {{"agent", agent_}});
    if (send({Cmd::RenewNow{}})) return std::nullopt;
    {
        std::lock_guard lock(mu_);
        // The command was not queued, so nothing will consume the flag; left set, it would make
        // later requests look like duplicates.
        st_.renew_asked = false;
    }
    log::warn("renouvellement demandé : runner arrêté", {{"agent", agent_}});
    return std::string("agent arrêté");
}

// The owner's request waits for the turn in progress, then is checked again.
void Runner::act_on_asked_renewal() {
    std::optional<std::string> reason;
    {
        const std::int64_t now = now_ms();
        std::lock_guard lock(mu_);
        // During a turn the flag stays set and the request waits for a later call. Past this point
        // it is consumed, whatever comes of it.
        if (!st_.renew_asked || st_.working || st_.stopping) return;
        st_.renew_asked = false;
        // The summary already running serves the request, so there is no reason to report.
        if (st_.summarizing) return;
        if (st_.paused) reason = "agent en pause";
        else if (!st_.session) reason = "pas encore de conversation à résumer";
        else if (st_.quota_paused || (st_.hold_until && *st_.hold_until > now)) reason = std::string(HELD_BY_LIMIT);
    }
    if (reason) return skip_asked_renewal(*reason);
    // renew locks mu_ itself, so it is called once the block above has released it.
    if (!renew(true)) skip_asked_renewal("résumé non lancé (erreur interne, voir les journaux)");
}

// Returns true when a summary is running, started here or earlier, and false when none is. A
// forced call skips the threshold and the 30-minute wait after a failure, but is turned down while
// the agent is paused, held or in quota pause. An unforced one needs a session, that wait to be
// over and enough tokens.
bool Runner::renew(bool forced) {
    const prefs::Prefs prefs = prefs::load(ctx_->home);
    const unsigned threshold = threshold_of(prefs);
    const std::int64_t now = std::max<std::int64_t>(now_ms(), 0);
    std::uint64_t window = 0, tokens = 0;
    {
        std::lock_guard lock(mu_);
        if (st_.summarizing) return true;
        const bool held = st_.hold_until && *st_.hold_until > now;
        const bool needed = forced ? !st_.paused && st_.session && !st_.quota_paused && !held
                                   : st_.session && now - st_.renew_failed_ms >= RETRY_AFTER_MS;
        if (!needed) return false;
        if (st_.quota_paused) {
            log::info("renouvellement reporté — conversation en pause quota", {{"agent", agent_}, {"forced", forced}});
            return false;
        }
        window = st_.context_window.value_or(DEFAULT_WINDOW);
        tokens = st_.context_tokens;
    }
    // Compares without dividing: with a window of 200,000 and a threshold of 60, 119,999 tokens
    // give 11,999,900, below 12,000,000, and stop here, while 120,000 go on. A zero window would
    // let any count through, hence its own test.
    if (!forced && (window == 0 || tokens * 100 < window * threshold)) return false;

    // Read before summarizing is set, so this early return has no state to undo.
    auto record = store::get(ctx_->home, agent_);
    if (!record) {
        log::error("renouvellement impossible : config illisible", {{"agent", agent_}, {"error", record.error().text}});
        return false;
    }
    std::uint64_t n;
    {
        std::lock_guard lock(mu_);
        st_.summarizing = true;
        st_.told_wait.clear();
        st_.summary_started_ms = now;
        // The number ties the result and the guard timer to this pass; either one is ignored once
        // the sequence has moved on.
        n = ++st_.summary_seq;
    }
    if (forced)
        log::info("renouvellement demandé par l'app — résumé lancé",
                  {{"agent", agent_}, {"n", n}, {"tokens", tokens}, {"window", window}});
    else
        log::info("contexte au-delà du seuil — renouvellement",
                  {{"agent", agent_}, {"n", n}, {"tokens", tokens}, {"window", window}, {"threshold", threshold}});
    if (ctx_->bus) ctx_->bus->emit(events::Event::Background{agent_, "summary", "started", ""});

    // The prompt, the model and the system block are gathered here, before the thread starts, and
    // moved into it with the pass.
    oneshot::OneShot shot{.agent = agent_,
                          .kind = "summary",
                          .label = "📝 résumé de renouvellement",
                          .model = prefs::models_for(prefs, *record).summary,
                          .system = prompt::system_block(ctx_->home, *record, today()),
                          .prompt = prompts::summary_prompt(ctx_->home, agent_),
                          .effort = std::nullopt,
                          .folder = std::nullopt,
                          .timeout = SUMMARY_LIMIT,
                          .tools = claude_cli::PassTools::Bare};
    // The pass only sends its result to the worker: it holds the context and the channel, never
    // the runner.
    auto thread = passes_.start(
        ctx_->spawn, "summary-" + agent_,
        [ctx = ctx_, tx = tx_, shot = std::move(shot), n](std::stop_token) {
            tx->send({Cmd::SummaryDone{summary_outcome(*ctx, shot), n}});
        },
        "arrêt en cours");
    if (!thread) {
        log::error("fil de résumé non lancé", {{"agent", agent_}, {"error", thread.error()}});
        std::lock_guard lock(mu_);
        // No pass will report, so the state is undone here. renew_failed_ms keeps unforced
        // attempts away for 30 minutes.
        st_.summarizing = false;
        st_.renew_failed_ms = now;
        return false;
    }
    if (!send_after(GUARD_AFTER, {Cmd::RenewGuard{n}}))
        log::warn("garde-fou du renouvellement non lancé (vérifié au prochain message)",
                  {{"agent", agent_}, {"error", "fil du minuteur indisponible"}});
    return true;
}

void Runner::on_renewed(SummaryOutcome outcome, std::uint64_t n) {
    {
        std::lock_guard lock(mu_);
        // Example: pass 5 is abandoned, which moves the sequence to 6; its late result still
        // carries 5 and is dropped here.
        if (!st_.summarizing || n != st_.summary_seq) {
            log::warn("résultat d'un renouvellement abandonné — ignoré",
                      {{"agent", agent_}, {"n", n}, {"current", st_.summary_seq}});
            return;
        }
    }
    const std::int64_t at = std::max<std::int64_t>(now_ms(), 0);
    if (!outcome) {
        const SummaryFail& fail = outcome.error();
        log::error("résumé de renouvellement raté — session gardée, nouvel essai dans 30 min",
                   {{"agent", agent_},
                    {"chars", common::text::scalar_count(fail.text)},
                    {"why", fail.why},
                    {"timed_out", fail.timed_out}});
        {
            std::lock_guard lock(mu_);
            st_.summarizing = false;
            st_.renew_failed_ms = at;
        }
        if (ctx_->bus)
            ctx_->bus->emit(events::Event::Background{agent_, "summary", "error", common::redact::redact(fail.text)});
        check_model();
        pump();
        return;
    }

    // The archive, sessions.json, the index and the bus event all get this masked text, not the
    // raw one.
    const std::string masked = common::redact::redact(*outcome);
    const std::string relative = fmt::format("summaries/{}.md", at);
    const auto file = ctx_->home.agent_dir(agent_) / relative;
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    // A failed archive does not stop the renewal, since the summary also goes to sessions.json as
    // carry_summary.
    auto archived = ec ? std::expected<void, std::string>(std::unexpected(ec.message())) : home::write_private(file, masked);
    if (!archived)
        log::error("résumé non archivé (gardé dans sessions.json)",
                   {{"agent", agent_}, {"path", file.string()}, {"error", archived.error()}});

    std::optional<std::string> former;
    std::uint64_t window = 0, tokens = 0;
    {
        std::lock_guard lock(mu_);
        // The former session and its figures are taken before the reset below, because the renewal
        // record and the log need the old values.
        former = std::exchange(st_.session, std::nullopt);
        window = st_.context_window.value_or(DEFAULT_WINDOW);
        tokens = st_.context_tokens;
        st_.context_tokens = 0;
        st_.usage_seen = false;
    }
    edit_sessions(ctx_->home, agent_, sessions_mu_, [&](Sessions& s) {
        s.current.reset();
        s.renewals.push_back(Renewal{former, at, relative, tokens, window});
        s.carry_summary = masked;
    });
    if (ctx_->index) ctx_->index->insert_owned(agent_, created_, "summary", masked, at, "summary");
    {
        std::lock_guard lock(mu_);
        st_.summarizing = false;
        st_.told_wait.clear();
        // Must be set before stop_proc: the exit of the stopped process looks at this flag.
        st_.renewed = true;
    }
    if (ctx_->bus) ctx_->bus->emit(events::Event::Background{agent_, "summary", "done", masked});
    log::info("session renouvelée — nouvelle session au prochain message",
              {{"agent", agent_}, {"from", former.value_or("")}, {"tokens", tokens}, {"window", window}});
    if (stop_proc()) return; // its exit reads `renewed` and starts nothing by itself
    {
        std::lock_guard lock(mu_);
        // There was no process to stop, so no exit will consume the flag; left set, it would be
        // read by the exit of a later, unrelated process.
        st_.renewed = false;
    }
    if (!is_paused()) set_state(rest_state());
    pump();
}

void Runner::on_renew_guard(std::uint64_t n) {
    bool current;
    {
        std::lock_guard lock(mu_);
        // A timer armed for a pass that has since ended finds another number or no summary at all,
        // and does nothing.
        current = st_.summarizing && n == st_.summary_seq;
    }
    if (current) pump();
}

// A pass that never reports must not hold the queue forever; its late result will be stale.
void Runner::abandon_silent_summary() {
    std::uint64_t n;
    {
        const std::int64_t now = std::max<std::int64_t>(now_ms(), 0);
        std::lock_guard lock(mu_);
        if (!st_.summarizing || now - st_.summary_started_ms <= SILENT_AFTER_MS) return;
        n = st_.summary_seq;
        st_.summarizing = false;
        // Skips a number so that the late result cannot match: after pass 5 the next one gets 7.
        ++st_.summary_seq;
        st_.renew_failed_ms = now;
        st_.told_wait.clear();
    }
    log::error("renouvellement sans nouvelles — abandonné, la file repart", {{"agent", agent_}, {"n", n}});
    if (ctx_->bus)
        ctx_->bus->emit(events::Event::Background{agent_, "summary", "error", "résumé sans nouvelles — abandonné"});
    check_model();
}

} // namespace dudove::runner

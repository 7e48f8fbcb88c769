// The Chief watcher's steps on a request (claim, release, finish, retry) and the owner's decision.
#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "chief/accord.hpp"
#include "chief/policy.hpp"
#include "chief/queue.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "events/msg.hpp"

namespace dudove::chief::queue {

namespace {

namespace log = common::log;
using common::Error;

// Compared with `relances`, which release raises as well as retry: after two releases and one
// retry the count is 3, and the next retry not made by the owner is refused.
constexpr std::uint32_t RELAUNCHES_WITHOUT_OWNER = 3;
constexpr std::size_t FINISH_NOTE_CHARS = 2000;

// The pointer leads into the vector, so it holds only while no task is added or removed.
Task* lifecycle_find(std::vector<Task>& tasks, std::string_view id) {
    auto it = std::find_if(tasks.begin(), tasks.end(), [&](const Task& t) { return t.id == id; });
    return it == tasks.end() ? nullptr : &*it;
}

Error lifecycle_unknown() { return Error::not_found("tâche inconnue"); }

// Stops at the maximum instead of wrapping to 0, which would let retry pass its cap again.
std::uint32_t lifecycle_plus_one(std::uint32_t n) {
    return n == std::numeric_limits<std::uint32_t>::max() ? n : n + 1;
}

// The start of the note, not a field of its own, marks such a task. Code that replaces the note,
// as finish_as does, takes the task out of this case, so changing that wording changes what decide
// permits.
bool cleared_by_accord(const Task& task) {
    return task.accord && task.note && task.note->starts_with("accord acquis");
}

} // namespace

std::expected<Task, Error> claim(const home::Home& home, std::string_view id, std::int64_t now_ms) {
    return with(home, now_ms, [&](std::vector<Task>& tasks) -> std::expected<Task, Error> {
        Task* t = lifecycle_find(tasks, id);
        if (!t) return std::unexpected(lifecycle_unknown());
        if (t->etat != State::Attente) return std::unexpected(Error::conflict("cette tâche n'est pas en attente"));
        // The rule is applied again at the moment of the claim, so waiting in the queue is not
        // enough: a task the rule leaves to the owner also needs its `accord`, and one under any
        // verdict other than these two is refused.
        const auto verdict = policy::route(t->type, t->besoin, t->raison);
        if (!(verdict.verdict == policy::Route::Auto || (verdict.verdict == policy::Route::AskOwner && t->accord))) {
            log::warn("chief: prise refusée, la règle ne l'autorise pas", {{"id", t->id}, {"agent", t->demandeur}});
            return std::unexpected(Error::conflict("tâche non autorisée par la règle"));
        }
        t->etat = State::EnCours;
        t->prises = lifecycle_plus_one(t->prises);
        t->claimed_ms = now_ms;
        t->updated_ms = now_ms;
        log::info("chief: tâche prise", {{"id", t->id}, {"agent", t->demandeur}, {"prises", t->prises}});
        return *t;
    });
}

std::expected<Task, Error> release(const home::Home& home, std::string_view id, std::int64_t now_ms) {
    return with(home, now_ms, [&](std::vector<Task>& tasks) -> std::expected<Task, Error> {
        Task* t = lifecycle_find(tasks, id);
        if (!t) return std::unexpected(lifecycle_unknown());
        if (t->etat != State::EnCours) return std::unexpected(Error::conflict("cette tâche n'est pas en cours"));
        // given_back picks the state from the task as it stands, before the counters below change.
        t->etat = given_back(*t);
        // Undoes the count made by claim, so a claim given back does not add up: 0 becomes 1 on
        // claim and 0 again here. The test keeps the unsigned count from wrapping below zero.
        if (t->prises > 0) --t->prises;
        t->claimed_ms.reset();
        t->updated_ms = now_ms;
        t->relances = lifecycle_plus_one(t->relances);
        log::info("chief: tâche rendue à l'attente", {{"id", t->id}, {"agent", t->demandeur}, {"relances", t->relances}});
        return *t;
    });
}

std::expected<Task, Error> finish_as(const home::Home& home, std::string_view id, State state,
                                     std::optional<std::string_view> note, std::int64_t now_ms) {
    // Checked before the queue is opened; other states are not an end for a running task.
    if (state != State::Faite && state != State::Bloquee && state != State::Echouee)
        return std::unexpected(Error::invalid("fin : faite, bloquee ou echouee"));
    std::optional<std::string> cleaned;
    // Cut to length first, then cleaned. A note that cleaning rejects is dropped, and the task
    // still finishes.
    if (note)
        if (auto c = events::clean_mission(common::text::take_scalars(*note, FINISH_NOTE_CHARS))) cleaned = std::move(*c);
    return with(home, now_ms, [&](std::vector<Task>& tasks) -> std::expected<Task, Error> {
        Task* t = lifecycle_find(tasks, id);
        if (!t) return std::unexpected(lifecycle_unknown());
        if (t->etat != State::EnCours) return std::unexpected(Error::conflict("cette tâche n'est pas en cours"));
        t->etat = state;
        // Assigned even when empty, so a note from an earlier step does not outlive the end of the
        // task.
        t->note = cleaned;
        t->claimed_ms.reset();
        t->updated_ms = now_ms;
        log::info("chief: tâche terminée",
                  {{"id", t->id}, {"agent", t->demandeur}, {"etat", log::Bare{std::string(state_name(state))}}});
        return *t;
    });
}

std::expected<Task, Error> retry(const home::Home& home, std::string_view id, bool by_owner, std::string_view by,
                                 std::int64_t now_ms) {
    return with(home, now_ms, [&](std::vector<Task>& tasks) -> std::expected<Task, Error> {
        Task* t = lifecycle_find(tasks, id);
        if (!t) return std::unexpected(lifecycle_unknown());
        if (t->etat != State::Bloquee && t->etat != State::Echouee) {
            log::info("chief: relance refusée, tâche ni bloquée ni en échec",
                      {{"id", t->id}, {"etat", log::Bare{std::string(state_name(t->etat))}}, {"by", by}});
            return std::unexpected(Error::conflict("seule une tâche bloquée ou en échec se relance"));
        }
        // The owner skips this cap, but an owner's retry still raises `relances`, so it counts
        // against later automatic ones.
        if (!by_owner && t->relances >= RELAUNCHES_WITHOUT_OWNER) {
            log::warn("chief: relance refusée, plafond atteint", {{"id", t->id}, {"relances", t->relances}, {"by", by}});
            return std::unexpected(Error::too_many(fmt::format(
                "déjà relancée {} fois : au propriétaire de relancer depuis la page Chef", t->relances)));
        }
        // Kept for the log line, since the state is overwritten next.
        const State from = t->etat;
        t->etat = given_back(*t);
        t->relances = lifecycle_plus_one(t->relances);
        // The task starts over as if just filed and never claimed; `relances` alone carries over,
        // because the cap depends on it.
        t->prises = 0;
        t->claimed_ms.reset();
        t->created_ms = now_ms;
        t->updated_ms = now_ms;
        log::info("chief: tâche relancée", {{"id", t->id},
                                            {"agent", t->demandeur},
                                            {"from", log::Bare{std::string(state_name(from))}},
                                            {"relances", t->relances},
                                            {"owner", by_owner},
                                            {"by", by}});
        return *t;
    });
}

std::expected<Task, Error> decide(const home::Home& home, std::string_view id, bool accept, std::int64_t now_ms) {
    // Filled inside the callback and read after it, when the queue's lock is gone.
    std::optional<std::string_view> motive;
    auto decided = with(home, now_ms, [&](std::vector<Task>& tasks) -> std::expected<Task, Error> {
        Task* t = lifecycle_find(tasks, id);
        if (!t) return std::unexpected(lifecycle_unknown());
        // A task that left on an earlier accord can still be refused after it has moved on, unless
        // it is already refused or expired, while accepting needs Validation. For such a task in
        // EnCours, a refusal is open and an acceptance is a conflict. Other tasks are open only in
        // Validation.
        const bool open = cleared_by_accord(*t)
                              ? !(t->etat == State::Refusee || t->etat == State::Expiree ||
                                  (accept && t->etat != State::Validation))
                              : t->etat == State::Validation;
        if (!open) return std::unexpected(Error::conflict("cette demande n'attend pas de décision"));
        const auto verdict = policy::route(t->type, t->besoin, t->raison);
        motive = verdict.verdict == policy::Route::AskOwner ? std::optional(verdict.reason) : std::nullopt;
        // Comes before the task is touched, so a failed removal returns with the task unchanged.
        // The accords are reached here while the queue is held, which fixes the order of the two
        // locks.
        if (!accept)
            if (auto revoked = accord::revoke(home, t->demandeur); !revoked)
                return std::unexpected(Error::io(fmt::format("accord non retiré : {}", revoked.error().text)));
        // Only a refusal gets here, since `open` rejects accepting a task in Attente.
        if (t->etat == State::Attente) {
            t->accord = false;
            t->etat = State::Refusee;
            t->note = "refusée par le propriétaire, accord retiré";
        } else if (t->etat == State::Validation) {
            t->accord = accept;
            t->etat = accept ? State::Attente : State::Refusee;
            if (!accept) t->note = "refusée par le propriétaire";
        } else {
            // Also reached by refusals only. The state stays, so work already under way or ended
            // is not stopped or undone; the task just loses its approval.
            t->accord = false;
            t->note = "accord retiré par le propriétaire sur cette demande";
        }
        t->updated_ms = now_ms;
        log::info("chief: décision du propriétaire", {{"id", t->id},
                                                      {"agent", t->demandeur},
                                                      {"accept", accept},
                                                      {"etat", log::Bare{std::string(state_name(t->etat))}}});
        const Task result = *t;
        if (!accept) {
            std::uint64_t back = 0;
            std::uint64_t stripped = 0;
            for (Task& other : tasks) {
                // The refusal reaches the same agent's other tasks that hold an accord, including
                // those the owner accepted one by one.
                if (other.id == result.id || other.demandeur != result.demandeur || !other.accord) continue;
                if (other.etat == State::Faite || other.etat == State::Refusee || other.etat == State::Expiree) continue;
                other.accord = false;
                other.updated_ms = now_ms;
                // A waiting task that the rule leaves to the owner goes back for a decision. The
                // others only lose the flag: one the rule clears by itself can still be claimed,
                // and a running one goes on. With one task of each kind, back is 1 and stripped is
                // 2.
                if (other.etat == State::Attente &&
                    policy::route(other.type, other.besoin, other.raison).verdict == policy::Route::AskOwner) {
                    other.etat = State::Validation;
                    other.note.reset();
                    other.created_ms = now_ms;
                    ++back;
                } else {
                    ++stripped;
                }
            }
            if (back + stripped > 0)
                log::info("chief: accord retiré des autres demandes parties d'office",
                          {{"agent", result.demandeur}, {"back", back}, {"stripped", stripped}});
        }
        return result;
    });
    if (!decided) return decided;
    // Learned after the queue's lock is released: the accords' lock is never taken first.
    if (accept && motive) {
        auto learned = accord::grant(home, decided->demandeur, *motive, decided->id, now_ms);
        // Accepting a site path for type `autre` also records the off-list reason, tried only when
        // the first grant succeeded.
        if (learned && decided->type == Kind::autre && *motive == policy::ASK_SITE_PATH)
            learned = accord::grant(home, decided->demandeur, policy::ASK_OFF_LIST, decided->id, now_ms);
        // The decision is already made in the queue, so a failed grant is logged and the accepted
        // task is still returned.
        if (!learned)
            log::warn("chief: accord acquis non enregistré",
                      {{"id", decided->id}, {"agent", decided->demandeur}, {"error", learned.error()}});
    }
    return decided;
}

} // namespace dudove::chief::queue

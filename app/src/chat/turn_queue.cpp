/*
 * Limits how many sessions run a turn at once while queue mode is on, and holds further lines in
 * order of arrival. send_or_queue delivers a line or appends it to waiting_; tick frees the slots
 * of ended turns, releases lines from the front and emits the positions of those left. Both change
 * running_ and waiting_ under mu_, and call deliver and notify only once it is released.
 */
#include "base/log.hpp"
#include "chat/chat.hpp"
#include "shell/notifications.hpp"

namespace app::chat {

namespace {

constexpr std::string_view QUEUE_LOG = "kestrune::queue";

} // namespace

void TurnQueue::notify(std::string_view title, std::string body, bool warn, std::string_view term_id) {
    auto* sh = port_.shell();
    if (!sh) return;
    // The timestamp is unsigned, so a negative clock is raised to 0 rather than wrapping to a huge
    // value.
    shell::notifications::dispatch(*sh, {.title = std::string(title), .body = std::move(body),
                                         .kind = warn ? shell::notifications::NotifKind::Warn : shell::notifications::NotifKind::Info,
                                         .source = "queue:" + std::string(term_id),
                                         .ts_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(0, port_.now_ms()))});
}

// A cap of 0 is read as 2: with 0, no session without a slot could pass and held turns would not
// leave while queue mode is on. Without a settings source queue mode is off.
std::pair<std::uint32_t, bool> TurnQueue::settings() const {
    if (!settings_) return {2, false};
    auto [cap, on] = settings_();
    return {cap == 0 ? 2 : cap, on};
}

std::expected<void, common::Error> TurnQueue::send_or_queue(std::string_view term_id, std::string line, TurnSource source) {
    const auto [cap, on] = settings();
    log::debug(QUEUE_LOG, "send_or_queue", {{"term_id", term_id}, {"cap", cap}, {"queue_mode", on}});
    // Lines sent this way take no slot, so their turns are not counted if queue mode is turned on
    // while they run.
    if (!on) return port_.deliver(term_id, std::move(line), source);
    port_.touch(term_id);
    std::size_t position = 0;
    {
        std::lock_guard lock(mu_);
        // The slots of turns that ended, freed here as well as by the ticks, which run only
        // while a turn is held.
        std::erase_if(running_, [&](const std::string& t) { return port_.in_flight(t) != std::optional<bool>(true); });
        // A session without a slot that already has a held line queues behind it even if a slot is
        // free, or its newer message would overtake the older.
        const bool has_waiting = std::any_of(waiting_.begin(), waiting_.end(), [&](const Waiting& w) { return w.term_id == term_id; });
        // A session that holds a slot sends at once. With a cap of 2 and A and B running, another
        // line for A goes out while one for C is held at position 1.
        if (running_.contains(term_id)) {
        } else if (has_waiting || running_.size() >= cap) {
            waiting_.push_back({std::string(term_id), std::move(line), source});
            // Counted from 1, so 0 below means "not held"; the line was moved away only in this
            // branch and is still whole for the delivery.
            position = waiting_.size();
        } else {
            running_.emplace(term_id);
        }
    }
    if (position == 0) return port_.deliver(term_id, std::move(line), source);
    port_.wake();
    log::info(QUEUE_LOG, "turn held — queue mode is full", {{"term_id", term_id}, {"position", position}, {"total", position}, {"capacity", cap}});
    notify("Session en file d'attente",
           "position " + std::to_string(position) + " sur " + std::to_string(position) + " — reprend dès qu'un tour se libère (max " +
               std::to_string(cap) + " en parallèle).",
           true, term_id);
    // A held turn is a success for the caller, which cannot tell it from a delivered one by the
    // result.
    return {};
}

bool TurnQueue::holding() {
    std::lock_guard lock(mu_);
    return !waiting_.empty();
}

void TurnQueue::tick() {
    const auto [cap, on] = settings();
    std::vector<Waiting> released;
    std::vector<std::string> dropped;
    std::vector<std::pair<std::string, std::size_t>> status;
    std::size_t total = 0;
    {
        std::lock_guard lock(mu_);
        // Only a definite true keeps a slot: both false and an empty answer free it.
        std::erase_if(running_, [&](const std::string& t) { return port_.in_flight(t) != std::optional<bool>(true); });
        if (on) {
            while (!waiting_.empty()) {
                const auto& front = waiting_.front();
                // Strictly first in, first out: a front line that finds no slot also holds back
                // those behind it, even for a session that has a slot.
                if (!running_.contains(front.term_id) && running_.size() >= cap) break;
                Waiting w = std::move(waiting_.front());
                waiting_.pop_front();
                // Tests whether there is an answer, not its value: a live session with no turn
                // running answers false and is served.
                if (!port_.in_flight(w.term_id)) {
                    dropped.push_back(std::move(w.term_id));
                    continue;
                }
                // Taken inside the loop so the next pass counts it: with a cap of 2, one turn
                // running and three other sessions waiting, one line is released.
                running_.insert(w.term_id);
                released.push_back(std::move(w));
            }
        } else {
            // Queue mode was turned off: all held lines leave in order, without regard to the cap
            // and without taking slots.
            while (!waiting_.empty()) {
                released.push_back(std::move(waiting_.front()));
                waiting_.pop_front();
            }
        }
        total = waiting_.size();
        for (std::size_t i = 0; i < waiting_.size(); ++i) status.emplace_back(waiting_[i].term_id, i + 1);
    }
    for (const auto& t : dropped) log::info(QUEUE_LOG, "dropped a queued turn — its session is no longer live", {{"term_id", t}});
    for (auto& w : released) {
        log::info(QUEUE_LOG, "queue slot freed — delivering held turn", {{"term_id", w.term_id}});
        notify("Reprise de la session", "Un tour vient de se libérer — le message en attente part maintenant.", false, w.term_id);
        // A failure is logged and ends there: the line was moved into the call and does not return
        // to the queue.
        if (auto sent = port_.deliver(w.term_id, std::move(w.line), w.source); !sent)
            log::warn(QUEUE_LOG, "delivering a held turn failed", {{"term_id", w.term_id}, {"error", sent.error()}});
    }
    if (auto* sh = port_.shell())
        for (const auto& [term, pos] : status)
            (void)sh->emit("queue_status", shell::ALL_WINDOWS,
                           nlohmann::json{{"position", pos}, {"term_id", term}, {"waiting_total", total}}.dump());
}

} // namespace app::chat

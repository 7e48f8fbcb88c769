/*
 * Polls the daemons' /status for skills sync requests and serves them with one sync over all
 * registered machines. A background thread calls tick once per round: it reads the statuses,
 * updates the memory of unreachable and failing machines, collects the requests, runs the sync,
 * acknowledges what succeeded and emits one event for the interface. The Watch object carries that
 * memory from round to round, while the machine access is rebuilt each time. A request is
 * acknowledged only after its sync, so one that fails stays with its daemon and is found again.
 * The status list must begin with the local machine, because tick relies on that position.
 */
#include "relay/sync_watch.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/log.hpp"
#include "common/thread.hpp"
#include "link/machines.hpp"
#include "link/remote.hpp"
#include "link/link_state.hpp"
#include "relay/relay_state.hpp"
#include "relay/skills_sync.hpp"

namespace app::relay::sync_watch {

namespace {

constexpr std::string_view LOG = "kestrune::agents";
// Used twice: as the limit of each /status call and as the limit of the common wait for their
// answers.
constexpr milliseconds STATUS_LIMIT{15'000};

// Accepts 1 to 64 hex digits in either case. The id is sent back in the acknowledgement and
// written to the log, so other text is refused here.
bool id_ok(const json& id) {
    if (!id.is_string()) return false;
    const auto& text = id.get_ref<const std::string&>();
    if (text.empty() || text.size() > 64) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

// Keeps printable ASCII without spaces, at most 64 characters; a missing or non-text agent gives
// an empty string. The name only informs the event, so a bad one does not discard the request.
std::string agent_of(const json& request) {
    const auto it = request.find("agent");
    if (it == request.end() || !it->is_string()) return {};
    std::string out;
    for (char c : it->get<std::string>())
        if (c > 32 && c < 127 && out.size() < 64) out += c;
    return out;
}

std::string names(const StatusList& list) {
    std::string out;
    for (const auto& [machine, status] : list) out += (out.empty() ? "" : ",") + machine;
    return out;
}

// Length of the array under key, or 0 when the report has no such array; used for the log only.
std::uint64_t count_of(const json& report, const char* key) {
    const auto it = report.is_object() ? report.find(key) : report.end();
    return report.is_object() && it != report.end() && it->is_array() ? it->size() : 0;
}

// The shared daemon handle, read in parallel: each /status on a short-lived thread, one deadline.
class CtxMachines final : public Machines {
public:
    CtxMachines(RelayState& relay, link::remote::Ctx ctx, common::ThreadGroup& readers)
        : relay_(relay), ctx_(std::move(ctx)), readers_(readers) {}

    // Returns one entry per machine, the local one first and the registered ones in their stored
    // order. An error for the whole call means that the list of machines could not be built; a
    // daemon that does not answer is an error in its own entry.
    std::expected<StatusList, common::Error> statuses(const std::set<std::string>& skip) override {
        std::vector<std::pair<std::string, std::shared_ptr<link::remote::Peer>>> peers;
        auto local = ctx_.peer(std::string("local"));
        if (!local) return std::unexpected(std::move(local.error()));
        peers.emplace_back("local", *local);
        auto registered = link::machines::load(ctx_.machines_path);
        if (!registered) return std::unexpected(std::move(registered.error()));
        for (const auto& machine : *registered) {
            if (skip.contains(machine.id)) {
                // A paused machine keeps its place with a null peer. Left out of the list, it
                // would lose its pause and its reachability record, and a list with only the local
                // entry would be taken for having no VPS.
                peers.emplace_back(machine.id, nullptr);
                continue;
            }
            auto peer = ctx_.peer(machine.id);
            if (!peer) return std::unexpected(std::move(peer.error()));
            peers.emplace_back(machine.id, *peer);
        }
        // Shared by the reader threads and the waiting call. Each thread fills the slot of its own
        // index, and the mutex covers the slots and the counter.
        struct Shared {
            std::mutex mu;
            std::condition_variable cv;
            std::vector<std::optional<std::expected<json, link::LinkError>>> slots;
            std::size_t answered = 0;
        };
        auto shared = std::make_shared<Shared>();
        shared->slots.resize(peers.size());
        std::size_t asked = 0;
        for (std::size_t i = 0; i < peers.size(); ++i) {
            if (!peers[i].second) continue;
            // The threads may outlive the call: they own what they touch, and the watcher joins them.
            auto started = readers_.start(common::spawn_owned, "agents-sync-status", [shared, i, peer = peers[i].second](std::stop_token) {
                // The calls run before the lock is taken, so a slow daemon does not hold up the
                // others' answers. An error from info is passed on as it is, which keeps its
                // reason, such as not_installed, for the later logging.
                std::expected<json, link::LinkError> result = [&]() -> std::expected<json, link::LinkError> {
                    if (auto linked = peer->info(); !linked) return std::unexpected(std::move(linked.error()));
                    auto reply = peer->call("GET", "/status", std::nullopt, STATUS_LIMIT);
                    if (!reply) return std::unexpected(link::LinkError::down(std::move(reply.error().text)));
                    if (reply->status != 200) return std::unexpected(link::LinkError::down(fmt::format("dudove répond {} à /status", reply->status)));
                    return std::move(reply->body);
                }();
                std::lock_guard lock(shared->mu);
                shared->slots[i] = std::move(result);
                ++shared->answered;
                shared->cv.notify_all();
            }, "veilleur des demandes de synchro arrêté");
            if (!started) {
                // A reader that did not start is not counted in asked, so the wait below does not
                // wait for it; its empty slot is reported as no answer.
                log::warn(LOG, "fil de lecture d'un /status non lancé", {{"error", started.error()}});
                continue;
            }
            ++asked;
        }
        std::unique_lock lock(shared->mu);
        // Ends as soon as the started readers have answered, or at the limit. With 4 asked and 3
        // answered when it runs out, the 3 are used and the fourth counts as down for this round.
        // Its late answer goes to a slot that is no longer read.
        const bool all = shared->cv.wait_for(lock, STATUS_LIMIT, [&] { return shared->answered >= asked; });
        const std::size_t wanted = std::count_if(peers.begin(), peers.end(), [](const auto& p) { return p.second != nullptr; });
        if (!all || asked < wanted)
            log::debug(LOG, "/status : attente dépassée — machines restantes ignorées ce tour-ci",
                       {{"answered", shared->answered}, {"total", wanted}});
        StatusList out;
        for (std::size_t i = 0; i < peers.size(); ++i) {
            // Three cases: not called because paused, answered, or no answer in time. The first
            // and the last are both errors, so neither can yield a request.
            if (!peers[i].second) out.emplace_back(peers[i].first, std::unexpected(link::LinkError::down("en pause après un échec (non appelé)")));
            else if (shared->slots[i]) out.emplace_back(peers[i].first, *shared->slots[i]);
            else out.emplace_back(peers[i].first, std::unexpected(link::LinkError::down("pas de réponse à temps")));
        }
        return out;
    }

    std::expected<Results, common::Error> sync() override { return run_skills_sync(relay_, ctx_); }

    // True only if the daemon says it cleared this very id. False is not a failure: the caller
    // takes it as a newer request waiting there.
    std::expected<bool, common::Error> done(const std::string& machine, const std::string& id) override {
        auto peer = ctx_.peer(machine);
        if (!peer) return std::unexpected(std::move(peer.error()));
        auto reply = (*peer)->call("POST", "/skills-sync/done", json{{"id", id}}, milliseconds{5000});
        if (!reply) return std::unexpected(std::move(reply.error()));
        if (reply->status != 200) return std::unexpected(common::Error::upstream(fmt::format("dudove répond {} à /skills-sync/done", reply->status)));
        return reply->body.is_object() && reply->body.contains("cleared") && reply->body["cleared"] == true;
    }

    // The skills sync over every machine, without owner decisions.
    static std::expected<Results, common::Error> run_skills_sync(RelayState& relay, const link::remote::Ctx& ctx);

private:
    RelayState& relay_;
    link::remote::Ctx ctx_;
    common::ThreadGroup& readers_;
};

// With no decisions passed, changes made on a VPS come back as proposals and nothing is written on
// the Mac. Accepting them takes a separate run with decisions.
std::expected<Results, common::Error> CtxMachines::run_skills_sync(RelayState& relay, const link::remote::Ctx& ctx) {
    auto run = skills_sync::sync_skills(relay, ctx, {});
    if (!run) return std::unexpected(run.error());
    return skills_sync::reports_json(*run);
}

} // namespace

// Requests come out in the order of the list, at most one per machine. A machine in error or
// without a request object is passed over silently; only an unusable id is logged.
std::vector<Req> pending(const StatusList& list) {
    std::vector<Req> out;
    for (const auto& [machine, status] : list) {
        if (!status || !status->is_object()) continue;
        const auto sync = status->find("skills_sync");
        if (sync == status->end() || !sync->is_object()) continue;
        const auto request = sync->find("request");
        if (request == sync->end() || request->is_null() || !request->is_object()) continue;
        const auto id = request->find("id");
        if (id == request->end() || !id_ok(*id)) {
            log::debug(LOG, "demande de synchro à l'id illisible : écartée", {{"machine", machine}});
            continue;
        }
        out.push_back({machine, id->get<std::string>(), agent_of(*request)});
    }
    return out;
}

// Each machine maps to {"ok": report} or {"error": text}.
json result_json(const Results& results) {
    json out = json::object();
    for (const auto& [machine, result] : results)
        out[machine] = result ? json{{"ok", *result}} : json{{"error", result.error().text}};
    return out;
}

// Logs changes of state rather than states, so a machine that stays down warns once and then only
// at debug level.
void Watch::note_reachability(const StatusList& list) {
    // Machines no longer in the list are forgotten, so one that is registered again later starts
    // without a past.
    std::erase_if(reachability, [&](const auto& entry) {
        return std::none_of(list.begin(), list.end(), [&](const auto& s) { return s.first == entry.first; });
    });
    for (const auto& [machine, status] : list) {
        // In the first pass a failure is not recorded. If the machine is still down in the next
        // one, it has no earlier state and gets its warning then.
        if (!started && !status) {
            log::debug(LOG, "demandes de synchro : machine pas encore joignable au lancement", {{"machine", machine}});
            continue;
        }
        const auto before = reachability.find(machine);
        const bool was_down = before != reachability.end() && !before->second;
        reachability[machine] = status.has_value();
        if (status) {
            if (was_down) log::info(LOG, "demandes de synchro : machine de nouveau joignable", {{"machine", machine}});
        } else if (status.error().why == link::Unlinked::not_installed) {
            if (!was_down)
                log::debug(LOG, "demandes de synchro : dudove pas encore installé sur cette machine (ignorée)", {{"machine", machine}});
        } else if (was_down) {
            log::debug(LOG, "demandes de synchro : machine toujours injoignable", {{"machine", machine}, {"error", status.error().text}});
        } else {
            log::warn(LOG, "demandes de synchro : machine injoignable (ignorée tant qu'elle ne répond pas)",
                      {{"machine", machine}, {"error", status.error().text}});
        }
    }
    started = true;
}

// Sets or lifts the pause of each VPS that was really called. The pause doubles with each failure
// in a row up to longest_pause, and one answer removes it. A 60 s pause, for example, is followed
// by 120 s if the cap allows it.
void Watch::note_backoff(const StatusList& list, const std::set<std::string>& skipped, Instant now) {
    std::erase_if(backoff, [&](const auto& entry) {
        return std::none_of(list.begin(), list.end(), [&](const auto& s) { return s.first == entry.first; });
    });
    for (const auto& [machine, status] : list) {
        // The local machine is never paused, since a sync needs it. A skipped machine shows as an
        // error without having been called; counting that would lengthen its pause for no new
        // failure.
        if (machine == "local" || skipped.contains(machine)) continue;
        const auto current = backoff.find(machine);
        if (status) {
            if (current != backoff.end()) {
                backoff.erase(current);
                log::info(LOG, "demandes de synchro : VPS de nouveau joignable, pause levée", {{"machine", machine}});
            }
            continue;
        }
        const milliseconds pause = std::min(current != backoff.end() ? current->second.pause * 2 : first_pause, longest_pause);
        log::debug(LOG, "demandes de synchro : VPS injoignable mis en pause (non appelé pendant ce délai)",
                   {{"machine", machine}, {"pause_s", pause.count() / 1000}});
        backoff[machine] = Backoff{now + pause, pause};
    }
}

// Records or clears the failure of a request. The entry holds one id per machine, so a new request
// from the same machine is not held back by the old one's failure. The time stored is the start of
// the attempt, so the time spent syncing counts towards the pause.
void Watch::note_outcome(const Req& req, const std::optional<link::LinkError>& failure, Instant began) {
    const auto previous = failed.find(req.machine);
    if (!failure) {
        if (previous != failed.end()) {
            failed.erase(previous);
            log::info(LOG, "synchro demandée : de nouveau réussie", {{"machine", req.machine}});
        }
        return;
    }
    // The same request failing again is logged at debug level; the first failure of an id is a
    // warning.
    const bool same = previous != failed.end() && previous->second.id == req.id;
    if (failure->why == link::Unlinked::not_installed) {
        if (!same) log::debug(LOG, "synchro demandée : dudove pas encore installé sur cette machine", {{"machine", req.machine}});
    } else if (same) {
        log::debug(LOG, "synchro demandée : toujours en échec", {{"machine", req.machine}, {"error", failure->text}});
    } else {
        log::warn(LOG, "synchro demandée en échec : demande gardée, nouvel essai après la pause ou à une nouvelle demande",
                  {{"machine", req.machine}, {"error", failure->text}, {"retry_s", failure_pause.count() / 1000}});
    }
    failed[req.machine] = Failed{req.id, began};
}

// One round. It returns early when the machines are unreadable, nothing is requested, the requests
// all failed recently, or the sync cannot take place now. The early returns after the search leave
// the requests with their daemons for a later round.
Outcome Watch::tick(Machines& machines, const Emit& emit, const common::Clock& clock) {
    Outcome outcome;
    // Read before note_reachability, which sets the flag at its end.
    const bool first_done = started;
    const Instant now = clock.steady_now();
    std::set<std::string> skip;
    for (const auto& [machine, pause] : backoff)
        if (machine != "local" && pause.until > now) skip.insert(machine);
    if (!skip.empty()) {
        std::string list;
        for (const auto& m : skip) list += (list.empty() ? "" : ",") + m;
        log::debug(LOG, "demandes de synchro : VPS en pause, non appelés ce tour-ci", {{"machines", list}});
    }
    auto list = machines.statuses(skip);
    if (!list) {
        log::warn(LOG, "demandes de synchro : machines illisibles", {{"error", list.error()}});
        return outcome;
    }
    note_reachability(*list);
    // The first cycle pauses nothing: machines may still be starting.
    if (first_done) note_backoff(*list, skip, clock.steady_now());

    auto found = pending(*list);
    // Compared with the last round's requests, so a request that stays waiting is announced once
    // and not every minute.
    const bool changed = found != reqs;
    reqs = found;
    outcome.found = found;
    if (found.empty()) {
        log::debug(LOG, "demandes de synchro : aucune", {{"machines", list->size()}});
        return outcome;
    }
    if (changed) log::info(LOG, "demandes de synchro des skills trouvées", {{"count", found.size()}, {"machines", names(*list)}});
    else log::debug(LOG, "demandes de synchro des skills toujours en attente", {{"count", found.size()}, {"machines", names(*list)}});

    const Instant began = clock.steady_now();
    // The round is held only if every request is the same one that failed less than failure_pause
    // ago. A single new id, or one whose pause is over, starts a sync that serves the others as
    // well.
    const bool all_held = std::all_of(found.begin(), found.end(), [&](const Req& r) {
        const auto f = failed.find(r.machine);
        return f != failed.end() && f->second.id == r.id && began - f->second.at < failure_pause;
    });
    if (all_held) {
        log::debug(LOG, "demandes de synchro : machines en échec récent, synchro en pause", {{"retry_s", failure_pause.count() / 1000}});
        return outcome;
    }

    // The list always has the local entry, so a size of 1 means that no VPS is registered. There
    // is nothing to sync then, and the local request is simply acknowledged further down.
    const bool no_vps = list->size() == 1;
    const auto& local_status = list->front().second;
    Results results;
    if (no_vps) {
        log::info(LOG, "rien à synchroniser : aucun VPS — demande de Ce Mac acquittée");
    } else if (!local_status) {
        // Put off without being noted as a failure, so the next round may try at once. The same
        // holds when no VPS can be reached.
        log::debug(LOG, "demandes de synchro : dudove de Ce Mac injoignable, synchro reportée");
        return outcome;
    } else {
        const bool any_vps = std::any_of(list->begin() + 1, list->end(), [](const auto& s) { return s.second.has_value(); });
        const bool all_local = std::all_of(found.begin(), found.end(), [](const Req& r) { return r.machine == "local"; });
        if (!any_vps && all_local) {
            log::debug(LOG, "demande de synchro de Ce Mac : aucun VPS joignable, reportée");
            return outcome;
        }
        auto synced = machines.sync();
        outcome.synced = true;
        if (!synced) {
            // An error here concerns the whole run, so it is charged to each request found.
            for (const auto& r : found) note_outcome(r, link::LinkError::down(synced.error().text), began);
            return outcome;
        }
        results = std::move(*synced);
        for (const auto& [machine, result] : results) {
            if (result)
                log::info(LOG, "synchro demandée : VPS synchronisé",
                          {{"machine", machine}, {"to_remote", count_of(*result, "to_remote")}, {"to_local", count_of(*result, "to_local")},
                           {"incoming", count_of(*result, "incoming")}, {"errors", count_of(*result, "errors")}});
            else
                log::debug(LOG, "synchro demandée : VPS en échec", {{"machine", machine}, {"error", result.error().text}});
        }
    }

    // The Mac has no result of its own in a run: its request counts as served when at least one
    // VPS was synced, or when there is none. A VPS request depends on that machine's entry. A
    // report with errors on single skills still counts as success here.
    const bool some_vps_ok = std::any_of(results.begin(), results.end(), [](const auto& r) { return r.second.has_value(); });
    auto failure_of = [&](const Req& r) -> std::optional<link::LinkError> {
        if (r.machine == "local") {
            if (no_vps || some_vps_ok) return std::nullopt;
            return link::LinkError::down("aucun VPS synchronisé");
        }
        const auto it = results.find(r.machine);
        // The sync reads the registered machines again, so one removed since the statuses were
        // read has no entry.
        if (it == results.end()) return link::LinkError::down("absente du bilan");
        if (!it->second) return it->second.error();
        return std::nullopt;
    };
    // Outcomes are noted before the acknowledgements, because a failed acknowledgement must be
    // able to put the failure back. The request is then tried again after the pause.
    for (const auto& r : found) note_outcome(r, failure_of(r), began);

    for (const auto& r : found) {
        if (failure_of(r)) continue;
        auto cleared = machines.done(r.machine, r.id);
        if (!cleared) {
            note_outcome(r, link::LinkError::down(fmt::format("acquittement en échec : {}", cleared.error())), began);
        } else if (*cleared) {
            log::info(LOG, "demande de synchro acquittée", {{"machine", r.machine}, {"id", r.id}});
            outcome.acknowledged.emplace_back(r.machine, r.id);
        } else {
            // The newer request stays with the daemon under another id, and the next round finds
            // it.
            log::debug(LOG, "acquittement ignoré : une demande plus récente attend (servie au prochain tour)",
                       {{"machine", r.machine}, {"id", r.id}});
        }
    }

    // The event lists the requests of this round, failed ones included, with the result of each
    // machine. If it cannot be sent the round still counts, since the acknowledgements are already
    // done.
    json requests = json::array();
    for (const auto& r : found) requests.push_back({{"machine", r.machine}, {"agent", r.agent}});
    if (auto sent = emit("agents_skills_synced", json{{"requests", requests}, {"result", result_json(results)}}); !sent)
        log::warn(LOG, "évènement agents_skills_synced non envoyé", {{"error", sent.error()}});
    return outcome;
}

// Starts the watcher once; a later call while the thread is held does nothing. The thread uses
// relay by reference, which works because the thread is that structure's last member and is joined
// before the others are destroyed. Link and emit are moved into the thread.
void start(RelayState& relay, std::shared_ptr<const link::LinkState> link, Emit emit) {
    if (relay.sync_watch.joinable()) {
        log::debug(LOG, "veilleur des demandes de synchro déjà lancé");
        return;
    }
    auto thread = common::spawn_owned("agents-skills-sync-watch", [&relay, link = std::move(link), emit = std::move(emit)](std::stop_token stop) {
        log::info(LOG, "veilleur des demandes de synchro des skills lancé", {{"every_s", 60}});
        const common::SystemClock clock;
        // Lives as long as the watcher and not just one round, since a status reader can still be
        // running when its round ends.
        common::ThreadGroup readers;
        Watch watch;
        // A first delay before the daemons are asked. Like the wait at the end of the loop, it
        // returns early on a stop request and then ends the thread.
        if (!common::wait_unless_stopped(stop, milliseconds{15'000})) return;
        while (!stop.stop_requested()) {
            // An exception leaving the thread function would end the whole app, so each round is
            // caught on its own.
            try {
                // Built again in every round, so one that is unavailable now costs this round
                // only.
                if (auto ctx = link::remote::Ctx::from_system(*link); !ctx) {
                    log::warn(LOG, "demandes de synchro : contexte indisponible", {{"error", ctx.error()}});
                } else {
                    CtxMachines machines(relay, std::move(*ctx), readers);
                    watch.tick(machines, emit, clock);
                }
            } catch (const std::exception& e) {
                log::error(LOG, "veilleur des demandes de synchro : tour interrompu par une panique — état remis à zéro, le veilleur continue",
                           {{"panic", e.what()}});
                // The round may have stopped halfway through an update, so the memory is dropped
                // whole. Pauses and failures are forgotten, and the next round counts as the first
                // one again.
                watch = Watch{};
            } catch (...) {
                log::error(LOG, "veilleur des demandes de synchro : tour interrompu par une panique — état remis à zéro, le veilleur continue",
                           {{"panic", "panique sans message"}});
                watch = Watch{};
            }
            // Counted from the end of a round, so a round that takes 20 s makes the next one start
            // 80 s after it began.
            if (!common::wait_unless_stopped(stop, milliseconds{60'000})) return;
        }
    });
    if (!thread) {
        log::warn(LOG, "veilleur des demandes de synchro non lancé", {{"error", thread.error()}});
        return;
    }
    relay.sync_watch = std::move(*thread);
}

} // namespace app::relay::sync_watch

/*
 * Settles bot hand-offs that daemons still list as pending. A pass reads every peer's Telegram
 * view once, indexes the bots seen, then judges each hand-off against that snapshot and confirms,
 * cancels or defers it on its source daemon. The pass state is filled in order, so the bot index
 * must be complete before a hand-off is judged, and pruning and releasing come after. A wrapper
 * builds the peer list, holds the move lock during the pass and publishes duplicates for the front
 * end. Passes run directly or on a background thread, where one delayed pass can wait at a time.
 */
#include "relay/reconcile.hpp"

#include <algorithm>
#include <atomic>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "base/log.hpp"
#include "common/record_json.hpp"
#include "link/link_state.hpp"
#include "link/machines.hpp"
#include "relay/bots.hpp"
#include "relay/relay_state.hpp"
#include "relay/timing.hpp"

namespace app::relay::reconcile {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view TARGET = "kestrune::agents";
constexpr std::chrono::milliseconds VIEW_LIMIT = 5s;
// One second longer than the guard: a hand-off first seen at 0 ms is 121,000 ms old at the next
// pass, past the 120,000 ms limit.
constexpr std::chrono::milliseconds AGAIN_AFTER = 121s;
constexpr std::int64_t GUARD_MS = 120'000;

// Gives a reference into the view, so the view must outlive it. A missing key or a value of
// another type yields the static empty array, which stays valid for callers that loop over it.
const json& list_of(const json& view, const char* key) {
    static const json none = json::array();
    if (!view.is_object()) return none;
    auto it = view.find(key);
    return it != view.end() && it->is_array() ? *it : none;
}

// An entry without a well-formed agent id gives nothing and callers pass over it. A result also
// proves the entry is an object, which handle_handoff relies on when it looks up keys.
std::optional<std::string> agent_of(const json& entry) {
    if (!entry.is_object()) return std::nullopt;
    auto it = entry.find("agent");
    if (it == entry.end() || !it->is_string() || !bots::agent_id_ok(it->get_ref<const std::string&>())) return std::nullopt;
    return it->get<std::string>();
}

// Copies bot_id alone into a fresh object, so no other field of the hand-off entry can influence
// the identity found.
std::optional<std::int64_t> listed_bot_id(const json& entry) {
    json only = json::object();
    if (auto it = entry.find("bot_id"); it != entry.end()) only["bot_id"] = *it;
    return bots::entry_identity(only);
}

std::string joined(const std::vector<std::string>& places) {
    std::string out;
    for (const auto& p : places) out += (out.empty() ? "" : ",") + p;
    return out;
}

// State of one pass, valid no longer than the relay and peers it refers to. views runs parallel to
// peers by index, with nothing where a daemon could not be read. listing holds every hand-off with
// a valid agent id, while seen_now holds just those whose bot is known.
struct Pass {
    RelayState& relay;
    const std::vector<std::shared_ptr<link::remote::Peer>>& peers;
    std::int64_t now;
    std::vector<std::optional<json>> views;
    bool all_read = true;
    bool identityless = false;
    std::set<std::int64_t> seen_ids;
    std::set<std::pair<std::string, std::string>> listing;
    std::vector<std::tuple<std::string, std::string, std::int64_t>> seen_now;
    ReconcileReport report;
};

// Peers are read one after the other, each within VIEW_LIMIT, so two silent machines can cost
// about ten seconds.
void read_views(Pass& p) {
    for (const auto& peer : p.peers) {
        auto reply = peer->call("GET", "/telegram", std::nullopt, VIEW_LIMIT);
        std::optional<json> view;
        if (!reply) log::info(TARGET, "réconciliation : machine injoignable", {{"machine", peer->id()}, {"error", reply.error()}});
        else if (reply->status != 200)
            log::warn(TARGET, "réconciliation : vue Telegram refusée", {{"machine", peer->id()}, {"status", reply->status}});
        else view = std::move(reply->body);
        if (!view) {
            p.report.unreachable.push_back(peer->id());
            p.all_read = false;
        }
        // Pushed for failures too: skipping one would shift later views onto the wrong peer.
        p.views.push_back(std::move(view));
    }
}

void find_duplicates(Pass& p) {
    std::map<std::int64_t, std::vector<std::string>> places;
    for (std::size_t i = 0; i < p.peers.size(); ++i) {
        if (!p.views[i]) continue;
        for (const auto& entry : list_of(*p.views[i], "bots")) {
            const auto id = bots::entry_identity(entry);
            if (!id) {
                // One unidentifiable bot blocks all cancellations in this pass, since it might be
                // the very bot a hand-off is about.
                p.identityless = true;
                continue;
            }
            // Recorded before the agent id is checked, so a bot under a malformed agent still
            // counts as present and prevents a cancel.
            p.seen_ids.insert(*id);
            if (auto agent = agent_of(entry)) places[*id].push_back(p.peers[i]->id() + "/" + *agent);
        }
    }
    for (const auto& [id, where] : places) {
        // Two places on the same machine count as well: bot 42 under m1/a and m1/b is reported
        // just like m1/a and m2/b.
        if (where.size() < 2) continue;
        log::warn(TARGET, "réconciliation : un même bot lu à plusieurs endroits", {{"bot_id", id}, {"places", joined(where)}});
        p.report.duplicates.push_back(nlohmann::ordered_json(json{{"bot_id", id}, {"places", where}}));
    }
}

// False also when the target machine was not read, so an unread target never leads to a confirm.
bool on_target(const Pass& p, const std::string& machine, const std::string& agent, std::int64_t bot) {
    for (std::size_t i = 0; i < p.peers.size(); ++i) {
        if (p.peers[i]->id() != machine || !p.views[i]) continue;
        for (const auto& entry : list_of(*p.views[i], "bots"))
            if (agent_of(entry) == agent && bots::entry_identity(entry) == bot) return true;
    }
    return false;
}

// Any one of three ages under two minutes defers the cancel: the app's run, the time since the
// hand-off was first seen, or the time since its held entry was put. The first uses the steady
// clock in whole seconds, so 119.9 s counts as 119 and is still too recent.
bool too_recent(const Pass& p, std::int64_t first_seen, const std::string& machine, const std::string& agent) {
    const auto since_start = std::chrono::duration_cast<std::chrono::seconds>(timing::clock().steady_now() -
                                                                              p.relay.handoffs.clock.created());
    if (since_start.count() < GUARD_MS / 1000) return true;
    if (p.now - first_seen < GUARD_MS) return true;
    const auto put = p.relay.moves.held.put_ms(machine, agent);
    return put && p.now - *put < GUARD_MS;
}

// The order of tests is the rule: a sighting on the target confirms, a sighting elsewhere leaves
// all as is, and a cancel needs proof of absence plus enough age.
void handle_handoff(Pass& p, link::remote::Peer& peer, const std::string& agent, const json& entry) {
    auto& held = p.relay.moves.held;
    const std::string& machine = peer.id();
    const std::string label = machine + "/" + agent;
    // Noted before the identity is known, so release_settled keeps the held entry of a hand-off
    // that ends up undecided.
    p.listing.insert({machine, agent});
    auto bot = listed_bot_id(entry);
    // The daemon's own bot id wins, with the held entry as fallback. With neither, the hand-off is
    // missing from seen_now, so prune drops any earlier clock entry and its wait starts again.
    if (!bot) bot = held.bot_id(machine, agent);
    if (!bot) {
        p.report.undecided.emplace_back(label, "bot sans identité");
        return;
    }
    p.seen_now.emplace_back(machine, agent, *bot);
    const std::int64_t first_seen = p.relay.handoffs.clock.seen(machine, agent, *bot, p.now);
    std::optional<std::pair<std::string, std::string>> target;
    if (auto to = entry.find("to"); to != entry.end() && to->is_string()) target = bots::parse_target(to->get_ref<const std::string&>());
    if (!target) target = held.target(machine, agent);

    // Comes before the all_read test because a sighting on the target is enough, even when some
    // other machine is silent.
    if (target && on_target(p, target->first, target->second, *bot)) {
        const auto outcome = bots::finish_on_source(peer, agent, "confirm", 0ms);
        if (const auto* failed = std::get_if<bots::Failed>(&outcome)) {
            p.report.undecided.emplace_back(label, failed->text);
            return;
        }
        // Reached once the source has accepted the confirm; after a failure the held entry stays
        // for a later pass.
        held.release(machine, agent);
        p.report.confirmed.push_back(label);
        return;
    }
    if (p.seen_ids.contains(*bot)) {
        log::warn(TARGET, "réconciliation : bot vu hors de la cible prévue", {{"handoff", label}});
        p.report.undecided.emplace_back(label, target ? "bot vu ailleurs que sur la cible prévue : rien n'est confirmé ni annulé"
                                                      : "cible du déplacement inconnue et bot vu ailleurs : rien n'est confirmé ni annulé");
        return;
    }
    // Absence can be claimed only if every machine answered, as the bot could sit on the silent
    // one.
    if (!p.all_read) {
        p.report.undecided.emplace_back(label, "une machine ne répond pas : impossible d'affirmer que le bot n'est posé nulle part");
        return;
    }
    if (p.identityless) {
        p.report.undecided.emplace_back(label,
                                        "un bot sans identité lisible : impossible d'affirmer que ce bot n'est posé nulle part");
        return;
    }
    if (too_recent(p, first_seen, machine, agent)) {
        ++p.report.settling;
        return;
    }
    const auto outcome = bots::finish_on_source(peer, agent, "cancel", 0ms);
    if (const auto* failed = std::get_if<bots::Failed>(&outcome)) {
        const std::string text = fmt::format("annulation impossible : {}", failed->text);
        // The failure text is also stored on the held entry, which is kept because the hand-off is
        // not settled.
        held.problem(machine, agent, text);
        p.report.undecided.emplace_back(label, text);
        return;
    }
    held.release(machine, agent);
    p.report.cancelled.push_back(label);
}

// Frees a held entry when its machine was read, lists no such hand-off any more, and the bot was
// seen on some daemon. If the bot was seen nowhere, the entry stays.
void release_settled(Pass& p) {
    auto& held = p.relay.moves.held;
    for (const auto& [machine, agent] : held.keys()) {
        bool read = false;
        for (std::size_t i = 0; i < p.peers.size() && !read; ++i) read = p.peers[i]->id() == machine && p.views[i];
        if (!read || p.listing.contains({machine, agent})) continue;
        const auto bot = held.bot_id(machine, agent);
        if (bot && p.seen_ids.contains(*bot)) held.release(machine, agent);
    }
}

} // namespace

nlohmann::ordered_json ReconcileReport::to_json() const {
    using common::record::field;
    using R = ReconcileReport;
    return common::record::to_json(*this, field("confirmed", &R::confirmed), field("cancelled", &R::cancelled),
                                   field("undecided", &R::undecided), field("settling", &R::settling),
                                   field("unreachable", &R::unreachable), field("held", &R::held),
                                   field("duplicates", &R::duplicates));
}

HandoffClock::HandoffClock() : created_(timing::clock().steady_now()) {}

std::int64_t HandoffClock::seen(const std::string& machine, const std::string& agent, std::int64_t bot, std::int64_t now_ms) {
    std::lock_guard lock(mu_);
    // try_emplace leaves an existing time untouched: first seen at 1,000 and again at 61,000, it
    // returns 1,000 both times.
    return first_seen_.try_emplace({machine, agent, bot}, now_ms).first->second;
}

void HandoffClock::prune(const std::vector<std::string>& read_machines,
                         const std::vector<std::tuple<std::string, std::string, std::int64_t>>& seen_now) {
    std::lock_guard lock(mu_);
    std::erase_if(first_seen_, [&](const auto& item) {
        const auto& key = item.first;
        // Entries of unread machines are kept, so a daemon's brief outage does not restart the
        // wait of its hand-offs.
        return std::ranges::find(read_machines, std::get<0>(key)) != read_machines.end() &&
               std::ranges::find(seen_now, key) == seen_now.end();
    });
}

std::size_t HandoffClock::size() const {
    std::lock_guard lock(mu_);
    return first_seen_.size();
}

ReconcileReport reconcile(RelayState& relay, const std::vector<std::shared_ptr<link::remote::Peer>>& peers, std::int64_t now_ms) {
    Pass p{relay, peers, now_ms, {}, true, false, {}, {}, {}, {}};
    read_views(p);
    find_duplicates(p);
    for (std::size_t i = 0; i < peers.size(); ++i) {
        if (!p.views[i]) continue;
        for (const auto& entry : list_of(*p.views[i], "handoffs"))
            if (auto agent = agent_of(entry)) handle_handoff(p, *peers[i], *agent, entry);
    }
    std::vector<std::string> read_machines;
    for (std::size_t i = 0; i < peers.size(); ++i)
        if (p.views[i]) read_machines.push_back(peers[i]->id());
    relay.handoffs.clock.prune(read_machines, p.seen_now);
    release_settled(p);
    // Listed after the releases, so the report shows what is still held once the pass is done.
    p.report.held = relay.moves.held.list();
    const auto& r = p.report;
    log::info(TARGET, "réconciliation des remises de bot",
              {{"confirmed", r.confirmed.size()},
               {"cancelled", r.cancelled.size()},
               {"undecided", r.undecided.size()},
               {"settling", r.settling},
               {"held", r.held.size()},
               {"duplicates", r.duplicates.size()}});
    // The report is a member of p, so without the move it would be copied.
    return std::move(p.report);
}

void run_reconcile_now(RelayState& relay, const link::LinkState& link, std::string_view why) {
    auto ctx = link::remote::Ctx::from_system(link);
    // The empty error is a placeholder for the case where ctx is good; the next line replaces it.
    std::expected<ReconcileReport, common::Error> report = std::unexpected(ctx ? common::Error{} : ctx.error());
    if (ctx) report = reconcile(relay, *ctx);
    if (!report) {
        log::warn(TARGET, "réconciliation des bots impossible", {{"why", why}, {"error", report.error()}});
        return;
    }
    log::info(TARGET, "réconciliation des bots",
              {{"why", why},
               {"confirmed", report->confirmed.size()},
               {"cancelled", report->cancelled.size()},
               {"undecided", report->undecided.size()},
               {"held", report->held.size()}});
}

void spawn_reconcile(std::shared_ptr<RelayState> relay, std::shared_ptr<const link::LinkState> link, std::chrono::milliseconds delay) {
    auto& waiting = relay->handoffs.waiting;
    // An immediate pass neither tests nor sets the flag, so it runs even while a delayed one
    // waits.
    if (delay.count() != 0 && waiting.exchange(true)) {
        log::debug(TARGET, "réconciliation différée déjà prévue");
        return;
    }
    auto started = timing::start(*link->background, "agents-reconcile", [relay, link, delay](std::stop_token stop) {
        if (delay.count() != 0) {
            const bool slept = timing::sleep_for(delay, stop);
            // Cleared before the pass starts, so a request arriving during it can schedule
            // another, and cleared on a stop as well.
            relay->handoffs.waiting = false;
            if (!slept) return;
        }
        run_reconcile_now(*relay, *link, "demandée");
    });
    if (!started) {
        // No thread exists to clear the flag; left set, it would absorb every later delayed
        // request.
        if (delay.count() != 0) waiting = false;
        log::warn(TARGET, "fil de réconciliation non lancé", {{"error", started.error()}});
    }
}

nlohmann::ordered_json bot_pending_view(RelayState& relay) {
    struct Pending {
        std::vector<nlohmann::ordered_json> duplicates, held;
    } p;
    {
        // Held just for the copy. The move lock is not taken here, as a pass keeps it through its
        // network calls.
        std::lock_guard lock(relay.handoffs.mu);
        p.duplicates = relay.handoffs.duplicates;
    }
    p.held = relay.moves.held.list();
    using common::record::field;
    return common::record::to_json(p, field("duplicates", &Pending::duplicates), field("held", &Pending::held));
}

std::expected<ReconcileReport, common::Error> reconcile(RelayState& relay, const link::remote::Ctx& ctx) {
    std::vector<std::shared_ptr<link::remote::Peer>> peers;
    auto here = ctx.peer(std::nullopt);
    if (!here) return std::unexpected(std::move(here.error()));
    peers.push_back(*here);
    auto registered = link::machines::load(ctx.machines_path);
    if (!registered) return std::unexpected(std::move(registered.error()));
    for (const auto& m : *registered) {
        auto p = ctx.peer(m.id);
        // One missing handle ends the whole pass before any view is read: with a machine left out,
        // its bots would look absent and their hand-offs could be cancelled.
        if (!p) return std::unexpected(std::move(p.error()));
        peers.push_back(*p);
    }
    ReconcileReport report;
    {
        std::lock_guard lock(relay.moves.lock);
        // The time is taken once the lock is held, so waiting for a move does not make the ages
        // stale.
        report = reconcile(relay, peers, timing::clock().now_ms());
    }
    {
        std::lock_guard lock(relay.handoffs.mu);
        // Replaced even when empty, so resolved duplicates vanish from the front end's view.
        relay.handoffs.duplicates = report.duplicates;
    }
    if (!report.duplicates.empty())
        log::warn(TARGET, "doublons de bots gardés pour la webview", {{"count", report.duplicates.size()}});
    if (report.settling != 0 && ctx.schedule_reconcile) ctx.schedule_reconcile(AGAIN_AFTER);
    return report;
}

} // namespace app::relay::reconcile

// The watcher's thread, its tick in its fixed order and the link over the shared daemon handle.
#include "chief/chief_watch.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <exception>
#include <mutex>
#include <stop_token>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/tasks.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "chief/chief_actions.hpp"
#include "chief/chief_fields.hpp"
#include "link/link_state.hpp"
#include "link/machines.hpp"
#include "relay/proxy.hpp"
#include "relay/timing.hpp"

namespace app::chief::chief_watch {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view WATCH_THREAD = "agents-chief-watch";
// The wait comes before each tick, so the first tick starts about 30 s after the thread does, and
// a tick's own duration adds to the gap before the next one.
constexpr std::chrono::milliseconds WATCH_PERIOD = 30s;
constexpr std::chrono::milliseconds WATCH_POLL_PAUSE = 10s;
constexpr std::chrono::milliseconds WATCH_CALL_LIMIT = 30s;
// Compared strictly in recent(): a refusal aged 599'999 ms still counts, one aged 600'000 ms does
// not.
constexpr std::int64_t WATCH_CLAIM_REFUSAL_MS = 600'000;
constexpr std::size_t WATCH_CLAIM_REFUSALS_KEPT = 256;
constexpr std::string_view WATCH_CLOSING = "l'app se ferme";
constexpr std::string_view WATCH_PANIC = "tour du chef : panique évitée";

// Once the app exits, the agents modules' waits end at once: the link then refuses every call,
// so a tick in progress (a pass may poll for an hour) ends quickly and the thread is joined.
bool watch_app_closing() { return !relay::timing::sleep_for(std::chrono::milliseconds(0)); }

// The state of the request's latest host card, none when it has no card with a string state.
std::optional<std::string> watch_latest_card_state(const Json& hostcards, const std::string& machine, const std::string& id) {
    if (!hostcards.is_array()) return std::nullopt;
    // The list is read from its end because the last matching card is the latest. That card alone
    // decides: if its "etat" is missing or not a string the answer is none, even when an older
    // card of the same request has a state.
    for (auto it = hostcards.rbegin(); it != hostcards.rend(); ++it) {
        const auto* m = fields::text(*it, "machine");
        const auto* i = fields::text(*it, "id");
        if (!m || !i || *m != machine || *i != id) continue;
        const auto* etat = fields::text(*it, "etat");
        return etat ? std::optional<std::string>(*etat) : std::nullopt;
    }
    return std::nullopt;
}

void watch_log_tick(const std::expected<void, common::Error>& ticked) {
    if (!ticked) log::debug(fields::LOG, "tour du chef interrompu", {{"error", ticked.error()}});
}

// The slot's link, built now when it is still empty; the caller holds the slot's mutex.
std::expected<Link*, common::Error> watch_slot_link(Watcher& s) {
    // The pointer aims inside the slot, so use it only while the mutex is held. An existing link
    // is reused rather than rebuilt because it carries `refused`; a new one would forget the
    // refused claims.
    if (s.link) return &*s.link;
    auto ctx = link::remote::Ctx::from_system(*s.links);
    if (!ctx) return std::unexpected(std::move(ctx.error()));
    s.link.emplace(std::move(*ctx));
    return &*s.link;
}

// Offers the owner key once before the first wait, then ticks after each period until the stop
// token or the app's exit ends the sleep. When no context can be built here, the slot stays empty
// and watch_slot_link tries again at the next tick.
void watch_thread_body(Watcher& s, const std::stop_token& stop) {
    log::info(fields::LOG, "veilleur du chef lancé");
    {
        std::lock_guard lock(s.mu);
        if (auto ctx = link::remote::Ctx::from_system(*s.links)) {
            CtxLink link(std::move(*ctx));
            log::info(fields::LOG, "[chief] clé de lancement présentée au démarrage", {{"set", register_owner_key(link)}});
            s.link.emplace(std::move(link));
        }
    }
    while (relay::timing::sleep_for(WATCH_PERIOD, stop)) {
        // Locked after the sleep, not around it, so tick_now can run during the wait.
        std::lock_guard lock(s.mu);
        auto link = watch_slot_link(s);
        // Without a link or sessions this period is skipped and the next one tries again.
        if (!link || !s.sessions) continue;
        watch_log_tick(guarded_tick(**link, *s.sessions));
    }
    // Joined: a later start may run it again.
    s.started.store(false, std::memory_order_release);
}

} // namespace

// Ordered keeps the keys as they are inserted, so equal states give equal text. An absent `msg` or
// `down_since` is written as null, which parse_mail_state reads back as none. A field added to
// Pending has to be added here and in watch_read_pending, or it is lost between two ticks.
std::string dump_mail_state(const MailState& state) {
    using common::json::Ordered;
    Ordered pending = Ordered::array();
    for (const auto& p : state.pending) {
        Ordered w = Ordered::object();
        w["machine"] = p.machine;
        w["dest"] = p.dest;
        w["after_id"] = p.after_id;
        w["msg"] = common::json::or_null(p.msg);
        w["sent_ms"] = p.sent_ms;
        w["outbox"] = p.outbox;
        w["down_since"] = common::json::or_null(p.down_since);
        w["down_told"] = p.down_told;
        w["quiet_seen"] = p.quiet_seen;
        w["no_wake"] = p.no_wake;
        pending.push_back(std::move(w));
    }
    Ordered out = Ordered::object();
    out["pending"] = std::move(pending);
    out["waiting_told"] = state.waiting_told;
    return common::json::pretty(out);
}

namespace {

// Nothing is converted: -1, 3.0 and "3" are all errors, since only a JSON integer without a sign
// is held as unsigned.
std::expected<std::uint64_t, common::Error> watch_read_u64(const Json& obj, std::string_view key) {
    const auto it = obj.find(key);
    if (it == obj.end()) return std::unexpected(common::Error::unreadable(fmt::format("missing field `{}`", key)));
    if (!it->is_number_unsigned()) return std::unexpected(common::Error::unreadable(fmt::format("invalid type for field `{}`: expected an unsigned integer", key)));
    return it->get<std::uint64_t>();
}

// A missing key and a null both mean none, but a value of another kind is still an error: "msg":
// null gives none, "msg": "7" fails.
std::expected<std::optional<std::uint64_t>, common::Error> watch_read_opt_u64(const Json& obj, std::string_view key) {
    const auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::nullopt;
    return watch_read_u64(obj, key);
}

// A flag with no value reads as false, the same default as in Pending; a value that is not a
// boolean is an error.
std::expected<bool, common::Error> watch_read_flag(const Json& obj, std::string_view key) {
    auto flag = common::json::get_opt_bool(obj, key);
    if (!flag) return std::unexpected(common::Error::unreadable(flag.error()));
    return flag->value_or(false);
}

// Stops at the first bad field and returns its error, never a half-filled wait. The machine, dest,
// after_id, sent_ms and outbox fields are required; the others fall back to none or false.
std::expected<Pending, common::Error> watch_read_pending(const Json& value) {
    if (!value.is_object()) return std::unexpected(common::Error::unreadable("attente : objet attendu"));
    Pending p;
    auto machine = common::json::get_string(value, "machine");
    if (!machine) return std::unexpected(common::Error::unreadable(machine.error()));
    p.machine = std::move(*machine);
    auto dest = common::json::get_string(value, "dest");
    if (!dest) return std::unexpected(common::Error::unreadable(dest.error()));
    p.dest = std::move(*dest);
    auto after = watch_read_u64(value, "after_id");
    if (!after) return std::unexpected(after.error());
    p.after_id = *after;
    auto msg = watch_read_opt_u64(value, "msg");
    if (!msg) return std::unexpected(msg.error());
    p.msg = *msg;
    auto sent = common::json::get_int(value, "sent_ms");
    if (!sent) return std::unexpected(common::Error::unreadable(sent.error()));
    p.sent_ms = *sent;
    auto outbox = common::json::get_string(value, "outbox");
    if (!outbox) return std::unexpected(common::Error::unreadable(outbox.error()));
    p.outbox = std::move(*outbox);
    auto down = common::json::get_opt_int(value, "down_since");
    if (!down) return std::unexpected(common::Error::unreadable(down.error()));
    p.down_since = *down;
    for (auto [key, flag] : {std::pair{"down_told", &p.down_told}, {"quiet_seen", &p.quiet_seen}, {"no_wake", &p.no_wake}}) {
        auto read = watch_read_flag(value, key);
        if (!read) return std::unexpected(read.error());
        *flag = *read;
    }
    return p;
}

} // namespace

// A missing or null list counts as empty, so `{}` gives an empty state. One bad item in either
// list rejects the whole text, so a caller never works from part of the waits.
std::expected<MailState, common::Error> parse_mail_state(std::string_view text) {
    auto doc = common::json::parse(text);
    if (!doc) return std::unexpected(common::Error::unreadable(doc.error()));
    if (!doc->is_object()) return std::unexpected(common::Error::unreadable("objet attendu"));
    MailState state;
    if (const auto it = doc->find("pending"); it != doc->end() && !it->is_null()) {
        if (!it->is_array()) return std::unexpected(common::Error::unreadable("invalid type for field `pending`: expected a list"));
        for (const auto& w : *it) {
            auto p = watch_read_pending(w);
            if (!p) return std::unexpected(p.error());
            state.pending.push_back(std::move(*p));
        }
    }
    if (const auto it = doc->find("waiting_told"); it != doc->end() && !it->is_null()) {
        if (!it->is_array()) return std::unexpected(common::Error::unreadable("invalid type for field `waiting_told`: expected a list"));
        for (const auto& id : *it) {
            if (!id.is_string()) return std::unexpected(common::Error::unreadable("invalid type for field `waiting_told`: expected a list of strings"));
            state.waiting_told.push_back(id.get<std::string>());
        }
    }
    return state;
}

std::expected<std::vector<std::string>, common::Error> CtxLink::machines() {
    auto registered = link::machines::load(ctx_.machines_path);
    if (!registered) return std::unexpected(std::move(registered.error()));
    // "local" is put in by hand and skipped in the registry, so this Mac comes first and is
    // visited once: a registry holding vps1 then local gives local, vps1.
    std::vector<std::string> out{"local"};
    for (const auto& m : *registered)
        if (m.id != "local") out.push_back(m.id);
    return out;
}

// Sends one request to one machine, for at most 30 s. Only a failure to reach the peer or to get a
// reply is an error here; an HTTP status of 404 or 500 comes back as a normal Reply that the
// caller must test.
std::expected<Reply, common::Error> CtxLink::call(const std::string& machine, std::string_view method, std::string_view path,
                                                const std::optional<Json>& body) {
    if (watch_app_closing()) return std::unexpected(common::Error::gone(std::string(WATCH_CLOSING)));
    // This Mac has no name for ctx_.peer: "local" becomes an empty optional, any other id is
    // passed as it is.
    auto peer = ctx_.peer(machine == "local" ? std::nullopt : std::optional<std::string>(machine));
    if (!peer) return std::unexpected(std::move(peer.error()));
    auto reply = (*peer)->call(method, path, body, WATCH_CALL_LIMIT);
    if (!reply) return std::unexpected(std::move(reply.error()));
    return std::move(*reply);
}

// The result can be ignored: when the app closes, the sleep ends early and the next call() is
// refused, which ends the poll.
void CtxLink::pause() { relay::timing::sleep_for(WATCH_POLL_PAUSE); }

MailState CtxLink::mail_state() {
    auto bytes = common::file::read(mail_state_path());
    // A file that cannot be read, as before the first save, gives an empty state without a log
    // line. Text that was read but not understood gives the same empty state with a warning.
    if (!bytes) return {};
    auto state = parse_mail_state(*bytes);
    if (state) return std::move(*state);
    log::warn(fields::LOG, "[chef-courrier] réponses attendues illisibles : reprises à zéro", {{"error", state.error()}});
    return {};
}

// A failed save is only logged, so the tick goes on to wake() and still returns the result of
// mail().
void CtxLink::save_mail_state(const MailState& state) {
    if (auto saved = tasks::atomic_write_mode(mail_state_path(), dump_mail_state(state), 0600); !saved)
        log::warn(fields::LOG, "[chef-courrier] réponses attendues non gardées", {{"error", saved.error()}});
}

std::filesystem::path CtxLink::mail_state_path() const { return ctx_.machines_path.parent_path() / "chief-pending-replies.json"; }

void start(Watcher& watcher, std::shared_ptr<const link::LinkState> links, std::shared_ptr<chief_actions::Sessions> sessions) {
    // The exchange tests and sets in one step, so of two starts at the same moment only one goes
    // on.
    if (watcher.started.exchange(true)) return;
    {
        // Sessions and links are stored before the thread exists, because its body reads `links`
        // straight away.
        std::lock_guard lock(watcher.mu);
        watcher.sessions = std::move(sessions);
        watcher.links = std::move(links);
    }
    const common::Spawner spawn = [](std::string name, std::function<void(std::stop_token)> body) {
        return common::spawn_owned(std::move(name), std::move(body));
    };
    // The body holds the watcher by reference, so the Watcher must outlive its thread and must not
    // be moved.
    auto body = [&watcher](std::stop_token stop) { watch_thread_body(watcher, stop); };
    if (auto started = watcher.threads.start(spawn, std::string(WATCH_THREAD), body, WATCH_CLOSING); !started) {
        // Cleared so that a later start can try again; left set, it would make each later start
        // return at once.
        watcher.started.store(false, std::memory_order_release);
        log::warn(fields::LOG, "veilleur du chef non lancé", {{"error", started.error()}});
    }
}

// Keeps an exception from leaving the thread's body, which would end the whole process. Both
// handlers fall through to the one error at the end, while an error returned by tick_with passes
// through unchanged.
std::expected<void, common::Error> guarded_tick(Link& link, chief_actions::Sessions& sessions) {
    try {
        return tick_with(link, sessions);
    } catch (const std::exception& e) {
        log::error(fields::LOG, WATCH_PANIC, {{"error", e.what()}});
    } catch (...) {
        log::error(fields::LOG, WATCH_PANIC);
    }
    return std::unexpected(common::Error::io(std::string(WATCH_PANIC)));
}

// Waits for the mutex, so a call made during the thread's own tick runs after it. Before start()
// has stored the sessions it answers with a conflict instead of ticking.
std::expected<void, common::Error> tick_now(Watcher& s) {
    std::lock_guard lock(s.mu);
    if (!s.sessions) return std::unexpected(common::Error::conflict("veilleur du chef pas encore lancé"));
    auto link = watch_slot_link(s);
    if (!link) return std::unexpected(link.error());
    auto ticked = guarded_tick(**link, *s.sessions);
    watch_log_tick(ticked);
    return ticked;
}

// Runs one tick in a fixed order. A failure on this Mac's daemon in /chief, decisions or host
// cards ends the tick, since the later steps depend on them; a failure on one machine's task list
// only leaves that machine out until the next tick.
std::expected<void, common::Error> tick_with(Link& link, chief_actions::Sessions& sessions) {
    // Offered again at each tick with the result ignored: a daemon that was out of reach at start
    // gets the key once it answers, and a refusal does not stop the tick.
    register_owner_key(link);

    auto chief = link.call("local", "GET", "/chief", std::nullopt);
    if (!chief) return std::unexpected(chief.error());
    if (chief->status >= 300) return std::unexpected(fields::status_error("GET /chief", chief->status));
    // No Chief on this Mac is a success, not an error, but nothing below runs: no notices, no
    // mail, no request served.
    if (!fields::text(chief->body, "agent")) {
        log::debug(fields::LOG, "pas de chef sur ce Mac : tâches en attente");
        return {};
    }

    auto machines = link.machines();
    if (!machines) return std::unexpected(machines.error());
    if (auto carried = decisions(link); !carried) return carried;
    escalations(link, *machines);

    auto cards_read = link.call("local", "GET", "/chief/hostcards", std::nullopt);
    if (!cards_read) return std::unexpected(cards_read.error());
    if (cards_read->status >= 300) return std::unexpected(fields::status_error("GET /chief/hostcards", cards_read->status));
    // choose() judges from this one reading, not from what later steps of the tick change. A body
    // that is not an array counts as no cards.
    const Json hostcards = cards_read->body.is_array() ? cards_read->body : Json::array();

    // Only machines whose list was read enter `kept`, so a request on an unreachable machine
    // cannot be chosen in this tick.
    MachineTasks kept;
    for (const auto& machine : *machines) {
        auto listed = link.call(machine, "GET", "/chief/tasks", std::nullopt);
        if (!listed) {
            log::debug(fields::LOG, "machine injoignable : ses tâches attendent", {{"machine", machine}, {"error", listed.error()}});
            continue;
        }
        if (listed->status != 200) {
            log::info(fields::LOG, "file du chef non lue", {{"machine", machine}, {"code", listed->status}});
            continue;
        }
        Json requests = listed->body.is_array() ? std::move(listed->body) : Json::array();
        log::debug(fields::LOG, "file du chef lue", {{"machine", machine}, {"n", requests.size()}});
        notices(link, machine, requests);
        cards(link, machine, requests);
        // Moved last, because notices() and cards() read the same list just before.
        kept.emplace_back(machine, std::move(requests));
    }

    retry_requested(link, *machines);
    retry_on_host_added(link, kept);
    // At most one request is served per tick; the others wait for a later one.
    if (auto chosen = choose(kept, hostcards, link.refused))
        run_task(link, chosen->machine, chosen->request, chosen->hosts_refused, chosen->hosts_settled);

    // Read after run_task, which may have polled for a long time, so that mail() and replies()
    // measure their delays from the present.
    const std::int64_t now = now_ms();
    MailState state = link.mail_state();
    const MailState before = state;
    AgentsCache agents;
    // An error from mail() is kept and returned at the very end, so the replies, the save and the
    // wake still take place. mail() and replies() share `agents`, which saves fetching the same
    // list twice.
    auto mailed = mail(link, sessions, *machines, state, now, agents);
    replies(link, state, now, agents);
    // Compared with the copy taken before the two steps, so a tick that changed nothing does not
    // rewrite the file.
    if (state != before) link.save_mail_state(state);
    wake(link);
    return mailed;
}

// With r1 then r2 listed on local, both in "attente", r2 is looked at first. If r2's latest card
// is itself in "attente", r2 is passed over and r1 is chosen; the next machine is tried only when
// local has nothing to offer.
std::optional<Chosen> choose(const MachineTasks& kept, const Json& hostcards, const RefusedClaims& refused) {
    for (const auto& [machine, requests] : kept) {
        if (!requests.is_array()) continue;
        for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
            const Json& request = *it;
            if (!fields::text_is(request, "etat", "attente")) continue;
            const auto* id_text = fields::text(request, "id");
            const std::string id = id_text ? *id_text : std::string();
            if (id_text && refused.recent(machine, id)) continue;
            const auto card = watch_latest_card_state(hostcards, machine, id);
            // An empty optional equals no string, so a request that never had a card passes this
            // test and gets both flags from the rules below.
            if (card == "attente") continue;
            // Hosts count as settled after an accepted card, or when "relances" is above 2: 3
            // settles them, 2 does not, and a missing or negative value counts as 0.
            return Chosen{machine, request, card == "refusee", card == "acceptee" || fields::non_negative_at(request, "relances").value_or(0) > 2};
        }
    }
    return std::nullopt;
}

// True only for a 200. A 409 is logged as a warning because approvals from the app stay off until
// the daemon restarts; an unreachable daemon or any other status is logged at debug level, as it
// may come back at each tick.
bool register_owner_key(Link& link) {
    auto presented = link.call("local", "POST", "/chief/owner-key", relay::proxy::owner_key_offer(std::string("local")));
    if (!presented) {
        log::debug(fields::LOG, "[chief] clé de lancement non posée, dudove injoignable", {{"error", presented.error()}});
        return false;
    }
    if (presented->status == 200) return true;
    if (presented->status == 409)
        log::warn(fields::LOG, "[chief] clé de lancement refusée : validations depuis l'app coupées jusqu'au redémarrage d'dudove");
    else
        log::debug(fields::LOG, "[chief] clé de lancement non posée (dudove ancien ?)", {{"code", presented->status}});
    return false;
}

// Never negative: a clock set before the epoch gives 0.
std::int64_t now_ms() { return std::max<std::int64_t>(0, relay::timing::clock().now_ms()); }

// Ranges are compared by hand, so the locale plays no part and bytes above 127 fail. With "/",
// ".", "%" and spaces refused, an id cannot add a segment to the route it is put in.
bool safe_id(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

// Written out because a mutex cannot be copied: the claims are copied under the other's lock and
// the new object gets its own mutex. Moving a CtxLink also comes through here, since Link declares
// its destructor and so has no implicit move.
RefusedClaims::RefusedClaims(const RefusedClaims& other) {
    std::lock_guard lock(other.mu_);
    claims_ = other.claims_;
}

RefusedClaims& RefusedClaims::operator=(const RefusedClaims& other) {
    if (this == &other) return *this;
    // scoped_lock takes both mutexes without a deadlock when two threads assign in opposite
    // directions. The self-assignment test must come first, since locking one mutex twice is
    // undefined.
    std::scoped_lock lock(mu_, other.mu_);
    claims_ = other.claims_;
    return *this;
}

// The pair's old entry is removed first, so each request is held once and its ten minutes start
// again. New entries go to the back, so the front is the oldest and is dropped when a 257th
// arrives.
void RefusedClaims::remember(const std::string& machine, const std::string& id) {
    const std::int64_t now = now_ms();
    std::lock_guard lock(mu_);
    std::erase_if(claims_, [&](const Claim& r) { return r.machine == machine && r.id == id; });
    claims_.push_back({machine, id, now});
    while (claims_.size() > WATCH_CLAIM_REFUSALS_KEPT) claims_.pop_front();
}

// For a refusal at 1'000'000 ms the answer is true at 1'599'999 and false at 1'600'000. It is also
// false at 999'999, when the clock now stands before the refusal.
bool RefusedClaims::recent(const std::string& machine, const std::string& id) const {
    const std::int64_t now = now_ms();
    std::lock_guard lock(mu_);
    return std::any_of(claims_.begin(), claims_.end(), [&](const Claim& r) {
        // A clock set back does not hold a request out longer than the rule says.
        return r.machine == machine && r.id == id && now >= r.at_ms && now - r.at_ms < WATCH_CLAIM_REFUSAL_MS;
    });
}

} // namespace app::chief::chief_watch

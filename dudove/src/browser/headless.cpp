/*
 * Runs one headless Chromium over CDP and gives agents isolated browser contexts, each with its
 * own cookies and tabs. Two paths change contexts: new_tab on the caller's thread, and a worker
 * thread that drains a command queue; both hold ops_lock for the whole operation. The shared state
 * sits under st_mu, which is released before a CDP command goes out, so the code checks the state
 * again after a reply. An epoch numbers each adopted Chromium, and work carrying an old epoch is
 * dropped. When Chromium dies or can't be controlled, chromium_lost clears the contexts and tabs,
 * and the next new_tab launches a new one within a restart budget.
 */
#include "browser/headless.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include "browser/files.hpp"
#include "browser/site.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/url.hpp"

namespace dudove::browser::headless {

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Time limit of each CDP command sent with it, and also the longest wait in new_tab for a created
// target to be attached.
constexpr auto CMD_LIMIT = 10s;
// Sliding window of the launch budget: ensure_transport forgets launches older than this before it
// counts the rest.
constexpr auto WINDOW = 600s;
constexpr std::size_t MAX_TABS = 10;
const char* const BUDGET_SPENT =
    "navigateur arrêté trop souvent (3 redémarrages en 10 min) — vérifie l'installation ou redémarre dudove";
const char* const NOT_GRANTED = "site non autorisé pour toi — demande-le avec browser_request_site";
const char* const OFF_SITES = "la page a quitté les sites autorisés — onglet remis à zéro";

common::Error err(std::string text) { return backend_error(std::move(text)); }

// Adapts spawn_owned to the Spawner type that loops.start takes; adopt passes it for the CDP event
// loop.
const common::Spawner loop_spawner = [](std::string name, std::function<void(std::stop_token)> body) {
    return common::spawn_owned(std::move(name), std::move(body));
};

// The lowered host of a cookie and whether it is host-only; nothing for a cookie out of any site.
std::optional<std::pair<std::string, bool>> cookie_host(const CdpCookie& c) {
    // An explicit domain wins over the url and makes the cookie a domain cookie: ".Example.com"
    // gives {"example.com", false}. Leading dots are stripped so that the name can be compared
    // with a site.
    if (c.domain) {
        std::string_view d = *c.domain;
        while (!d.empty() && d.front() == '.') d.remove_prefix(1);
        return std::make_pair(common::text::ascii_lower(d), false);
    }
    if (c.url) {
        auto u = common::url::parse(*c.url);
        if (!u || !u->host || u->host->empty()) return std::nullopt;
        return std::make_pair(common::text::ascii_lower(*u->host), true);
    }
    return std::nullopt;
}

} // namespace

// ---- Channels

bool CmdChannel::send(Cmd c) {
    // Refuses once closed, so the sender learns that the order will not run. The queue has no
    // length limit, and a send doesn't wait for the worker.
    std::lock_guard lock(mu);
    if (closed) return false;
    queue.push_back(std::move(c));
    cv.notify_one();
    return true;
}

// Blocks until there is an order or the channel is closed. Orders queued before the close are
// still handed out one by one; nothing is returned only when the queue is empty too, and this ends
// the worker's loop.
std::optional<Cmd> CmdChannel::recv() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return closed || !queue.empty(); });
    if (queue.empty()) return std::nullopt;
    Cmd c = std::move(queue.front());
    queue.pop_front();
    return c;
}

// Wakes a blocked recv but keeps what is already queued.
void CmdChannel::close() {
    std::lock_guard lock(mu);
    closed = true;
    cv.notify_all();
}

// Doesn't block: with four attachments already waiting, a fifth is refused and false tells the
// sender. This way a slow reader in new_tab can't hold up the thread that delivers the events.
bool AttachChannel::try_send(std::pair<std::string, std::string> v) {
    std::lock_guard lock(mu);
    if (closed || queue.size() >= 4) return false;
    queue.push_back(std::move(v));
    cv.notify_one();
    return true;
}

// Takes a fixed point in time rather than a duration, so a caller that loops over several
// attachments keeps one overall limit. Nothing is returned on timeout, or when the channel is
// closed and drained; the caller can't tell the two apart.
std::optional<std::pair<std::string, std::string>> AttachChannel::recv_until(SteadyClock::time_point deadline) {
    std::unique_lock lock(mu);
    if (!cv.wait_until(lock, deadline, [&] { return closed || !queue.empty(); })) return std::nullopt;
    if (queue.empty()) return std::nullopt;
    auto v = std::move(queue.front());
    queue.pop_front();
    return v;
}

void AttachChannel::close() {
    std::lock_guard lock(mu);
    closed = true;
    cv.notify_all();
}

// Latches the event: a load that fires before anyone waits is kept for the next wait_for. Several
// posts before a wait count as one.
void LoadSignal::post() {
    std::lock_guard lock(mu);
    if (closed) return;
    fired = true;
    cv.notify_all();
}

// Ends present and future waits at once, for a tab that is removed or a Chromium that is lost. A
// post that came before the close is still reported.
void LoadSignal::close() {
    std::lock_guard lock(mu);
    closed = true;
    cv.notify_all();
}

// True only when a load was posted. The flag is consumed, so the next call waits for a new load; a
// timeout or a close without a post gives false.
bool LoadSignal::wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, limit, [&] { return fired || closed; });
    return std::exchange(fired, false);
}

// ---- St bookkeeping

std::optional<Tab> St::remove_tab(const std::string& tab_id) {
    // The caller holds st_mu. Tabs, sessions, loads and worlds are tied together by the session,
    // so all four entries must go at once, or a later event or script could find a session whose
    // tab is gone.
    auto it = tabs.find(tab_id);
    if (it == tabs.end()) return std::nullopt;
    // Moved out before the erase because tab.session is still needed as the key of the other maps.
    Tab tab = std::move(it->second);
    tabs.erase(it);
    sessions.erase(tab.session);
    if (auto l = loads.find(tab.session); l != loads.end()) {
        // Closed before it is dropped: a waiter may hold its own shared_ptr to the signal and
        // would otherwise sit out its full limit.
        l->second->close();
        loads.erase(l);
    }
    worlds.erase(tab.session);
    return tab;
}

// Detaches the agent's context from the state and returns its id. The caller holds st_mu and must
// then dispose of the context in Chromium after releasing the lock, since dispose takes it again
// when Chromium has died. The agent's entry and its granted sites stay, so a new context can be
// made later.
std::optional<std::string> St::take_context(const std::string& agent) {
    std::optional<std::string> taken;
    if (auto it = agents.find(agent); it != agents.end()) {
        it->second.context_sites.clear();
        it->second.cookie_sites.clear();
        taken = std::exchange(it->second.context, std::nullopt);
    }
    // The ids are collected first because remove_tab erases from st.tabs, which would invalidate
    // the iterator of the loop over it.
    std::vector<std::string> ids;
    for (const auto& [id, tab] : tabs)
        if (tab.agent == agent) ids.push_back(id);
    for (const auto& id : ids) remove_tab(id);
    return taken;
}

// The caller holds st_mu. Closing the channel first wakes a new_tab that is blocked in recv_until,
// instead of leaving it there until its deadline.
void St::clear_waiter() {
    if (waiter) waiter->first->close();
    waiter.reset();
}

// ---- Contexts worker

void Shared::run(std::weak_ptr<Shared> weak, std::shared_ptr<CmdChannel> channel) {
    // Body of the worker thread. It holds only a weak reference while it waits, so an idle worker
    // doesn't keep Shared alive; the strong one lasts for a single order.
    while (auto next = channel->recv()) {
        auto self = weak.lock();
        if (!self) return;
        // Held for the whole order, CDP calls included, so that creating, filling and disposing of
        // contexts can't interleave with new_tab. It is always taken before st_mu. Being declared
        // after self, it is released before self lets go of the mutex's owner.
        std::lock_guard ops(self->ops_lock);
        std::visit(
            [&](auto& c) {
                using T = std::decay_t<decltype(c)>;
                // An order belongs to the Chromium it was queued for. If that one has been
                // replaced or has died, its contexts went with it and there is nothing left to do.
                // The return here and those below leave the visitor only, and the loop goes on to
                // the next order.
                auto t = self->transport_for(c.epoch);
                if (!t) return;
                if constexpr (std::is_same_v<T, cmd::CreateContext>) {
                    {
                        // Skips the work when the agent is gone, its generation has moved on since
                        // the order was queued, or new_tab has already made a context.
                        std::lock_guard lock(self->st_mu);
                        auto it = self->st.agents.find(c.agent);
                        if (it == self->st.agents.end() || it->second.generation != c.generation || it->second.context)
                            return;
                    }
                    auto made = self->create_context(t, c.epoch, c.agent, c.cookies);
                    if (!made) {
                        common::log::error("navigateur: contexte non créé (recréé au prochain onglet)",
                                           {{"agent", c.agent}, {"error", made.error()}});
                        return;
                    }
                    // st_mu was free during the CDP calls, so the same three conditions are tested
                    // again before the context is recorded. One that no longer matches is disposed
                    // of, otherwise it would live on in Chromium with its cookies and no owner.
                    bool recorded = false;
                    {
                        std::lock_guard lock(self->st_mu);
                        auto it = self->st.agents.find(c.agent);
                        if (it != self->st.agents.end() && it->second.generation == c.generation && !it->second.context) {
                            it->second.context = made->first;
                            it->second.context_sites = std::set<std::string>(it->second.sites.begin(), it->second.sites.end());
                            it->second.cookie_sites = made->second;
                            recorded = true;
                        }
                    }
                    if (!recorded) self->dispose(t, c.epoch, made->first);
                } else if constexpr (std::is_same_v<T, cmd::Inject>) {
                    // Whether the agent still has the very context this order names. Call it with
                    // st_mu held.
                    auto current = [&] {
                        auto it = self->st.agents.find(c.agent);
                        return it != self->st.agents.end() && it->second.context == c.context;
                    };
                    {
                        std::lock_guard lock(self->st_mu);
                        if (!current()) return;
                    }
                    auto placed = self->put_cookies(t, c.epoch, c.agent, c.context, c.cookies);
                    if (placed) {
                        std::lock_guard lock(self->st_mu);
                        // The subscript can't insert an empty agent here, since current() has just
                        // found the entry under the same lock.
                        if (current()) self->st.agents[c.agent].cookie_sites.insert(placed->begin(), placed->end());
                        return;
                    }
                    // After a failed command it is unknown which cookies are in the context, so
                    // the whole context is destroyed. A later tab starts with a new one and a full
                    // batch.
                    common::log::error("navigateur: cookies non posés — contexte détruit",
                                       {{"agent", c.agent}, {"error", placed.error()}});
                    std::optional<std::string> taken;
                    {
                        std::lock_guard lock(self->st_mu);
                        // Taken only if the agent still uses this context; one that has been
                        // replaced in the meantime must not be torn down by an old order.
                        if (current()) taken = self->st.take_context(c.agent);
                    }
                    if (taken) self->dispose(t, c.epoch, *taken);
                } else {
                    self->dispose(t, c.epoch, c.context);
                }
            },
            *next);
    }
}

// Gives the transport only if it is alive and still the one of that epoch: an order of epoch 4
// gets nothing once epoch 5 has been adopted.
std::shared_ptr<CdpTransport> Shared::transport_for(std::uint64_t epoch) {
    std::lock_guard lock(st_mu);
    if (st.transport && st.epoch == epoch && st.transport->alive()) return st.transport;
    return nullptr;
}

// Called after a failed command to tell a refusal by a living Chromium from the death of Chromium;
// only the latter clears the state. The caller must not hold st_mu, which chromium_lost takes.
void Shared::check_dead(const std::shared_ptr<CdpTransport>& t, std::uint64_t epoch) {
    if (t && !t->alive()) chromium_lost(epoch);
}

// Creates the context, denies downloads in it, then places the cookies, and returns its id with
// the sites that received a cookie. It records nothing: the caller holds ops_lock and must either
// store the id in the agent's entry or dispose of it. Once the id is known, each failure disposes
// of the context before returning.
Result<std::pair<std::string, std::set<std::string>>> Shared::create_context(const std::shared_ptr<CdpTransport>& t,
                                                                             std::uint64_t epoch,
                                                                             const std::string& agent,
                                                                             const CookieBatch& batch) {
    auto made = t->send("Target.createBrowserContext", Json::object(), std::nullopt, CMD_LIMIT);
    if (!made) {
        check_dead(t, epoch);
        return std::unexpected(made.error());
    }
    // find is called only on an object, and end() stands in for any other reply, so a malformed
    // answer becomes an error instead of a JSON exception.
    auto id = made->is_object() ? made->find("browserContextId") : made->end();
    if (!made->is_object() || id == made->end() || !id->is_string())
        return std::unexpected(err("cdp: contexte sans identifiant"));
    const std::string context = id->get<std::string>();
    // Set before any cookie or page exists in the context. If it fails the context is not used at
    // all, so no tab runs in one where downloads are allowed.
    auto deny = t->send("Browser.setDownloadBehavior", Json{{"behavior", "deny"}, {"browserContextId", context}},
                        std::nullopt, CMD_LIMIT);
    if (!deny) {
        check_dead(t, epoch);
        dispose(t, epoch, context);
        return std::unexpected(deny.error());
    }
    auto placed = put_cookies(t, epoch, agent, context, batch);
    if (!placed) {
        dispose(t, epoch, context);
        return std::unexpected(placed.error());
    }
    common::log::info("navigateur: contexte isolé créé (téléchargements refusés)", {{"agent", agent}});
    return std::make_pair(context, std::move(*placed));
}

Result<std::set<std::string>> Shared::put_cookies(const std::shared_ptr<CdpTransport>& t, std::uint64_t epoch,
                                                  const std::string& agent, const std::string& context,
                                                  const CookieBatch& batch) {
    // Gathers the sites with at least one cookie kept, not all the sites of the batch. A site
    // whose cookies were all dropped is absent, and an empty result is a success.
    std::set<std::string> sites;
    Json kept = Json::array();
    std::size_t dropped = 0;
    for (const auto& [site, cookies] : batch) {
        for (const auto& c : cookies) {
            auto host = cookie_host(c);
            // Each cookie must belong to the site it was filed under. One listed for example.com
            // with the domain other.org is counted as dropped, so a grant for one site can't bring
            // in a session for another.
            if (host && site::cookie_in_site(host->first, host->second, site)) {
                kept.push_back(to_json(c));
                sites.insert(site);
            } else {
                ++dropped;
            }
        }
    }
    if (dropped) common::log::warn("navigateur: cookies hors de leur site écartés", {{"agent", agent}, {"dropped", dropped}});
    if (kept.empty()) return sites;
    // Read now because kept is moved into params on the next line.
    const std::size_t count = kept.size();
    Json params{{"browserContextId", context}, {"cookies", std::move(kept)}};
    auto r = t->send("Storage.setCookies", params, std::nullopt, CMD_LIMIT);
    // Wipes the cookie values from the request as soon as it has been sent, before the result is
    // looked at, so that the error path is covered too.
    cdp::wipe_json(params);
    if (!r) {
        check_dead(t, epoch);
        return std::unexpected(r.error());
    }
    common::log::info("navigateur: cookies posés dans le contexte",
                      {{"agent", agent}, {"sites", sites.size()}, {"cookies", count}});
    return sites;
}

// Destroys a context or, if that can't be done, the whole Chromium. On return the context is gone
// either way, which is why callers get no result to check. Call it without st_mu.
void Shared::dispose(const std::shared_ptr<CdpTransport>& t, std::uint64_t epoch, const std::string& context) {
    if (!t->alive()) {
        chromium_lost(epoch);
        return;
    }
    auto r = t->send("Target.disposeBrowserContext", Json{{"browserContextId", context}}, std::nullopt, CMD_LIMIT);
    if (r) {
        common::log::info("navigateur: contexte détruit");
        return;
    }
    if (!t->alive()) chromium_lost(epoch);
    common::log::error("navigateur: contexte non détruit — Chromium arrêté", {{"error", r.error()}});
    // Stopping Chromium costs the other agents their contexts too, but a context that refuses to
    // go would keep its cookies and pages alive.
    chromium_lost(epoch);
}

// The single way from a running Chromium to none. It may be called several times and from several
// threads: the first call for an epoch takes the transport and later ones return at once. Agents
// keep their sites and generation and lose only what lived inside Chromium.
void Shared::chromium_lost(std::uint64_t epoch) {
    std::shared_ptr<CdpTransport> taken;
    std::unique_ptr<Egress> proxy;
    {
        std::lock_guard lock(st_mu);
        // The epoch test keeps a late report about an old Chromium from stopping its successor: a
        // failure seen in epoch 4 does nothing once st.epoch is 5.
        if (st.epoch != epoch || !st.transport) return;
        for (auto& [id, a] : st.agents) {
            a.context.reset();
            a.context_sites.clear();
            a.cookie_sites.clear();
        }
        // The signals are closed before the map is cleared, so that threads waiting for a page
        // load wake up now.
        for (auto& [s, l] : st.loads) l->close();
        st.tabs.clear();
        st.sessions.clear();
        st.loads.clear();
        st.worlds.clear();
        st.clear_waiter();
        proxy = std::move(st.egress);
        taken = std::move(st.transport);
    }
    // Done on the local pointer after the lock is released. The state already shows no transport,
    // so no other thread can pick this one up while it stops.
    taken->shutdown();
    proxy.reset(); // outside the lock: the proxy joins its threads
    common::log::warn("navigateur: Chromium arrêté — contextes perdus (relance au prochain onglet)", {{"epoch", epoch}});
}

// ---- Launch

Result<std::pair<std::shared_ptr<CdpTransport>, std::uint64_t>> Shared::ensure_transport() {
    // Returns the running Chromium or launches one. new_tab calls it with ops_lock held, which
    // keeps two callers from launching at the same time. The launch itself runs without st_mu.
    if (auto live = live_transport()) return *live;
    {
        std::lock_guard lock(st_mu);
        const auto now = clock.steady_now();
        while (!st.launches.empty() && now - st.launches.front() > WINDOW) st.launches.pop_front();
        // A one-time pass: the flag is consumed here, and the launch is neither counted nor
        // refused, even with the budget spent.
        if (st.free_relaunch) {
            st.free_relaunch = false;
            // The budget allows four launches per window: the first start and three restarts. With
            // 0 to 3 launches recorded a new one passes; with 4 it is refused until the oldest is
            // more than 600 s old.
            common::log::info("navigateur: relance après une coupure (hors budget)");
        } else if (st.launches.size() > 3) {
            common::log::error("navigateur: trop de redémarrages — plus de relance", {{"launches", st.launches.size()}});
            return std::unexpected(err(BUDGET_SPENT));
        } else {
            // Counted before the attempt, so a launch that fails uses up budget as well. This
            // stops a Chromium that can't start from being tried over and over.
            st.launches.push_back(now);
        }
    }
    if (!launcher) return std::unexpected(err("navigateur arrêté"));
    auto launched = launcher();
    if (!launched) return std::unexpected(launched.error());
    // A copy is kept because the original is moved into adopt and the liveness test below still
    // needs it.
    auto t = launched->transport;
    const std::uint64_t e = adopt(std::move(launched->transport), std::move(launched->egress));
    // adopt returns an epoch even when it had to stop Chromium again, so its failure shows only
    // here.
    if (!t->alive()) return std::unexpected(err("navigateur arrêté"));
    common::log::info("navigateur: Chromium prêt", {{"epoch", e}});
    return std::make_pair(std::move(t), e);
}

// Makes the transport the current one, under a new epoch, then sets up its events. Contexts and
// tabs are not cleared here; that is chromium_lost's part, which has run when an earlier Chromium
// was found dead.
std::uint64_t Shared::adopt(std::shared_ptr<CdpTransport> transport, std::unique_ptr<Egress> proxy) {
    auto events = transport->take_events();
    std::uint64_t e;
    std::shared_ptr<CdpTransport> previous;
    std::unique_ptr<Egress> previous_proxy;
    {
        std::lock_guard lock(st_mu);
        e = ++st.epoch;
        previous = std::exchange(st.transport, transport);
        previous_proxy = std::exchange(st.egress, std::move(proxy));
    }
    // Released outside the lock, as ending a proxy joins its threads.
    previous_proxy.reset();
    previous.reset();
    // Started before auto-attach is switched on, so that a reader is ready for the first attach
    // events. The loop gets weak references and so keeps neither Shared nor the transport alive.
    // The receiver sits in a shared_ptr because std::function needs a closure that can be copied.
    auto started = loops.start(
        loop_spawner, "cdp-events",
        [weak = weak_from_this(), wt = std::weak_ptr<CdpTransport>(transport),
         ev = std::make_shared<cdp::EventReceiver>(std::move(events))](std::stop_token) mutable {
            event_loop(weak, wt, std::move(*ev));
        },
        "navigateur arrêté");
    if (!started) common::log::error("navigateur: boucle des évènements CDP non lancée", {{"error", started.error()}});

    // New pages are attached by themselves and start paused until the debugger lets them run, so
    // they can be set up before their content executes. With flatten, each page is addressed by a
    // session id on the same connection. The filter limits this to targets of type page.
    Json auto_attach{{"autoAttach", true},
                     {"waitForDebuggerOnStart", true},
                     {"flatten", true},
                     {"filter", Json::array({Json{{"type", "page"}, {"exclude", false}}})}};
    // Without auto-attach new_tab would never receive a session, so failure stops this Chromium.
    // Target discovery, below, is not vital and its failure is only logged.
    if (auto r = transport->send("Target.setAutoAttach", auto_attach, std::nullopt, CMD_LIMIT); !r) {
        common::log::error("navigateur: rattachement automatique impossible — Chromium arrêté", {{"error", r.error()}});
        chromium_lost(e);
        return e;
    }
    if (auto r = transport->send("Target.setDiscoverTargets", Json{{"discover", true}}, std::nullopt, CMD_LIMIT); !r)
        common::log::warn("navigateur: découverte des cibles impossible", {{"error", r.error()}});
    return e;
}

// The environment variable replaces the default path when it is set and not empty. Whether the
// file exists is tested by daemon_backend.
std::filesystem::path chrome_bin() {
    const char* env = std::getenv("KESTRUNE_CHROME");
    if (env && *env) return env;
    return "/opt/kestrune/browser/current/chrome-headless-shell";
}

// Returns a closure and starts nothing yet; ensure_transport calls it for each launch, so the
// folders are checked again at every restart.
Launcher launch_chromium(std::filesystem::path browser_dir, std::filesystem::path bin, egress::Seams seams) {
    return [browser_dir = std::move(browser_dir), bin = std::move(bin), seams = std::move(seams)]() -> Result<Launched> {
        // The parent comes first: the profile folder lies inside it, and ensure_dir may set the
        // parent aside and renew it.
        if (auto ok = ensure_dir(browser_dir, true); !ok) return std::unexpected(err(ok.error().text));
        const auto profile = browser_dir / "chrome-profile";
        if (auto ok = ensure_dir(profile, false); !ok) return std::unexpected(err(ok.error().text));
        // The proxy must run before Chromium, whose command line takes its arguments from it. If
        // the spawn then fails, the proxy ends with the local unique_ptr.
        auto proxy = Egress::launch(seams);
        if (!proxy) return std::unexpected(err(proxy.error()));
        auto t = cdp::PipeTransport::spawn_with(bin, profile, (*proxy)->proxy_args());
        if (!t) return std::unexpected(t.error());
        return Launched{std::move(*t), std::move(*proxy)};
    };
}

std::shared_ptr<Backend> daemon_backend(const std::filesystem::path& browser_dir) {
    const auto bin = chrome_bin();
    struct stat st{};
    // stat follows links, so a link to a regular file is accepted, while a folder is not. The
    // choice is made once per call: a backend built without Chromium keeps giving its message even
    // if Chromium is installed later.
    if (::stat(bin.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        common::log::info("navigateur: Chromium sans écran trouvé (lancé au premier usage)", {{"bin", bin.string()}});
        return HeadlessBackend::build(launch_chromium(browser_dir, bin));
    }
    common::log::warn("navigateur: Chromium absent", {{"bin", bin.string()}});
    return std::make_shared<NullBackend>("navigateur non installé sur ce serveur (Installer → Navigateur pour les agents)");
}

// ---- Backend life

std::shared_ptr<HeadlessBackend> HeadlessBackend::build(Launcher launcher, const common::Clock& clock) {
    std::shared_ptr<HeadlessBackend> b(new HeadlessBackend());
    auto channel = std::make_shared<CmdChannel>();
    b->shared_ = std::make_shared<Shared>(std::move(launcher), clock);
    b->shared_->commands = channel;
    // The thread owns the channel but has only a weak reference to Shared; a strong one would keep
    // Shared alive for as long as the worker waits.
    auto th = common::spawn_owned("cdp-contexts", [weak = std::weak_ptr<Shared>(b->shared_), channel](std::stop_token) {
        Shared::run(weak, channel);
    });
    if (th) b->contexts_ = std::move(*th);
    else common::log::error("navigateur: fil des contextes non lancé", {{"error", th.error()}});
    return b;
}

// The order matters. The transport is taken out of the state first, so transport_for refuses the
// orders still queued and the worker drains them without effect. Then the channel is closed and
// the worker joined, then the event loops end, and the proxy goes last, after the Chromium that
// uses it.
HeadlessBackend::~HeadlessBackend() {
    std::shared_ptr<CdpTransport> t;
    std::unique_ptr<Egress> proxy;
    {
        std::lock_guard lock(shared_->st_mu);
        t = std::move(shared_->st.transport);
        proxy = std::move(shared_->st.egress);
        shared_->st.clear_waiter();
    }
    if (t) t->shutdown();
    {
        // post_cmd uses the channel under the same mutex, so a send comes either before the close
        // or after it, when it is refused and logged.
        std::lock_guard lock(shared_->commands_mu);
        shared_->commands->close();
    }
    if (contexts_.joinable()) contexts_.join();
    t.reset();
    // Each loop ends as its Chromium's reader closes the queue.
    shared_->loops.close();
    proxy.reset();
}

// ---- Primitives

std::optional<std::pair<std::shared_ptr<CdpTransport>, std::uint64_t>> Shared::live_transport() {
    // Transport and epoch are copied under one lock so that they belong together. The liveness
    // test comes after its release because chromium_lost takes st_mu itself.
    std::shared_ptr<CdpTransport> t;
    std::uint64_t e;
    {
        std::lock_guard lock(st_mu);
        if (!st.transport) return std::nullopt;
        t = st.transport;
        e = st.epoch;
    }
    if (t->alive()) return std::make_pair(std::move(t), e);
    chromium_lost(e);
    return std::nullopt;
}

void Shared::post_cmd(Cmd c) {
    std::lock_guard lock(commands_mu);
    if (!commands->send(std::move(c))) common::log::error("navigateur: fil des contextes arrêté — ordre perdu");
}

// Returns a copy of the sites granted now, so that checks don't hold the lock; an unknown agent
// has none.
std::vector<std::string> Shared::agent_sites(const std::string& agent) {
    std::lock_guard lock(st_mu);
    auto it = st.agents.find(agent);
    return it == st.agents.end() ? std::vector<std::string>{} : it->second.sites;
}

Result<std::pair<std::string, std::string>> Shared::target_info(const std::shared_ptr<CdpTransport>& t,
                                                               std::uint64_t epoch, const std::string& target) {
    // Sent without a session, so the browser answers and not the page. A reply without targetInfo
    // gives two empty strings, and the title, which the page chooses, is cut to 300 characters.
    auto r = t->send("Target.getTargetInfo", Json{{"targetId", target}}, std::nullopt, CMD_LIMIT);
    if (!r) {
        check_dead(t, epoch);
        return std::unexpected(r.error());
    }
    std::string url, title;
    if (r->is_object())
        if (auto info = r->find("targetInfo"); info != r->end() && info->is_object()) {
            url = common::json::text_at(*info, "url");
            title = std::string(common::text::take_scalars(common::json::text_at(*info, "title"), 300));
        }
    return std::make_pair(std::move(url), std::move(title));
}

void Shared::close_target(const std::shared_ptr<CdpTransport>& t, std::uint64_t epoch, const std::string& tab_id,
                          const std::string& target) {
    {
        std::lock_guard lock(st_mu);
        // Removed from the state before Chromium is asked, so the tab can't be used while it
        // closes. If the command fails, the tab stays unknown to agents all the same.
        st.remove_tab(tab_id);
    }
    auto r = t->send("Target.closeTarget", Json{{"targetId", target}}, std::nullopt, CMD_LIMIT);
    if (!r) {
        check_dead(t, epoch);
        common::log::warn("navigateur: onglet non fermé", {{"error", r.error()}});
    }
}

Result<Json> Shared::tab_call(const std::shared_ptr<CdpTransport>& t, std::uint64_t epoch, std::string_view method,
                              const Json& params, const std::string& session, std::chrono::milliseconds limit) {
    auto r = t->send(method, params, session, limit);
    if (!r) check_dead(t, epoch);
    return r;
}

// Checks where the tab is now, since a link, a redirect or a script may have moved it since the
// last check. The sites are read afresh, so a site taken back counts at once. Off the sites, the
// tab is sent to about:blank and the error is returned even if that navigation fails.
Done Shared::enforce_sites(const std::shared_ptr<CdpTransport>& t, std::uint64_t epoch, const Tab& tab,
                           const std::string& agent, std::string_view op) {
    auto info = target_info(t, epoch, tab.target);
    if (!info) return std::unexpected(info.error());
    const std::string& url = info->first;
    if (url == "about:blank" || check_url(agent_sites(agent), url)) return {};
    common::log::warn("navigateur: onglet hors des sites autorisés — remis à zéro",
                      {{"agent", agent}, {"site", host_of(url)}, {"op", op}});
    if (auto r = t->send("Page.navigate", Json{{"url", "about:blank"}}, tab.session, CMD_LIMIT); !r) check_dead(t, epoch);
    return std::unexpected(err(OFF_SITES));
}

// Runs a script in an isolated world: it sees the page's DOM but not the page's own variables, and
// the page can't reach the script's. The world is cached per session and made again at most once
// per call.
Result<Json> Shared::eval_isolated(const std::shared_ptr<CdpTransport>& t, std::uint64_t epoch, const Tab& tab,
                                   const std::string& script) {
    bool retried = false;
    for (;;) {
        std::optional<std::int64_t> world;
        {
            std::lock_guard lock(st_mu);
            if (auto it = st.worlds.find(tab.session); it != st.worlds.end()) world = it->second;
        }
        bool fresh = false;
        if (!world) {
            // The target id serves as frame id, since for a page CDP gives the main frame the same
            // id.
            auto made = t->send("Page.createIsolatedWorld", Json{{"frameId", tab.target}, {"worldName", "kestrune-agent"}},
                                tab.session, CMD_LIMIT);
            if (!made) {
                check_dead(t, epoch);
                return std::unexpected(made.error());
            }
            auto id = made->is_object() ? made->find("executionContextId") : made->end();
            // nlohmann counts unsigned numbers as integers, so one above INT64_MAX, such as
            // 9223372036854775808, is refused here instead of turning negative in the conversion.
            if (!made->is_object() || id == made->end() || !id->is_number_integer() ||
                (id->is_number_unsigned() && id->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)))
                return std::unexpected(err("cdp: monde isolé sans identifiant"));
            world = id->get<std::int64_t>();
            std::lock_guard lock(st_mu);
            st.worlds[tab.session] = *world;
            fresh = true;
        }
        auto r = t->send("Runtime.evaluate",
                         Json{{"expression", script},
                              {"contextId", *world},
                              {"returnByValue", true},
                              {"awaitPromise", false},
                              {"userGesture", true}},
                         tab.session, CMD_LIMIT);
        if (!r) {
            check_dead(t, epoch);
            // A navigation destroys the worlds of a page, so a cached id may be stale: it is
            // forgotten and the loop makes a new world. A failure in a world made just now, or on
            // a second pass, has another cause and is returned.
            if (!fresh && !retried && t->alive()) {
                common::log::debug("navigateur: monde isolé périmé — recréé", {{"error", r.error()}});
                std::lock_guard lock(st_mu);
                st.worlds.erase(tab.session);
                retried = true;
                continue;
            }
            return std::unexpected(r.error());
        }
        // The command succeeded but the script threw. The details come from the page and are left
        // out of the error.
        if (r->is_object() && r->contains("exceptionDetails"))
            return std::unexpected(err("la page a refusé l'action (élément ou sélecteur invalide)"));
        if (r->is_object())
            if (auto res = r->find("result"); res != r->end() && res->is_object())
                if (auto v = res->find("value"); v != res->end()) return *v;
        // A script that yields undefined has no value in the reply; it becomes JSON null, like a
        // real null.
        return Json(nullptr);
    }
}

Result<std::optional<std::string>> Shared::eval_handle(const std::shared_ptr<CdpTransport>& t, std::uint64_t epoch,
                                                       const Tab& tab, const std::string& script) {
    // A trivial script is run first to use eval_isolated's recovery: afterwards the cached world
    // has just been proven to work, and the real script is sent once.
    if (auto ok = eval_isolated(t, epoch, tab, "true"); !ok) return std::unexpected(ok.error());
    std::optional<std::int64_t> world;
    {
        std::lock_guard lock(st_mu);
        if (auto it = st.worlds.find(tab.session); it != st.worlds.end()) world = it->second;
    }
    if (!world) return std::unexpected(err("cdp: monde isolé indisponible"));
    // With returnByValue off, the reply holds a handle to the object instead of a copy. A script
    // that gives null, such as querySelector without a match, has no objectId and yields an empty
    // optional, which is not an error.
    auto r = t->send("Runtime.evaluate",
                     Json{{"expression", script}, {"contextId", *world}, {"returnByValue", false}, {"awaitPromise", false}},
                     tab.session, CMD_LIMIT);
    if (!r) {
        check_dead(t, epoch);
        return std::unexpected(r.error());
    }
    if (r->is_object() && r->contains("exceptionDetails"))
        return std::unexpected(err("la page a refusé l'action (élément ou sélecteur invalide)"));
    if (r->is_object())
        if (auto res = r->find("result"); res != r->end() && res->is_object())
            if (auto id = res->find("objectId"); id != res->end() && id->is_string())
                return std::optional<std::string>(id->get<std::string>());
    return std::optional<std::string>{};
}

// Another agent's tab gives the same error as one that doesn't exist, so its existence isn't
// revealed. The handle is a snapshot with its own transport reference and epoch; the tab may be
// gone by the time it is used.
Result<TabHandle> HeadlessBackend::tab_for(const std::string& agent, const std::string& tab) {
    std::lock_guard lock(shared_->st_mu);
    auto& st = shared_->st;
    auto it = st.tabs.find(tab);
    if (it == st.tabs.end() || it->second.agent != agent || !st.transport) return std::unexpected(err("onglet inconnu"));
    return TabHandle{st.transport, st.epoch, it->second};
}

// Opens a blank tab in the agent's context, creating Chromium and the context when needed. If the
// sites or the context change on the way, it starts over with fresh values: attempts 1 and 2 may
// restart, and the third gives an error. ops is local to one pass, so a restart releases it and
// lets the worker proceed.
Result<OpenedTab> HeadlessBackend::new_tab(const std::string& agent, const std::string& url_in) {
    auto& sh = *shared_;
    for (int attempt = 1;; ++attempt) {
        std::vector<std::string> sites;
        std::uint64_t gen = 0;
        bool needs_context;
        {
            std::lock_guard lock(sh.st_mu);
            bool has_context = false;
            if (auto it = sh.st.agents.find(agent); it != sh.st.agents.end()) {
                sites = it->second.sites;
                gen = it->second.generation;
                has_context = it->second.context.has_value();
            }
            // A context recorded under a dead Chromium counts as missing, since ensure_transport
            // will clear it.
            needs_context = !has_context || !sh.st.transport || !sh.st.transport->alive();
        }
        auto site = check_url(sites, url_in);
        if (!site) return std::unexpected(site.error());
        // The dereference relies on check_url having accepted the same text just above.
        const std::string url = common::url::parse(url_in)->href();
        CookieBatch batch;
        if (needs_context) {
            std::optional<Source> source;
            {
                std::lock_guard lock(sh.source_mu);
                source = sh.source;
            }
            // The cookies are read before ops_lock is taken, so a slow source doesn't hold up the
            // worker. The generation noted above shows later whether they still match the grants.
            if (source && source->cookies)
                for (const auto& s : sites) batch.emplace_back(s, source->cookies(s));
        }

        std::unique_lock ops(sh.ops_lock);
        auto live = sh.ensure_transport();
        if (!live) return std::unexpected(live.error());
        auto [t, epoch] = *live;
        auto changed = [&]() -> std::optional<common::Error> {
            if (attempt >= 3) return err("navigateur occupé (sites changés pendant l'ouverture) — réessaie");
            return std::nullopt;
        };
        std::optional<std::string> context;
        {
            std::lock_guard lock(sh.st_mu);
            auto it = sh.st.agents.find(agent);
            if (it == sh.st.agents.end()) return std::unexpected(err(NOT_GRANTED));
            // A changed generation means that sites and batch are out of date. The second case is
            // a context that was there at first and has vanished since: no cookies were read for
            // it, so the pass must be repeated rather than create one without them.
            if (it->second.generation != gen || (!needs_context && !it->second.context)) {
                if (auto e = changed()) return std::unexpected(*e);
                continue;
            }
            std::size_t count = 0;
            for (const auto& [id, tab] : sh.st.tabs)
                if (tab.agent == agent) ++count;
            if (count >= MAX_TABS) return std::unexpected(err("trop d'onglets ouverts — ferme-en un (browser_close_tab)"));
            // May be set even though needs_context was true, if the worker created one in the
            // meantime; it is then used and the batch is left aside.
            context = it->second.context;
        }
        if (!context) {
            auto made = sh.create_context(t, epoch, agent, batch);
            if (!made) return std::unexpected(made.error());
            bool recorded = false;
            {
                std::lock_guard lock(sh.st_mu);
                auto it = sh.st.agents.find(agent);
                // The generation is compared again because the grants could change during the CDP
                // calls. A context filled for the old sites is disposed of, not recorded.
                if (it != sh.st.agents.end() && it->second.generation == gen && !it->second.context) {
                    it->second.context = made->first;
                    it->second.context_sites = std::set<std::string>(sites.begin(), sites.end());
                    it->second.cookie_sites = made->second;
                    recorded = true;
                }
            }
            if (!recorded) {
                sh.dispose(t, epoch, made->first);
                if (auto e = changed()) return std::unexpected(*e);
                continue;
            }
            context = made->first;
        }

        // The waiter must be in place before createTarget, as the attach event can arrive before
        // the command's reply.
        auto attach = std::make_shared<AttachChannel>();
        {
            std::lock_guard lock(sh.st_mu);
            sh.st.clear_waiter();
            sh.st.waiter = std::make_pair(attach, *context);
        }
        auto clear_waiter = [&] {
            std::lock_guard lock(sh.st_mu);
            // Compares the channel so that it removes only its own waiter, not one that replaced
            // it.
            if (sh.st.waiter && sh.st.waiter->first == attach) sh.st.clear_waiter();
        };
        auto created = t->send("Target.createTarget", Json{{"url", "about:blank"}, {"browserContextId", *context}},
                               std::nullopt, CMD_LIMIT);
        if (!created) {
            sh.check_dead(t, epoch);
            clear_waiter();
            return std::unexpected(created.error());
        }
        auto tid = created->is_object() ? created->find("targetId") : created->end();
        if (!created->is_object() || tid == created->end() || !tid->is_string()) {
            clear_waiter();
            return std::unexpected(err("cdp: onglet sans identifiant"));
        }
        const std::string target = tid->get<std::string>();
        std::optional<std::string> session;
        const auto deadline = SteadyClock::now() + CMD_LIMIT;
        // Waits for the session of our own target. Any other page attached in this context
        // meanwhile is closed without waiting for a reply, and the fixed deadline keeps such pages
        // from extending the wait.
        while (auto got = attach->recv_until(deadline)) {
            if (got->first == target) {
                session = got->second;
                break;
            }
            (void)t->send_nowait("Target.closeTarget", Json{{"targetId", got->first}}, std::nullopt);
        }
        clear_waiter();
        auto close_new = [&] {
            if (auto r = t->send("Target.closeTarget", Json{{"targetId", target}}, std::nullopt, CMD_LIMIT); !r)
                sh.check_dead(t, epoch);
        };
        if (!session) {
            close_new();
            return std::unexpected(err("cdp: onglet non rattaché"));
        }
        // The target id with a prefix: target "AB12" becomes tab "h:AB12".
        const std::string tab_id = "h:" + target;
        Tab tab{agent, target, *session};
        auto load = std::make_shared<LoadSignal>();
        bool stale = false;
        {
            std::lock_guard lock(sh.st_mu);
            auto it = sh.st.agents.find(agent);
            // While it waited, the context may have been taken away or lost with Chromium.
            // Registering the tab then would leave an entry that no later cleanup of that context
            // removes.
            stale = it == sh.st.agents.end() || it->second.context != context;
            if (!stale) {
            sh.st.tabs[tab_id] = tab;
            sh.st.sessions[*session] = tab_id;
            if (auto old = sh.st.loads.find(*session); old != sh.st.loads.end()) old->second->close();
            sh.st.loads[*session] = load;
            }
        }
        if (stale) {
            close_new();
            if (auto e = changed()) return std::unexpected(*e);
            continue;
        }
        // The tab is already registered at this point, so a failure goes through close_target,
        // which also removes the entries, and not through close_new.
        if (auto ok = sh.setup_target(t, epoch, *session); !ok) {
            sh.close_target(t, epoch, tab_id, target);
            return std::unexpected(ok.error());
        }
        // The tab is still blank: the address and the load signal go back to the caller, with the
        // transport and epoch they belong to.
        return OpenedTab{tab, *site, url, t, epoch, load};
    }
}

} // namespace dudove::browser::headless

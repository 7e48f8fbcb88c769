// The events of one Chromium: attaches, loads, navigations, and the filter every request of every
// page waits on. Handlers never wait for a reply, so the loop keeps up with the reader.
#include <arpa/inet.h>

#include "browser/headless.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/secret.hpp"
#include "common/text.hpp"
#include "common/url.hpp"

namespace dudove::browser::headless {

namespace {

using namespace std::chrono_literals;

std::string text_of(const Json& obj, std::string_view key) { return common::json::text_at(obj, key); }

// Gives the host in lower case, and nothing for a URL that does not parse, is not http or https,
// or has no host. So about:blank or a data: URL never counts as being on a site.
std::optional<std::string> web_host(std::string_view url) {
    auto u = common::url::parse(url);
    if (!u || (u->scheme != "http" && u->scheme != "https") || !u->host || u->host->empty()) return std::nullopt;
    return common::text::ascii_lower(*u->host);
}

// Subdomains count as part of the site, but only at a dot. With site "example.com" (11
// characters), "mail.example.com" (16) has '.' at index 16-11-1=4 and matches; "notexample.com"
// (14) has 't' at index 2 and does not. Case matters here: web_host lowers the host, while the
// site is compared as it is stored.
bool within(std::string_view host, std::string_view site) {
    return host == site || (host.size() > site.size() && host.ends_with(site) && host[host.size() - site.size() - 1] == '.');
}

} // namespace

// True means refuse. The answer comes from the text of the URL alone; no name is looked up. What
// cannot be parsed is refused, while a URL without a host, such as data:, names no address and
// passes.
bool blocked_destination(std::string_view url) {
    auto u = common::url::parse(url);
    if (!u) return true;
    if (!u->host || u->host->empty()) return false;
    std::string host = *u->host;
    if (u->host_kind == common::url::HostKind::Ipv6) {
        // The parser keeps the brackets of an IPv6 host, and inet_pton does not accept them:
        // "[::1]" becomes "::1".
        std::string inner = host.substr(1, host.size() - 2);
        unsigned char b[16];
        if (::inet_pton(AF_INET6, inner.c_str(), b) != 1) return true;
        bool zero14 = true;
        for (int i = 0; i < 15; ++i) zero14 = zero14 && b[i] == 0;
        // The unspecified address :: and loopback ::1 differ only in the last byte.
        if (zero14 && (b[15] == 0 || b[15] == 1)) return true;
        // Unique local addresses, fc00::/7: the mask drops the lowest bit, so first bytes fc and
        // fd both match.
        if ((b[0] & 0xFE) == 0xFC) return true;
        // Link-local addresses, fe80::/10: only the top two bits of the second byte count, so fe80
        // to febf match and fec0 does not.
        if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;
        bool mapped = true;
        for (int i = 0; i < 10; ++i) mapped = mapped && b[i] == 0;
        mapped = mapped && b[10] == 0xff && b[11] == 0xff;
        if (!mapped) return false;
        char v4[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, b + 12, v4, sizeof v4);
        host = v4;
    } else if (u->host_kind != common::url::HostKind::Ipv4) {
        while (!host.empty() && host.back() == '.') host.pop_back();
        // Trailing dots are gone by now, so "localhost." is compared as "localhost".
        host = common::text::ascii_lower(host);
        if (host == "localhost" || host == "metadata") return true;
        // The leading dot in each suffix keeps the match on whole labels: "printer.local" is
        // refused, "notlocal" is not.
        for (std::string_view end : {".localhost", ".local", ".internal", ".lan", ".home.arpa"})
            if (host.ends_with(end)) return true;
        return false;
    }
    unsigned char a[4];
    if (::inet_pton(AF_INET, host.c_str(), a) != 1) return true;
    // The broadcast address is in none of the ranges tested below, so it needs this test.
    if ((a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0) || (a[0] == 255 && a[1] == 255 && a[2] == 255 && a[3] == 255))
        return true;
    return a[0] == 0 || a[0] == 10 || a[0] == 127 || (a[0] == 169 && a[1] == 254) || (a[0] == 192 && a[1] == 168) ||
           (a[0] == 172 && a[1] >= 16 && a[1] <= 31) || (a[0] == 100 && a[1] >= 64 && a[1] <= 127) ||
           (a[0] == 198 && (a[1] == 18 || a[1] == 19));
}

// Returns the matching entry of the list, not the URL's host. The first match wins, so with
// "example.com" listed before "mail.example.com" a mail page yields "example.com". An empty list
// matches nothing.
std::optional<std::string> site_of(const std::vector<std::string>& sites, std::string_view url) {
    auto host = web_host(url);
    if (!host) return std::nullopt;
    for (const auto& s : sites)
        if (within(*host, s)) return s;
    return std::nullopt;
}

// A pattern may sit anywhere in the path, but must end there or be followed by something other
// than a letter or digit: "/login/step" and "/app/login-form" match, "/author" does not match
// "/auth". "/authwall" needs its own entry for the same reason.
bool is_sign_in_path(std::string_view path_in) {
    const std::string path = common::text::ascii_lower(path_in);
    auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
    for (std::string_view pat : {"/login", "/signin", "/sign-in", "/uas/login", "/checkpoint", "/auth", "/authwall",
                                 "/session/new", "/accounts/login"}) {
        // The search goes on after a failed hit. In "/logins/login" the hit at 0 is followed by
        // 's', and the one at 7 ends the path and counts.
        for (auto at = path.find(pat); at != std::string::npos; at = path.find(pat, at + 1)) {
            const auto end = at + pat.size();
            if (end == path.size() || !alnum(path[end])) return true;
        }
    }
    return false;
}

bool is_sign_in_page(std::string_view site, std::string_view url) {
    auto host = web_host(url);
    if (!host || !within(*host, site)) return false;
    auto u = common::url::parse(url);
    std::string path;
    // Only path segments are joined, so a "/login" inside the query does not make a sign-in page.
    // The parse cannot have failed here, since web_host already parsed the same URL.
    for (const auto& seg : u->path) path += "/" + seg;
    return is_sign_in_path(path);
}

// Holds only weak references while it waits, so a blocked loop keeps neither the backend nor the
// transport alive. It ends when the receiver yields nothing or either owner is gone.
void event_loop(std::weak_ptr<Shared> weak_shared, std::weak_ptr<CdpTransport> weak_t, cdp::EventReceiver events) {
    while (auto ev = events.recv()) {
        auto sh = weak_shared.lock();
        auto t = weak_t.lock();
        if (!sh || !t) break;
        sh->handle_event(t, ev->method, ev->params, ev->session);
        // The handler has returned by now; handlers must copy whatever they want to keep from
        // params.
        cdp::wipe_json(ev->params);
        if (t->take_resync()) sh->resync(t);
        t->after_event();
    }
    common::log::debug("navigateur: boucle des évènements CDP terminée");
}

// Finds pages whose attach events may have been lost in an overflow, by comparing Chromium's own
// list of targets with the tracked tabs. Unlike the handlers it waits for a reply, up to 10 s, on
// the event thread. If the list cannot be had, nothing is closed.
void Shared::resync(const std::shared_ptr<CdpTransport>& t) {
    auto r = t->send("Target.getTargets", Json::object(), std::nullopt, 10s);
    if (!r) return;
    std::set<std::string> tracked;
    std::set<std::string> contexts;
    {
        // Taken after the reply, because the St lock is never held across a command. A tab
        // recorded while the list was on its way is thus still seen as tracked.
        std::lock_guard lock(st_mu);
        for (const auto& [id, tab] : st.tabs) tracked.insert(tab.target);
        for (const auto& [id, a] : st.agents)
            if (a.context) contexts.insert(*a.context);
    }
    std::size_t closed = 0;
    if (r->is_object())
        if (auto infos = r->find("targetInfos"); infos != r->end() && infos->is_array())
            for (const auto& info : *infos) {
                const std::string target = text_of(info, "targetId");
                // A page belongs to an agent if it lives in an agent's context or was opened by
                // another page. Other untracked pages are left alone.
                const bool ours = contexts.contains(text_of(info, "browserContextId")) || !text_of(info, "openerId").empty();
                if (text_of(info, "type") == "page" && !tracked.contains(target) && ours) {
                    (void)t->send_nowait("Target.closeTarget", Json{{"targetId", target}}, std::nullopt);
                    // Counts the closes asked for; their outcome is not checked.
                    ++closed;
                }
            }
    common::log::warn("navigateur: resynchronisation après débordement — pages non suivies fermées", {{"closed", closed}});
}

// Prepares a page that is still paused, then lets it run. It waits for each reply, up to 10 s per
// step and so 40 s in all, which rules out calling it from the event loop.
Done Shared::setup_target(const std::shared_ptr<CdpTransport>& t, std::uint64_t epoch, const std::string& session) {
    // The order matters: Fetch.enable must come before runIfWaitingForDebugger, or the page's
    // first requests would leave without passing on_request. handleAuthRequests brings the
    // challenges to on_auth, and Page.enable brings the load and navigation events.
    const std::pair<const char*, Json> steps[] = {
        {"Fetch.enable",
         Json{{"patterns", Json::array({Json{{"urlPattern", "*"}, {"requestStage", "Request"}}})}, {"handleAuthRequests", true}}},
        {"Page.enable", Json::object()},
        {"Emulation.setDeviceMetricsOverride", Json{{"width", 1280}, {"height", 800}, {"deviceScaleFactor", 1}, {"mobile", false}}},
        {"Runtime.runIfWaitingForDebugger", Json::object()},
    };
    for (const auto& [method, params] : steps) {
        if (auto r = t->send(method, params, session, 10s); !r) {
            // The first failure ends the setup, so the page is never told to run unless every
            // earlier step succeeded.
            check_dead(t, epoch);
            return std::unexpected(r.error());
        }
    }
    return {};
}

// The order of the tests carries the rules. Unreadable comes first, as the other fields cannot be
// relied on then; the tab must be known before its target is compared.
std::optional<Blocked> filter_request(const PausedRequest& request, const std::optional<Tab>& tab,
                                      const std::vector<std::string>& sites) {
    if (request.unreadable) return Blocked{"requête en pause illisible refusée"};
    if (!tab) return Blocked{"requête d'un onglet non suivi (fermé ou inconnu) refusée"};
    // A page's main frame has the same id as its target, which tells the tab's own navigation from
    // a Document loaded in an iframe. The iframe falls through to the address test and may be off
    // the agent's sites.
    if (request.resource_type == "Document" && request.frame == tab->target) {
        if (!site_of(sites, request.url)) return Blocked{"navigation bloquée", true};
        return std::nullopt;
    }
    if (blocked_destination(request.url)) return Blocked{"requête vers une adresse privée bloquée"};
    return std::nullopt;
}

// Events missing from the table are dropped. Handlers run one at a time on the event thread, so a
// slow one delays every paused request of this Chromium.
void Shared::handle_event(const std::shared_ptr<CdpTransport>& t, const std::string& method, const Json& params,
                          const std::optional<std::string>& session) {
    static constexpr std::pair<std::string_view, EventFn> HANDLERS[] = {
        {"Target.detachedFromTarget", &Shared::on_detached},
        {"Target.targetDestroyed", &Shared::on_destroyed},
        {"Page.loadEventFired", &Shared::on_load},
        {"Page.frameNavigated", &Shared::on_navigated},
        {"Target.attachedToTarget", &Shared::on_attached},
        {"Fetch.authRequired", &Shared::on_auth},
        {"Fetch.requestPaused", &Shared::on_request},
    };
    for (const auto& [name, handler] : HANDLERS)
        if (name == method) return (this->*handler)(t, params, session);
}

// Runs on the event thread, so it sends without waiting; a refusal by the transport is only
// logged.
void Shared::close_unrequested(const std::shared_ptr<CdpTransport>& t, const std::string& target) {
    if (auto r = t->send_nowait("Target.closeTarget", Json{{"targetId", target}}, std::nullopt); !r)
        common::log::warn("navigateur: page non demandée non fermée", {{"error", r.error()}});
}

void Shared::on_detached(const std::shared_ptr<CdpTransport>&, const Json& params, const std::optional<std::string>&) {
    std::optional<Tab> removed;
    {
        std::lock_guard lock(st_mu);
        if (auto it = st.sessions.find(text_of(params, "sessionId")); it != st.sessions.end()) {
            // Copied because remove_tab takes the id by reference, and the original lives in the
            // map it may change.
            const std::string id = it->second;
            removed = st.remove_tab(id);
        }
    }
    if (removed) common::log::info("navigateur: onglet fermé", {{"agent", removed->agent}});
}

// A closing tab can bring both this event and a detach. This one finds the tab by target, the
// other by session; whichever comes second finds no tab and logs nothing.
void Shared::on_destroyed(const std::shared_ptr<CdpTransport>&, const Json& params, const std::optional<std::string>&) {
    std::optional<Tab> removed;
    {
        std::lock_guard lock(st_mu);
        const std::string target = text_of(params, "targetId");
        for (const auto& [id, tab] : st.tabs)
            if (tab.target == target) {
                const std::string tid = id;
                removed = st.remove_tab(tid);
                // The loop must stop here, as remove_tab changes the map being walked.
                break;
            }
    }
    if (removed) common::log::info("navigateur: onglet fermé", {{"agent", removed->agent}});
}

void Shared::on_load(const std::shared_ptr<CdpTransport>&, const Json&, const std::optional<std::string>& session) {
    if (!session) return;
    // The shared pointer is copied under the St lock and posted after it is released, so the
    // signal outlives a tab removed in between and its mutex is not taken inside the St lock.
    std::shared_ptr<LoadSignal> load;
    {
        std::lock_guard lock(st_mu);
        if (auto it = st.loads.find(*session); it != st.loads.end()) load = it->second;
    }
    if (load) load->post();
}

// A main frame's new document leaves the isolated world of the old one behind.
void Shared::on_navigated(const std::shared_ptr<CdpTransport>&, const Json& params, const std::optional<std::string>& session) {
    if (!session) return;
    auto frame = params.is_object() ? params.find("frame") : params.end();
    // Only a subframe has a parentId; its navigation leaves the main frame's world in place.
    if (params.is_object() && frame != params.end() && frame->is_object() && !frame->contains("parentId")) {
        std::lock_guard lock(st_mu);
        st.worlds.erase(*session);
    }
}

// Only the page an opening waits for is let run; a popup or any other page is closed.
void Shared::on_attached(const std::shared_ptr<CdpTransport>& t, const Json& params, const std::optional<std::string>&) {
    const std::string sid = text_of(params, "sessionId");
    const bool paused = params.is_object() && params.value("waitingForDebugger", false) == true;
    Json info = params.is_object() ? params.value("targetInfo", Json::object()) : Json::object();
    const std::string target = text_of(info, "targetId");
    const bool opener = !text_of(info, "openerId").empty();
    const std::string context = text_of(info, "browserContextId");
    if (paused) {
        {
            std::lock_guard lock(st_mu);
            // The opening is recognised by its browser context, and a page with an opener never
            // qualifies, even in that context.
            if (st.waiter && !opener && st.waiter->second == context) {
                // The page is handed over still paused. If the channel is full or closed, no one
                // will take it, so the waiter is dropped and the page is closed below.
                if (st.waiter->first->try_send({target, sid})) return;
                st.clear_waiter();
            }
        }
        common::log::warn("navigateur: page non demandée (fenêtre surgissante) — fermée avant sa première requête",
                          {{"popup", opener}});
        close_unrequested(t, target);
        return;
    }
    {
        std::lock_guard lock(st_mu);
        bool agent_context = false;
        for (const auto& [id, a] : st.agents)
            if (a.context && *a.context == context) agent_context = true;
        // A page that is already running is left alone when it has no opener and lies outside the
        // agents' contexts.
        if (!opener && !agent_context) return;
        // A tracked tab may be announced again without a pause and must not be closed. A page with
        // an opener gets no such check.
        if (!opener)
            for (const auto& [id, tab] : st.tabs)
                if (tab.target == target) return;
    }
    common::log::warn("navigateur: page non demandée (sans pause) — fermée");
    close_unrequested(t, target);
}

// Only the egress proxy's own challenge is answered, with its credentials.
void Shared::on_auth(const std::shared_ptr<CdpTransport>& t, const Json& params, const std::optional<std::string>& session) {
    const std::string request = text_of(params, "requestId");
    Json challenge = params.is_object() ? params.value("authChallenge", Json::object()) : Json::object();
    // A challenge from a website has another source and is cancelled, so the proxy's password
    // never goes to a site.
    const bool proxy = text_of(challenge, "source") == "Proxy";
    std::optional<std::pair<std::string, std::string>> creds;
    if (proxy) {
        // The lock covers the use of st.egress, which belongs to the shared state.
        std::lock_guard lock(st_mu);
        if (st.egress) creds = st.egress->credentials();
    }
    Json response;
    // Both branches build a response: a challenge left unanswered would keep its request waiting.
    if (creds) {
        response = Json{{"response", "ProvideCredentials"}, {"username", creds->first}, {"password", creds->second}};
        // The response now has its own copy of the password; that one is wiped with p once the
        // command is handed over.
        common::secret::wipe(creds->second);
    } else {
        response = Json{{"response", "CancelAuth"}};
        common::log::info("navigateur: demande d'identification annulée", {{"proxy", proxy}});
    }
    Json p{{"requestId", request}, {"authChallengeResponse", std::move(response)}};
    auto r = t->send_nowait("Fetch.continueWithAuth", p, session);
    cdp::wipe_json(p);
    if (!r) common::log::warn("navigateur: identification non répondue", {{"error", r.error()}});
}

// Every request of every page waits here for filter_request.
void Shared::on_request(const std::shared_ptr<CdpTransport>& t, const Json& params, const std::optional<std::string>& session) {
    const std::string request = text_of(params, "requestId");
    const std::string frame = text_of(params, "frameId");
    std::string rtype = text_of(params, "resourceType");
    if (rtype.empty()) rtype = "?";
    // An unreadable event still carries the flag to filter_request and is refused there by its
    // request id, not dropped.
    const bool unreadable = params.is_object() && params.value("unreadable", false) == true;
    Json req = params.is_object() ? params.value("request", Json::object()) : Json::object();
    const std::string url = text_of(req, "url");
    std::string http = text_of(req, "method");
    if (http.empty()) http = "?";
    // Only the number of body parts reaches the log, not their content.
    std::size_t body_parts = 0;
    if (req.is_object())
        if (auto pd = req.find("postDataEntries"); pd != req.end() && pd->is_array()) body_parts = pd->size();
    common::log::debug("navigateur: requête en pause", {{"rtype", rtype}, {"http", http}, {"body_parts", body_parts}});

    std::optional<Tab> tab;
    std::vector<std::string> sites;
    {
        std::lock_guard lock(st_mu);
        // Session leads to tab id, tab id to tab. A break anywhere leaves the tab empty, and
        // filter_request refuses the request. Tab and sites are copied, so the decision is made
        // without the lock.
        if (session)
            if (auto s = st.sessions.find(*session); s != st.sessions.end())
                if (auto it = st.tabs.find(s->second); it != st.tabs.end()) tab = it->second;
        if (tab)
            if (auto a = st.agents.find(tab->agent); a != st.agents.end()) sites = a->second.sites;
    }
    // The views in PausedRequest point into the local strings above, which must outlive this call.
    const auto blocked = filter_request(PausedRequest{unreadable, rtype, frame, url}, tab, sites);
    if (!blocked) {
        if (auto r = t->send_nowait("Fetch.continueRequest", Json{{"requestId", request}}, session); !r)
            common::log::debug("navigateur: requête non relâchée", {{"error", r.error()}});
        return;
    }
    const std::string reason(blocked->reason);
    const std::string agent = tab ? tab->agent : "<onglet non suivi>";
    const std::string site = unreadable ? "<illisible>" : host_of(url);
    // The limit is kept per agent and site, so a page hammering one host does not silence the
    // warnings about another. It affects the log level only; the request is refused either way.
    if (auto tus = log_limiter.check(agent + "|" + site))
        common::log::warn("navigateur: " + reason,
                          {{"agent", agent}, {"site", site}, {"rtype", rtype}, {"http", http}, {"tus", *tus}});
    else
        common::log::debug("navigateur: " + reason + " (journal limité)",
                           {{"agent", agent}, {"site", site}, {"rtype", rtype}, {"http", http}});
    // Each paused request must get a continue or a fail, or it stays pending in Chromium.
    if (auto r = t->send_nowait("Fetch.failRequest", Json{{"requestId", request}, {"errorReason", "BlockedByClient"}},
                                session);
        !r)
        common::log::warn("navigateur: blocage non appliqué", {{"error", r.error()}});
    // Sent after the failure, so the refused navigation is settled before the blank page replaces
    // it. The filter sets navigation only for a tracked tab.
    if (blocked->navigation && tab)
        if (auto r = t->send_nowait("Page.navigate", Json{{"url", "about:blank"}}, tab->session); !r)
            common::log::warn("navigateur: onglet bloqué non remis à zéro", {{"error", r.error()}});
}

} // namespace dudove::browser::headless

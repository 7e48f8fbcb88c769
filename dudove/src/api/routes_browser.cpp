// The owner's browser routes (status, relay configuration, cookie copies, the general cut, pairing,
// site withdrawals, each agent's switch) and the site request an agent's tool server files once
// the owner has validated it.
#include <fmt/format.h>

#include "api/browser_handlers.hpp"
#include "api/daemon.hpp"
#include "api/handlers.hpp"
#include "browser/seal.hpp"
#include "browser/site.hpp"
#include "browser/sites.hpp"
#include "common/log.hpp"
#include "runner/ctx.hpp"
#include "store/store.hpp"

namespace dudove::api {

namespace log = common::log;
using common::json::Json;

namespace {

// Dereferences without a test, so each handler must call unavailable_here first; on a daemon
// without a browser the pointer is null.
browser::sites::BrowserManager& manager(Daemon& d) { return *d.ctx()->browser; }

// A site that does not normalise to itself is never logged as sent.
std::string shown_site(const std::string& site) {
    // Both a site that cannot be normalised and one whose normal form differs are logged as the
    // placeholder, which keeps arbitrary path text out of the log.
    auto normal = browser::site::normalize_site(site);
    return normal && *normal == site ? site : std::string("<invalide>");
}

// Accepts 1 to 64 bytes of ASCII letters, digits and - _ : @ . only. "app:mac-1" passes; "my app"
// fails on the space, and an accented letter fails on its first UTF-8 byte, which is above the
// ASCII range.
bool short_label(const std::string& by) {
    if (by.empty() || by.size() > 64) return false;
    for (unsigned char c : by) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_' || c == ':' || c == '@' || c == '.';
        if (!ok) return false;
    }
    return true;
}

// The empty Reply only means "go on": callers test for the error and drop the value.
RouteResult unavailable_here(Daemon& d) {
    if (!d.ctx()->browser) return std::unexpected(err(503, "navigateur indisponible sur ce démon"));
    return Reply{};
}

} // namespace

RouteResult get_browser(Daemon& d, const Req&, const Path&) {
    if (auto none = unavailable_here(d); !none) return none;
    log::info("api: navigateur", {{"route", "browser.status"}});
    return Reply{200, manager(d).status()};
}

RouteResult get_browser_sync_config(Daemon& d, const Req&, const Path&) {
    if (auto none = unavailable_here(d); !none) return none;
    log::info("api: navigateur", {{"route", "browser.sync_config"}});
    return Reply{200, manager(d).sync_config()};
}

RouteResult put_browser_cookies(Daemon& d, const Req& req, const Path&) {
    if (auto none = unavailable_here(d); !none) return none;
    auto parsed = common::json::parse(req.body);
    // A body that is not JSON and one that is not a sealed copy end in the same error slot, and
    // the sender gets one 422 for both.
    std::expected<browser::Sealed, std::string> copy =
        parsed ? browser::Sealed::from_json(*parsed) : std::unexpected(parsed.error());
    if (!copy) return std::unexpected(err(422, "copie scellée illisible"));
    // Only the size is logged, never the content of the copy.
    log::info("api: navigateur — copie reçue", {{"route", "browser.cookies"}, {"bytes", req.body.size()}});
    auto taken = manager(d).ingest(*copy);
    if (!taken) return std::unexpected(err(taken.error()));
    return Reply{200, std::move(*taken)};
}

// Cuts browser access for the whole daemon. The "by" field is optional, and null counts as absent;
// when given it must pass short_label, because it goes into the log and on to cut_all.
RouteResult post_browser_cut_all(Daemon& d, const Req& req, const Path&) {
    if (auto none = unavailable_here(d); !none) return none;
    auto body = body_json(req.body);
    if (!body) return std::unexpected(body.error());
    std::string by = "app";
    if (const Json* given = body_field(*body, "by"); given && !given->is_null()) {
        if (!given->is_string() || !short_label(given->get_ref<const std::string&>()))
            return std::unexpected(err(422, "by : texte court attendu"));
        by = given->get<std::string>();
    }
    // Logged before the cut, so the attempt leaves a trace even if it fails.
    log::warn("api: navigateur", {{"route", "browser.cut_all"}, {"by", by}});
    auto& browser = manager(d);
    bool complete = true;
    if (auto cut = browser.cut_all(by); !cut) {
        // An error has two meanings here. With no cut pending, nothing took hold and the answer is
        // 500; with one pending, the cut stands but is unfinished, so the answer is 200 with
        // complete = false.
        if (!browser.cut_pending()) return std::unexpected(err(500, cut.error()));
        log::warn("api: coupure faite mais inachevée — reprise automatique",
                  {{"route", "browser.cut_all"}, {"error", cut.error()}});
        complete = false;
    }
    // Read after the cut, so the version belongs to the new state; it is null when the status has
    // none.
    const Json status = browser.status();
    const auto version = status.find("version");
    return Reply{200, Json{{"complete", complete},
                           {"cut", true},
                           {"version", version != status.end() ? *version : Json(nullptr)}}};
}

RouteResult post_browser_pair(Daemon& d, const Req& req, const Path&) {
    if (auto none = unavailable_here(d); !none) return none;
    auto body = body_json(req.body);
    if (!body) return std::unexpected(body.error());
    const std::string* sid = body_text(*body, "sid");
    if (!sid) return std::unexpected(err(422, "sid requis"));
    const std::string* key = body_text(*body, "sign_pub");
    if (!key) return std::unexpected(err(422, "sign_pub requis"));
    // Sizes are bounded in bytes before the manager sees the values: a key of 200 bytes goes
    // through, one of 201 gets 422.
    if (sid->size() > 64 || key->size() > 200) return std::unexpected(err(422, "appairage illisible"));
    log::info("api: navigateur — appairage", {{"route", "browser.pair"}});
    auto paired = manager(d).pair_extension(*sid, *key);
    if (!paired) return std::unexpected(err(422, paired.error()));
    return Reply{200, Json{{"dropped", paired->dropped}, {"new", paired->fresh}, {"paired", *sid}}};
}

RouteResult delete_browser_site(Daemon& d, const Req&, const Path& path) {
    if (auto none = unavailable_here(d); !none) return none;
    // The segment arrives percent-encoded. The decoded text goes to the manager and back in the
    // reply as it is, while the log goes through shown_site.
    const std::string site = percent_decode(path.segments[2]);
    log::info("api: navigateur", {{"route", "browser.remove_site"}, {"site", shown_site(site)}});
    if (auto removed = manager(d).remove_site(site, "app"); !removed) return std::unexpected(err(500, removed.error()));
    return Reply{200, Json{{"removed", site}}};
}

RouteResult patch_agent_browser(Daemon& d, const Req& req, const Path& path) {
    if (auto none = unavailable_here(d); !none) return none;
    const std::string& id = path.segments[1];
    auto body = body_json(req.body);
    if (!body) return std::unexpected(body.error());
    const Json* enabled = body_field(*body, "enabled");
    // Only a JSON boolean will do: 1 or the string "true" is refused, so a loosely typed client
    // cannot flip the switch by accident.
    if (!enabled || !enabled->is_boolean()) return std::unexpected(err(422, "enabled : booléen requis"));
    const bool on = enabled->get<bool>();
    // The agent must exist before anything is logged or set; an unknown id is answered from the
    // store's error.
    if (auto record = store::get(d.ctx()->home, id); !record) return std::unexpected(agent_err(record.error()));
    log::info("api: navigateur", {{"route", "browser.agent_enable"}, {"agent", id}, {"enabled", on}});
    auto& browser = manager(d);
    if (auto set = browser.set_enabled(id, on); !set) return std::unexpected(err(500, set.error()));
    // The sites are asked for after the switch has been set, so the list matches the new setting.
    return Reply{200, Json{{"enabled", on}, {"id", id}, {"sites", browser.effective_sites(id)}}};
}

// Withdraws a site from one agent, where delete_browser_site names no agent. The reply lists the
// sites still in effect after the withdrawal.
RouteResult delete_agent_browser_site(Daemon& d, const Req&, const Path& path) {
    if (auto none = unavailable_here(d); !none) return none;
    const std::string& id = path.segments[1];
    const std::string site = percent_decode(path.segments[4]);
    if (auto record = store::get(d.ctx()->home, id); !record) return std::unexpected(agent_err(record.error()));
    log::info("api: navigateur", {{"route", "browser.agent_revoke"}, {"agent", id}, {"site", shown_site(site)}});
    auto& browser = manager(d);
    if (auto revoked = browser.revoke_agent_site(id, site); !revoked) return std::unexpected(err(500, revoked.error()));
    return Reply{200, Json{{"id", id}, {"removed", site}, {"sites", browser.effective_sites(id)}}};
}

RouteResult post_agent_request_site(Daemon& d, const Req& req, const Path& path) {
    if (auto none = unavailable_here(d); !none) return none;
    const std::string& id = path.segments[1];
    auto body = body_json(req.body);
    if (!body) return std::unexpected(body.error());
    // The caller is an agent's tool server: it learns nothing of the store's wording.
    auto record = store::get(d.ctx()->home, id);
    if (!record) return std::unexpected(err(403, "agent inconnu"));
    // Tested before the site is even read, so an agent whose browser is off gets the same 403
    // whatever it asks for.
    if (!record->browser_enabled) {
        log::warn("api: navigateur désactivé — refusé", {{"route", "browser.request_site"}, {"agent", id}});
        return std::unexpected(err(403, "navigateur désactivé pour cet agent"));
    }
    const std::string* asked = body_text(*body, "site");
    if (!asked) return std::unexpected(err(422, "site requis"));
    // From here on only the normal form is used, in the log, the comparison, the grant and the
    // reply, so another spelling of a site already held is recognised if it normalises alike.
    auto site = browser::site::normalize_site(*asked);
    if (!site) return std::unexpected(err(422, site.error().reason()));
    log::info("api: navigateur", {{"route", "browser.request_site"}, {"agent", id}, {"site", *site}});
    auto& browser = manager(d);
    const bool copies = browser.copies();
    const std::string note =
        copies ? "copie en cours : elle arrive dans la minute si ton Mac est allumé" : "site autorisé dans ton Chrome";
    const auto& held = record->browser_sites;
    // A held site counts as already granted only while no cut is pending. If the agent holds the
    // site but a cut is unfinished, already is false and the grant is asked for again, leaving
    // grant_inner to accept or refuse it.
    const bool already = std::ranges::find(held, *site) != held.end() && !browser.cut_pending();
    if (!already)
        if (auto granted = browser.grant_inner(id, *site); !granted) return std::unexpected(err(granted.error()));
    return Reply{200, Json{{"already", already}, {"copied", copies}, {"note", note}, {"site", *site}}};
}

} // namespace dudove::api

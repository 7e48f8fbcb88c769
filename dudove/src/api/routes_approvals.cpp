// The owner's side of the permission round trip: the list of what waits, the answer, the journal
// of past decisions and the screenshot of a browser action.

#include <system_error>

#include "api/daemon.hpp"
#include "api/handlers.hpp"
#include "browser/sites.hpp"
#include "common/crypto.hpp"
#include "common/error.hpp"
#include "common/file.hpp"
#include "common/log.hpp"
#include "index/index.hpp"
#include "policy/cards.hpp"
#include "runner/resolve.hpp"
#include "store/store.hpp"
#include "base/outside_text.hpp"
#include "runner/ctx.hpp"
#include "runner/runner.hpp"
#include "gateway/gateway.hpp"

namespace dudove::api {

namespace log = common::log;
using common::json::Json;
using permissions::Decision;
using permissions::Pending;

// Gathers what both the view and the answer need to know about a request. Each reveal call returns
// the rewritten text and a flag telling whether anything was revealed; one flag among summary,
// detail and tool is enough to mark the request invisible. post_approval calls this again when
// "always" comes in, so the rule that decides the offer also decides whether the answer is
// honoured.
ApprovalShown approval_shown(Daemon& d, const Pending& p) {
    auto [summary, summary_hit] = base::outside_text::reveal_format_chars(p.summary);
    auto [detail, detail_hit] = base::outside_text::reveal_format_chars(p.detail);
    // Only the flag is kept for the tool name; its rewritten text is dropped.
    bool tool_hit = base::outside_text::reveal_format_chars(p.tool).second;
    ApprovalShown shown{std::move(summary), std::move(detail), summary_hit || detail_hit || tool_hit};
    auto flags = d.gateway()->app_flags(p);
    shown.app_only = flags.card;
    // Both conditions must hold: a recordable request with a hidden character in its detail alone
    // gets invisible = true and so always_offered = false.
    shown.always_offered = flags.recordable && !shown.invisible;
    return shown;
}

// Starts from the request's own JSON and writes the derived keys over it, so a key set below
// replaces one of the same name. The approvals list and the waiting entries both go through here,
// and a change of key reaches both.
Json approval_view(Daemon& d, const Pending& p) {
    Json view = Json(p.to_json());
    auto shown = approval_shown(d, p);
    const auto& ctx = *d.ctx();
    std::string name = p.agent;
    // An unreadable agent record is not an error here: the id stands in for the name, so the
    // request still shows up and can still be answered.
    if (auto rec = store::get(ctx.home, p.agent))
        name = rec->name;
    else
        log::warn("api: config illisible pour agent_name — id utilisé", {{"agent", p.agent}, {"error", rec.error()}});
    std::optional<std::string> sha;
    // Browser acts are never looked up, which leaves sha empty; the key is still sent below, as
    // null.
    if (!permissions::browser_act(p.tool)) sha = ctx.approvals->shared_sha(p.id);
    view["agent_name"] = name;
    view["summary_shown"] = shown.summary_shown;
    view["detail_shown"] = shown.detail_shown;
    view["invisible"] = shown.invisible;
    view["always_ask"] = permissions::always_ask(p.tool);
    view["always_offered"] = shown.always_offered;
    view["app_only"] = shown.app_only;
    view["sha"] = sha ? Json(*sha) : Json(nullptr);
    view["oneshot"] = ctx.approvals->is_oneshot(p.id);
    // The deadline is worked out from the time of asking at each call.
    view["expires_ms"] = p.asked_ms + permissions::Approvals::pending_ttl_ms;
    // Without a browser the first operand stops the test, and has_shot is false.
    view["has_shot"] = ctx.browser && ctx.browser->shots().shot_for(p.id).has_value();
    return view;
}

Json approval_waiting_entry(Daemon& d, const Pending& p) {
    Json entry = {{"kind", "approval"}, {"id", p.id}, {"agent", p.agent}, {"ms", p.asked_ms}};
    Json view = approval_view(d, p);
    // Name and text are copied out of the view before it is moved into the entry; moving it first
    // would leave nothing reliable to read.
    entry["name"] = view["agent_name"];
    entry["text"] = view["summary_shown"];
    entry["approval"] = std::move(view);
    return entry;
}

RouteResult get_approvals(Daemon& d, const Req&, const Path&) {
    Json out = Json::array();
    for (const auto& p : d.ctx()->approvals->list()) out.push_back(approval_view(d, p));
    return Reply{200, std::move(out)};
}

namespace {

// A body that is not an object, a missing or non-string field and an unknown word all give
// nullopt, which the caller answers with one 422.
std::optional<Decision> decision_of(const Json& body) {
    if (!body.is_object()) return std::nullopt;
    auto it = body.find("decision");
    if (it == body.end() || !it->is_string()) return std::nullopt;
    auto d = permissions::decision_from_json(*it);
    if (!d) return std::nullopt;
    return *d;
}

} // namespace

// Body, decision and owner key are all checked before the request is taken, so a refused call
// leaves it waiting for a proper answer.
RouteResult post_approval(Daemon& d, const Req& req, const Path& path) {
    auto body = body_json(req.body);
    if (!body) return std::unexpected(body.error());
    auto decision = decision_of(*body);
    if (!decision) return std::unexpected(err(422, "decision = allow | deny | always"));
    const std::string& id = path.segments.at(1);
    // The token is a file of the owner's that any process of a chat may read: a decision also
    // carries the key the app holds in memory alone.
    if (!owner_key_ok(d, *body)) {
        log::warn("api: validation refusée : clé de lancement absente ou fausse", {{"id", id}});
        return std::unexpected(err(403, OWNER_ONLY));
    }
    auto& ctx = *d.ctx();
    // From here the request is out of the waiting list: a second answer to the same id gets 404,
    // and each path below has to settle the one in hand.
    auto pending = ctx.approvals->take(id);
    if (!pending) return std::unexpected(err(404, "gone"));

    // The view's flag is only advice to the app, so the offer is judged again here. An "always"
    // that was not offered becomes a single permission instead of an error, as the request has
    // already been taken.
    if (*decision == Decision::Always && !approval_shown(d, *pending).always_offered) {
        log::warn("api: « toujours » non proposé pour cette demande — autorisation unique",
                  {{"agent", pending->agent}, {"id", pending->id}});
        decision = Decision::Allow;
    }
    auto by_it = body->is_object() ? body->find("by") : body->end();
    // Only the exact string "session" is kept; a missing field, another type or another word
    // counts as "app", so no free text from the body reaches the log.
    std::string_view by = (body->is_object() && by_it != body->end() && *by_it == "session") ? "session" : "app";
    log::info("api: validation tranchée depuis l'app", {{"agent", pending->agent}, {"id", pending->id}, {"by", by}});

    auto runner = d.runner(pending->agent);
    if (!runner) {
        // With no runner to resolve it, the taken request is handed over here before the app is
        // told it is gone.
        runner::deny_orphan_oneshot(ctx, *pending, "gone", by);
        return std::unexpected(err(404, "gone"));
    }
    auto resolved = (*runner)->resolve_by(*pending, *decision, by);
    if (resolved) return Reply{200, Json{{"ok", true}}};
    // The asker is gone: the app hears the same "gone" as for an approval already taken.
    if (resolved.error().kind == common::ErrorKind::not_found) return std::unexpected(err(404, "gone"));
    return std::unexpected(err(resolved.error()));
}

RouteResult get_approvals_journal(Daemon& d, const Req&, const Path& path) {
    const auto& ctx = *d.ctx();
    // A missing or degraded index answers 503, as an empty list would read as if no decision had
    // ever been made.
    if (!ctx.index || ctx.index->degraded()) {
        log::warn("api: journal des validations impossible, index hors service");
        return std::unexpected(err(503, "index hors service"));
    }
    // An empty agent reads as none.
    const std::string agent = query_param(path.query, "agent").value_or("");
    if (!agent.empty()) {
        if (auto rec = store::get(ctx.home, agent); !rec) return std::unexpected(agent_err(rec.error()));
    }
    // The default stands when the parameter is absent or parse_unsigned rejects it. The clamp
    // matters only where size_t is narrower than 64 bits.
    std::size_t limit = 50;
    if (auto raw = query_param(path.query, "limit"))
        if (auto n = parse_unsigned(*raw)) limit = static_cast<std::size_t>(std::min<std::uint64_t>(*n, SIZE_MAX));
    auto rows = ctx.index->approvals_journal(agent.empty() ? std::nullopt : std::optional<std::string_view>(agent), limit);
    if (!rows) return std::unexpected(err(500, rows.error()));
    // Journal rows keep their own field order on the wire.
    auto out = common::json::Ordered::array();
    for (const auto& r : *rows) out.push_back(r.to_json());
    log::info("api: journal des validations", {{"agent", agent.empty() ? std::string_view("*") : std::string_view(agent)}, {"rows", rows->size()}});
    return Reply{200, std::move(out)};
}

// Turns a shot already located into a reply. A read failure gives 404 and the cause goes to the
// log alone; the image travels as base64 because the body is JSON.
RouteResult shot_reply(std::string_view id, const std::filesystem::path& shot) {
    // The path was a regular file a moment ago; whatever stands there now is read only if it
    // still is one, without following a link or waiting on a pipe.
    auto bytes = common::file::read(shot, {.regular_nofollow = true});
    if (!bytes) {
        log::warn("api: capture de validation illisible",
                  {{"id", id}, {"error", common::errno_text(bytes.error())}});
        return std::unexpected(err(404, "capture illisible"));
    }
    log::info("api: capture de validation lue", {{"id", id}, {"bytes", bytes->size()}});
    return Reply{200, Json{{"png_b64", common::crypto::base64(*bytes)}}};
}

RouteResult get_approval_shot(Daemon& d, const Req&, const Path& path) {
    const std::string& id = path.segments.at(1);
    const auto& ctx = *d.ctx();
    // A daemon without a browser and an id without a shot end in the same 404.
    auto shot = ctx.browser ? ctx.browser->shots().shot_for(id) : std::nullopt;
    if (!shot) return std::unexpected(err(404, "aucune capture pour cette validation"));
    return shot_reply(id, *shot);
}

} // namespace dudove::api

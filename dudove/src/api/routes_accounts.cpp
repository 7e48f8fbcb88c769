// Claude subscriptions seen from the app: the list, and adding, removing, checking and logging
// them in.
#include <algorithm>

#include <fmt/format.h>

#include "store/accounts.hpp"
#include "api/daemon.hpp"
#include "api/handlers.hpp"
#include "common/log.hpp"
#include "passes/login.hpp"
#include "store/prefs.hpp"
#include "store/store.hpp"
#include "common/clock.hpp"
#include "runner/ctx.hpp"
#include "runner/runner.hpp"

namespace dudove::api {

namespace log = common::log;
using common::json::Json;

namespace {

// Ids of the agents whose account key, as `prefs::account_key` gives it, equals `key`. "machine"
// is passed like any subscription id. The ids are sorted, so the reply does not depend on the
// order of the store's list.
Json agents_on(const std::vector<store::AgentConfig>& agents, std::string_view key) {
    std::vector<std::string> ids;
    for (const auto& a : agents)
        if (prefs::account_key(a) == key) ids.push_back(a.id);
    std::ranges::sort(ids);
    return Json(std::move(ids));
}


} // namespace

namespace {

// JSON null when the login service has no view for this id, so an entry of the list carries its
// "login" key with or without a flow.
Json login_view(Daemon& d, const std::string& id) {
    auto view = d.logins()->view(id);
    return view ? view->to_json() : Json(nullptr);
}

} // namespace

// Builds the machine's entry first, then one per subscription. The agents are read once and
// matched against each entry. An unreadable agent list, subscription list or token fails the whole
// view: a partial list is not returned.
std::expected<Json, Reply> accounts_view(Daemon& d) {
    const auto& home = d.ctx()->home;
    auto agents = store::list(home);
    if (!agents) return std::unexpected(err(agents.error()));
    Json out = Json::array();
    // The machine is not among the stored subscriptions, so its entry is written by hand. It has a
    // null label and no "has_token" key.
    out.push_back(Json{{"id", "machine"},
                       {"kind", "machine"},
                       {"label", nullptr},
                       {"agents", agents_on(*agents, "machine")},
                       {"login", login_view(d, "machine")}});
    auto subs = accounts::list(home);
    if (!subs) return std::unexpected(err(subs.error()));
    for (const auto& s : *subs) {
        // Only a Token subscription has its token looked up; a Login one keeps false. The reply
        // says whether a token exists and does not contain it.
        bool has_token = false;
        if (s.kind == accounts::Kind::Token) {
            auto token = accounts::token(home, s.id);
            if (!token) return std::unexpected(err(token.error()));
            has_token = token->has_value();
        }
        Json entry = accounts::to_json(s);
        entry["agents"] = agents_on(*agents, s.id);
        entry["has_token"] = has_token;
        entry["login"] = login_view(d, s.id);
        out.push_back(std::move(entry));
    }
    // The count includes the machine's entry: two subscriptions log 3.
    log::info("api: abonnements listés", {{"accounts", out.size()}});
    return out;
}

RouteResult get_accounts(Daemon& d, const Req&, const Path&) {
    auto view = accounts_view(d);
    if (!view) return std::unexpected(view.error());
    return Reply{200, std::move(*view)};
}

namespace {

Reply not_found(std::string_view id) { return err(404, fmt::format("abonnement {} introuvable", id)); }

Json flow_json(const login::FlowView& view) { return view.to_json(); }

Reply login_reply(std::uint16_t status, Json account, const login::FlowView& view) {
    return Reply{status, Json{{"account", std::move(account)}, {"login", flow_json(view)}}};
}

} // namespace

// Takes two bodies: `{"machine": true}` starts the machine's login and creates nothing (202);
// otherwise "method" and "label" create a subscription and start its login (201). Every check of
// the request comes before `accounts::create`, so a refused request leaves no record.
RouteResult post_accounts(Daemon& d, const Req& req, const Path&) {
    auto body = body_json(req.body);
    if (!body) return std::unexpected(body.error());
    auto& ctx = *d.ctx();
    const Json empty = Json::object();
    // A body that is not an object is read as an empty one and ends in the 422 on "method". `b`
    // refers to either `*body` or `empty`, so both must outlive it.
    const Json& b = body->is_object() ? *body : empty;
    // Only the boolean true counts; the text "true" falls through to the "method" check.
    if (auto m = b.find("machine"); m != b.end() && *m == true) {
        auto flow = d.logins()->start_with(ctx, "machine", login::Method::Login);
        if (!flow) return std::unexpected(err(422, flow.error()));
        return login_reply(202, "machine", *flow);
    }
    auto method_it = b.find("method");
    auto method = method_it != b.end() && method_it->is_string()
                      ? login::parse_method(method_it->get_ref<const std::string&>())
                      : std::nullopt;
    if (!method) return std::unexpected(err(422, "method = token | login"));
    auto label = b.find("label");
    if (label == b.end() || !label->is_string()) return std::unexpected(err(422, "label requis"));
    if (auto refusal = ctx.claude_refusal_for_login()) return std::unexpected(err(422, *refusal));
    auto kind = *method == login::Method::Token ? accounts::Kind::Token : accounts::Kind::Login;
    auto account = accounts::create(ctx.home, label->get_ref<const std::string&>(), kind);
    // A failed creation is answered 422 with the store's text, whatever the kind of the error.
    if (!account) return std::unexpected(err(422, account.error().text));

    auto flow = d.logins()->start_with(ctx, account->id, *method);
    if (flow) return login_reply(201, accounts::to_json(*account), *flow);
    // Leave no half-made subscription behind.
    auto undone = d.logins()->remove_account(ctx.home, account->id);
    // `undone` tells whether the removal worked, and it also picks the reply: both are 500, but
    // the second names the subscription that stayed behind and why.
    log::warn("connexion non démarrée — abonnement retiré",
              {{"account", account->id}, {"error", flow.error()}, {"undone", undone.has_value()}});
    if (undone)
        return std::unexpected(
            err(500, fmt::format("connexion non démarrée ({}) : abonnement {} retiré", flow.error(), account->id)));
    return std::unexpected(err(500, fmt::format("connexion non démarrée ({}) ; abonnement {} créé mais non retiré : {}",
                                                flow.error(), account->id, undone.error())));
}

// Refuses with 409 while an agent's record names the subscription, then while a running claude
// still holds it; both replies list the agents concerned. Nothing is moved until both checks have
// passed.
RouteResult delete_account(Daemon& d, const Req&, const Path& path) {
    const std::string& id = path.segments.at(1);
    if (!accounts::valid_id(id)) return std::unexpected(not_found(id));
    const auto& home = d.ctx()->home;
    auto agents = store::list(home);
    if (!agents) return std::unexpected(err(agents.error()));
    std::vector<std::string> users;
    for (const auto& a : *agents)
        if (a.account == id) users.push_back(a.id);
    if (!users.empty()) return std::unexpected(err(409, fmt::format("abonnement utilisé par : {}", fmt::join(users, ", "))));
    // The records are read again so that the second check walks the agents as they are now, not
    // the list taken for the first.
    agents = store::list(home);
    if (!agents) return std::unexpected(err(agents.error()));
    std::vector<std::string> running;
    // A record and its running process can differ. An agent moved from subscription A to B passes
    // the first check for A, yet its claude may still use A; the runner is what tells.
    for (const auto& a : *agents)
        if (auto r = d.runner(a.id); r && (*r)->uses_account(id)) running.push_back(a.id);
    if (!running.empty())
        return std::unexpected(
            err(409, fmt::format("abonnement encore tenu par un claude en cours : {}", fmt::join(running, ", "))));
    // Removal goes through the login service, as in the undo of `post_accounts`, and the reply
    // gives the path the subscription was moved to.
    auto trashed = d.logins()->remove_account(home, id);
    if (!trashed) return std::unexpected(err(trashed.error()));
    return Reply{200, Json{{"trashed", trashed->string()}}};
}

namespace {

// Shared by the machine's check and a subscription's. A launch with a token skips the claude call
// and goes straight to the mark; without one, claude is asked for its login state. A claude that
// may not be used is 422, a question that fails is 502.
RouteResult check_with(Daemon& d, const std::string& id, const accounts::Launch& launch) {
    auto& ctx = *d.ctx();
    if (!launch.token) {
        if (auto refusal = ctx.claude_refusal()) return std::unexpected(err(422, *refusal));
        auto logged_in = login::auth_status(ctx.claude, launch, ctx.home.run_dir());
        if (!logged_in) return std::unexpected(err(502, logged_in.error()));
        // Not being logged in is a valid answer, hence 200. Returning here leaves the verification
        // mark as it was.
        if (!*logged_in) return Reply{200, Json{{"account", id}, {"logged_in", false}}};
    }
    // The machine has no stored subscription to mark, so only the others get the time of the
    // check.
    if (id != "machine") {
        if (auto marked = accounts::mark_verified(ctx.home, id, d.clock().now_ms()); !marked)
            return std::unexpected(err(500, marked.error().text));
    }
    return Reply{200, Json{{"account", id}, {"logged_in", true}}};
}

} // namespace

RouteResult check_account(Daemon& d, const Req&, const Path& path) {
    const std::string& id = path.segments.at(1);
    const auto& home = d.ctx()->home;
    auto account = accounts::get(home, id);
    if (!account) return std::unexpected(err(account.error()));
    if (!*account) return std::unexpected(not_found(id));
    auto launch = accounts::launch_for(home, id);
    // A launch that cannot be prepared is reported as not logged in, with 200 and without the
    // reason.
    if (!launch) return Reply{200, Json{{"account", id}, {"logged_in", false}}};
    return check_with(d, id, *launch);
}

RouteResult check_machine(Daemon& d, const Req&, const Path&) {
    // The machine's own login: no configuration folder, no token.
    return check_with(d, "machine", accounts::Launch{});
}

// Starts a login again for an existing subscription. The client does not choose the method: it
// follows the stored kind, and the machine uses Login.
RouteResult login_account(Daemon& d, const Req&, const Path& path) {
    const std::string& id = path.segments.at(1);
    auto method = login::Method::Login;
    if (id != "machine") {
        auto account = accounts::get(d.ctx()->home, id);
        if (!account) return std::unexpected(err(account.error()));
        if (!*account) return std::unexpected(not_found(id));
        method = (*account)->kind == accounts::Kind::Token ? login::Method::Token : login::Method::Login;
    }
    auto flow = d.logins()->start_with(*d.ctx(), id, method);
    if (!flow) return std::unexpected(err(422, flow.error()));
    return login_reply(202, id, *flow);
}

// The checks run from the request to the flow: no text under "code" or a malformed code is 422, no
// flow for this id is 404, and a code the flow does not take is 409.
RouteResult code_account(Daemon& d, const Req& req, const Path& path) {
    auto body = body_json(req.body);
    if (!body) return std::unexpected(body.error());
    const std::string& id = path.segments.at(1);
    // `find` is called on an object only; `end()` just gives `code` a value otherwise. The next
    // line tests `is_object()` first, so that value is not dereferenced.
    auto code = body->is_object() ? body->find("code") : body->end();
    if (!body->is_object() || code == body->end() || !code->is_string()) return std::unexpected(err(422, "code requis"));
    auto valid = login::validate_code(code->get_ref<const std::string&>());
    if (!valid) return std::unexpected(err(422, valid.error()));
    if (!d.logins()->view(id)) return std::unexpected(err(404, fmt::format("aucune connexion en cours pour {}", id)));
    auto flow = d.logins()->submit_code(id, code->get_ref<const std::string&>());
    if (!flow) return std::unexpected(err(409, flow.error()));
    return login_reply(202, id, *flow);
}

// No lookup of the subscription: the reply is 200 and "cancelled" carries what the login service
// returned.
RouteResult cancel_login(Daemon& d, const Req&, const Path& path) {
    return Reply{200, Json{{"cancelled", d.logins()->cancel(path.segments.at(1))}}};
}

} // namespace dudove::api

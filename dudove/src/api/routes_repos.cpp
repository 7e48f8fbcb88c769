// An agent's work on a repository granted to it: clone, push of its branch, pull request and
// squash merge. The agent's tool server posts here; the owner's token never leaves the daemon.
#include <fmt/format.h>

#include "api/daemon.hpp"
#include "api/handlers.hpp"
#include "common/log.hpp"
#include "policy/autonomy.hpp"
#include "repos/github.hpp"
#include "runner/ctx.hpp"
#include "gateway/gateway.hpp"
#include "repos/repos.hpp"

namespace dudove::api {

namespace log = common::log;
using common::json::Json;

namespace {

std::string text_or_empty(const Json& body, std::string_view key) {
    const std::string* value = body_text(body, key);
    return value ? *value : std::string();
}

} // namespace

RouteResult post_repo_action(Daemon& d, const Req& req, const Path& path) {
    const auto& home = d.ctx()->home;
    const std::string& agent = path.segments.at(1);
    const std::string& site = path.segments.at(3);
    const std::string& action = path.segments.at(4);
    // A body that is not JSON counts as empty: every field is then absent.
    Json body = common::json::parse(req.body).value_or(Json(nullptr));

    auto record = store::get(home, agent);
    if (!record) return std::unexpected(agent_err(record.error()));
    const autonomy::Effective effective = autonomy::effective(home, *record);
    const autonomy::Repo* found = effective.repo(site);
    if (!found) return std::unexpected(err(404, fmt::format("dépôt inconnu pour cet agent : {}", site)));
    const autonomy::Repo grant = *found;
    const std::string branch = text_or_empty(body, "branch");
    const repos::Endpoints& ep = d.github();

    repos::Result<Json> done;
    if (action == "clone") {
        done = repos::clone(home, agent, record->name, grant, ep);
    } else if (action == "push") {
        done = repos::push(home, agent, grant, branch, ep);
    } else if (action == "pr") {
        done = repos::open_pr(home, agent, grant, branch, text_or_empty(body, "title"), text_or_empty(body, "body"), ep);
    } else if (action == "merge") {
        const Json* number = body_field(body, "number");
        const std::optional<std::uint64_t> n = number ? autonomy::non_negative(*number) : std::nullopt;
        if (!n) return std::unexpected(err(422, "number requis (numéro de la PR)"));
        done = repos::merge_pr(home, agent, grant, *n, ep);
        if (done) {
            const bool sent = d.gateway()->notify_owner(agent, repos::merge_notice(record->name, grant, *done));
            log::info("dépôt : fusion annoncée au propriétaire",
                      {{"agent", agent}, {"site", grant.site}, {"number", *n}, {"sent", sent}});
        }
    } else {
        return std::unexpected(err(404, "action : clone, push, pr ou merge"));
    }
    if (!done) return std::unexpected(err(done.error().status, done.error().message));
    return Reply{200, std::move(*done)};
}

} // namespace dudove::api

/*
 * Turns a repository tool call into one POST to the daemon, and the JSON reply into a sentence for
 * the agent. The site name and the action's arguments are checked before the request goes out. The
 * action is the tool's name without its prefix, and that one word picks the request body, the path
 * and the sentence. A missing or mistyped reply field gets a placeholder or a default wording,
 * because by then the daemon has already answered the request.
 */
#include "mcp/repo_tools.hpp"

#include <string>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/text.hpp"
#include "mcp/api_client.hpp"
#include "mcp/deploy_tools.hpp"
#include "policy/autonomy.hpp"

namespace dudove::mcp {

using common::json::Json;

namespace {

// Only a JSON string is taken: {"number": 12} would give "?", so the pull request number goes
// through json_of instead.
std::string text_of(const Json& reply, std::string_view key) {
    if (reply.is_object())
        if (auto it = reply.find(key); it != reply.end() && it->is_string()) return it->get<std::string>();
    return "?";
}

// Any JSON value, as written: digits for a number, null when missing.
std::string json_of(const Json& reply, std::string_view key) {
    if (reply.is_object())
        if (auto it = reply.find(key); it != reply.end()) return common::json::compact(*it);
    return "null";
}

// The body holds only the keys the action uses; other arguments are dropped. Whatever is not
// clone, merge or push is built as a pull request.
std::expected<Json, std::string> action_body(std::string_view action, const Json& args) {
    if (action == "clone") return Json::object();
    if (action == "merge") {
        // A float, a negative number or a numeric text is no pull request number.
        auto it = args.find("number");
        const auto number = it == args.end() ? std::nullopt : autonomy::non_negative(*it);
        if (!number) return std::unexpected(std::string("number requis (numéro de la PR)"));
        return Json{{"number", *number}};
    }
    auto branch = arg(args, "branch");
    if (!branch) return std::unexpected(std::move(branch.error()));
    if (action == "push") return Json{{"branch", std::move(*branch)}};
    auto title = arg(args, "title");
    if (!title) return std::unexpected(std::move(title.error()));
    std::string body;
    // The description is optional: when missing or not a string, it goes out as an empty text and
    // the call is not refused.
    if (auto it = args.find("body"); it != args.end() && it->is_string()) body = it->get<std::string>();
    return Json{{"body", std::move(body)}, {"branch", std::move(*branch)}, {"title", std::move(*title)}};
}

std::string render(std::string_view action, std::string_view agent, const std::string& site, const Json& reply) {
    if (action == "clone") {
        const std::string base = text_of(reply, "base");
        std::string head;
        if (reply.is_object())
            if (auto it = reply.find("base_head"); it != reply.end() && it->is_string())
                head = " à " + it->get<std::string>();
        // Json() is null, so a reply without a state differs from "cloned" and is worded as a
        // repository already present.
        const bool cloned = reply.is_object() && reply.value("state", Json()) == Json("cloned");
        return fmt::format("dépôt {} : {} dans repos/{} (base {}{}). Ensuite : git fetch origin && git checkout -B "
                           "{}/<sujet> origin/{}",
                           site, cloned ? "cloné" : "déjà là, miroir rafraîchi", site, base, head, agent, base);
    }
    if (action == "push")
        return fmt::format("branche {} poussée sur GitHub ({} commit(s) d'avance) — dernier : {}", text_of(reply, "branch"),
                           text_of(reply, "ahead"), text_of(reply, "last"));
    if (action == "pr") {
        const bool exists = reply.is_object() && reply.value("state", Json()) == Json("exists");
        return fmt::format("PR #{} {} : {}", json_of(reply, "number"), exists ? "déjà ouverte" : "ouverte",
                           text_of(reply, "url"));
    }
    // Any action not matched above is worded as a merge. A reply without a sha leaves the
    // parentheses empty.
    std::string sha;
    if (reply.is_object())
        if (auto it = reply.find("sha"); it != reply.end() && it->is_string()) sha = it->get<std::string>();
    return fmt::format("PR #{} fusionnée dans {} ({}). Mets en ligne : deploy_site {}", json_of(reply, "number"),
                       text_of(reply, "base"), common::text::take_scalars(sha, 7), site);
}

} // namespace

TextOutcome repo_via_api(const home::Home& home, std::string_view agent, std::string_view tool, const Json& args) {
    auto site = arg(args, "site");
    if (!site) return site;
    // The name ends up in the request path and in the git commands suggested to the agent, so its
    // form is checked before either.
    if (!valid_site_name(*site)) return std::unexpected(std::string("site invalide (minuscules, chiffres, tirets)"));
    std::string_view action = tool;
    // The tool must be one of REPO_TOOLS: "repo_push" becomes "push", but remove_prefix on a name
    // shorter than the prefix is undefined behaviour.
    action.remove_prefix(std::string_view("repo_").size());
    auto body = action_body(action, args);
    if (!body) return std::unexpected(std::move(body.error()));
    common::log::info("mcp: opération de dépôt demandée", {{"agent", agent}, {"site", *site}, {"action", action}});
    auto reply = api_call_with(home, agent, "POST",
                               ApiPath{ApiPath::Repo{std::string(agent), *site, std::string(action)}}.path(), *body,
                               REPO_TIMEOUT);
    if (!reply) return std::unexpected(std::move(reply.error()));
    return render(action, agent, *site, *reply);
}

} // namespace dudove::mcp

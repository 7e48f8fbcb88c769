/*
 * Creates, lists and deletes the agent's scheduled tasks. task_tool picks a helper by name:
 * creation and deletion each send one request to the daemon, while the list comes straight from
 * tasks::list without a request. Errors from either source come back as text for the agent.
 */
#include "mcp/task_tools.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/text.hpp"
#include "mcp/api_client.hpp"
#include "tasks/store.hpp"

namespace dudove::mcp {

using common::json::Json;

namespace {

// The daemon's ids are "t-" and hexadecimal; anything of that alphabet may be tried, and nothing
// that could leave its segment of the path.
bool task_id_form(std::string_view id) {
    // "t-1f" passes; "t/1f", "t.1f" and "t%1f" are refused at their second or third character.
    for (char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return false;
    }
    return true;
}

TextOutcome create(const home::Home& home, std::string_view agent, const Json& args) {
    // Setting a key on a JSON array, string or number would throw, and on a null it would quietly
    // create an object, so the shape is checked first.
    if (!args.is_object()) {
        common::log::warn("task_create : arguments qui ne sont pas un objet — refusé", {{"agent", agent}});
        return std::unexpected(std::string("task_create : les arguments doivent être un objet"));
    }
    // Whatever author the agent wrote, the task is its own.
    Json body = args;
    // This replaces any author copied from the arguments; the other keys travel as the agent gave
    // them.
    body["author"] = std::string(agent);
    auto reply = api_call_with(home, agent, "POST", ApiPath{ApiPath::AgentTasks{std::string(agent)}}.path(), body,
                               API_TIMEOUT);
    if (!reply) return std::unexpected(std::move(reply.error()));
    std::string id = "?";
    // A default Json is null, so a reply without next_run_ms prints "null". The value is shown as
    // raw JSON, not as a date.
    Json next;
    if (reply->is_object()) {
        if (auto it = reply->find("id"); it != reply->end() && it->is_string()) id = it->get<std::string>();
        if (auto it = reply->find("next_run_ms"); it != reply->end()) next = *it;
    }
    return fmt::format("tâche créée : {} (prochain passage : {})", id, common::json::compact(next));
}

TextOutcome list(const home::Home& home, std::string_view agent, const clock::Tz& tz) {
    auto all = tasks::list(home, agent);
    if (!all) return std::unexpected(std::move(all.error().text));
    if (all->empty()) return std::string("aucune tâche planifiée");
    std::vector<std::string> lines;
    lines.reserve(all->size());
    // Tasks keep the order tasks::list returned, one line each; the zone only affects the cadence
    // label.
    for (const tasks::Task& t : *all)
        lines.push_back(fmt::format("{} · {} · {}{}", t.id, t.title, t.cadence.label(tz), t.paused ? " · en pause" : ""));
    return common::text::join(lines, "\n");
}

TextOutcome remove(const home::Home& home, std::string_view agent, const Json& args) {
    auto id = arg(args, "id");
    if (!id) return id;
    if (!task_id_form(*id)) return std::unexpected(std::string("id de tâche invalide"));
    auto reply = api_call_with(home, agent, "DELETE", ApiPath{ApiPath::AgentTask{std::string(agent), *id}}.path(),
                               nullptr, API_TIMEOUT);
    if (!reply) return std::unexpected(std::move(reply.error()));
    // The reply's content is not read: a call that returned no error is enough to report the
    // deletion.
    return fmt::format("tâche {} supprimée", *id);
}

} // namespace

TextOutcome task_tool(const home::Home& home, std::string_view agent, std::string_view tool, const Json& args,
                      const clock::Tz& tz) {
    if (tool == "task_create") return create(home, agent, args);
    if (tool == "task_list") return list(home, agent, tz);
    if (tool == "task_delete") return remove(home, agent, args);
    // An unknown name is refused and does not fall through to a helper, since two of the three
    // change the agent's tasks.
    return std::unexpected(fmt::format("outil de tâche inconnu : {}", tool));
}

} // namespace dudove::mcp

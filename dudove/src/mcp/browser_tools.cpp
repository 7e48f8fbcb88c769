/*
 * Relays browser calls from the agent to the daemon and checks the shape of what comes back before
 * the agent sees it. Both entry points first read the agent's switch from the store, then make one
 * POST through api_call_with. browser_act_via_api folds every outcome into a tool result, while
 * browser_request_via_api gives a line of text or an error text.
 */
#include "mcp/browser_tools.hpp"

#include <chrono>

#include <fmt/format.h>

#include "common/log.hpp"
#include "mcp/api_client.hpp"
#include "mcp/tools.hpp"
#include "store/store.hpp"

namespace dudove::mcp {

using common::json::Json;

namespace {

// Three times the 30 seconds of API_TIMEOUT; the site request below keeps the shorter one.
constexpr std::chrono::seconds BROWSER_ACT_TIMEOUT{90};
constexpr std::string_view BROWSER_UNREADABLE = "réponse d'dudove illisible";

// Read from the store at each call, so a switch turned off counts from the next call on. An agent
// without a record counts as switched off.
bool browser_switch_on(const home::Home& home, std::string_view agent) {
    auto record = store::get(home, agent);
    return record && record->browser_enabled;
}

// The pointer leads into `o`, so it holds only while `o` lives and is not changed. A missing
// member and one that is not a string both give null; callers make sure first that `o` is an
// object.
const Json* text_member_of(const Json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? &*it : nullptr;
}

} // namespace

Json browser_act_via_api(const home::Home& home, std::string_view agent, std::string_view tool, const Json& args) {
    if (!browser_switch_on(home, agent)) return tool_error("navigateur non accordé à cet agent — demande au propriétaire");
    // Arguments that are not an object are replaced by {}, so "input" is an object in every
    // request.
    const Json input = args.is_object() ? args : Json::object();
    const Json body{{"input", input}, {"tool", std::string(tool)}};
    auto answer = api_call_with(home, agent, "POST", ApiPath{ApiPath::BrowserAct{std::string(agent)}}.path(), body,
                                BROWSER_ACT_TIMEOUT);
    if (!answer) return tool_error(answer.error());
    // Each step gives null when the shape is wrong and the next one passes the null on, so the
    // single test on `type` covers them all. The list must hold exactly one item.
    const Json* content = answer->is_object() && answer->contains("content") ? &(*answer)["content"] : nullptr;
    const Json* item = content && content->is_array() && content->size() == 1 ? &(*content)[0] : nullptr;
    const Json* type = item && item->is_object() ? text_member_of(*item, "type") : nullptr;
    // Looser than the check above, for the log only: a reply with a text and an image is logged as
    // "text", then refused as unreadable.
    std::string kind = "?";
    if (content && content->is_array() && !content->empty() && (*content)[0].is_object())
        if (const Json* first = text_member_of((*content)[0], "type")) kind = first->get<std::string>();
    common::log::info("mcp: outil du navigateur", {{"agent", agent}, {"tool", tool}, {"kind", kind}});
    if (!type) return tool_error(BROWSER_UNREADABLE);
    if (*type == "text") {
        const Json* text = text_member_of(*item, "text");
        if (!text) return tool_error(BROWSER_UNREADABLE);
        // Built anew from the checked members, so anything else the daemon put in the item does
        // not reach the agent.
        return Json{{"content", Json::array({Json{{"text", *text}, {"type", "text"}}})}, {"isError", false}};
    }
    if (*type == "image") {
        const Json* data = text_member_of(*item, "data");
        const Json* mime = text_member_of(*item, "mimeType");
        if (!data || !mime || (*mime != "image/jpeg" && *mime != "image/png")) return tool_error(BROWSER_UNREADABLE);
        return Json{{"content", Json::array({Json{{"data", *data}, {"mimeType", *mime}, {"type", "image"}}})},
                    {"isError", false}};
    }
    return tool_error(BROWSER_UNREADABLE);
}

std::expected<std::string, std::string> browser_request_via_api(const home::Home& home, std::string_view agent,
                                                                const Json& args) {
    if (!browser_switch_on(home, agent)) return std::unexpected(std::string("navigateur désactivé pour toi par le propriétaire"));
    const Json* site = args.is_object() ? text_member_of(args, "site") : nullptr;
    if (!site) return std::unexpected(fmt::format("argument manquant: {}", "site"));
    // "raison" wins when both spellings are given. A missing reason does not stop the request,
    // unlike a missing site: it is sent as an empty text.
    std::string reason;
    if (args.is_object()) {
        if (const Json* r = text_member_of(args, "raison")) reason = r->get<std::string>();
        else if (const Json* r2 = text_member_of(args, "reason")) reason = r2->get<std::string>();
    }
    const Json body{{"reason", reason}, {"site", *site}};
    auto answer = api_call_with(home, agent, "POST", ApiPath{ApiPath::BrowserRequestSite{std::string(agent)}}.path(),
                                body, API_TIMEOUT);
    if (!answer) return std::unexpected(answer.error());
    const Json* granted = answer->is_object() ? text_member_of(*answer, "site") : nullptr;
    const Json* note = answer->is_object() ? text_member_of(*answer, "note") : nullptr;
    // Past this point the request counts as granted even when members are missing:
    // {"site":"linkedin.com"} without a note gives "site linkedin.com : accordé".
    const std::string shown = granted ? granted->get<std::string>() : "?";
    common::log::info("mcp: site accordé", {{"agent", agent}, {"site", shown}});
    return fmt::format("site {} : {}", shown, note ? note->get<std::string>() : "accordé");
}

} // namespace dudove::mcp

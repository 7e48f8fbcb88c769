/*
 * Writes or patches a skill of the shared library through the daemon, and asks for a sync of that
 * library. Both functions work alike: they read the arguments, send one request naming the agent,
 * then read the reply field by field with a default for what is missing. So once the request has
 * succeeded, an odd reply body still ends in a success message.
 */
#include "mcp/skill_tools.hpp"

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "common/log.hpp"
#include "mcp/api_client.hpp"
#include "mcp/search.hpp"
#include "skills/names.hpp"

namespace dudove::mcp {

using common::json::Json;

TextOutcome run_skill_tool(const home::Home& home, std::string_view agent, std::string_view tool, const Json& args) {
    auto name = arg(args, "name");
    if (!name) return name;
    // The name becomes a folder of the library and a segment of the path: checked before anything.
    if (auto valid = skills::validate_name(*name); !valid) return std::unexpected(valid.error().text);

    Json body{{"author", std::string(agent)}};
    std::string_view method = "PUT";
    // A write replaces the verb's target with a full content under PUT; any other tool name takes
    // the patch branch.
    if (tool == "skill_write") {
        auto content = arg(args, "content");
        if (!content) return content;
        body["content"] = std::move(*content);
    } else {
        method = "PATCH";
        // Both texts are required, and a missing one returns before the request, so a patch with
        // only one of them is not sent.
        for (const char* key : {"old", "new"}) {
            auto text = arg(args, key);
            if (!text) return text;
            body[key] = std::move(*text);
        }
    }

    auto reply = api_call_with(home, agent, method, ApiPath{ApiPath::Skill{*name}}.path(), body, API_TIMEOUT);
    if (!reply) return std::unexpected(reply.error());
    // These defaults only serve the sentence: a reply without either field reads "écrit (0
    // octets)".
    std::string action = "écrit";
    std::uint64_t bytes = 0;
    if (reply->is_object()) {
        if (auto it = reply->find("action"); it != reply->end() && it->is_string()) action = it->get<std::string>();
        if (auto it = reply->find("bytes"); it != reply->end() && it->is_number_unsigned()) bytes = it->get<std::uint64_t>();
    }
    return fmt::format("skill {} : {} ({} octets)", *name, action, bytes);
}

TextOutcome skills_sync_request(const home::Home& home, std::string_view agent, const Json& args, const clock::Tz& tz) {
    std::string reason;
    // The reason is optional: when missing or not a string, it is sent as an empty text.
    if (args.is_object())
        if (auto it = args.find("reason"); it != args.end() && it->is_string()) reason = it->get<std::string>();
    auto reply = api_call_with(home, agent, "POST", ApiPath{ApiPath::SkillsSyncRequest{}}.path(),
                               Json{{"agent", std::string(agent)}, {"reason", std::move(reason)}}, API_TIMEOUT);
    if (!reply) return std::unexpected(reply.error());
    std::string last = "jamais";
    if (reply->is_object())
        if (auto it = reply->find("last_done_ms"); it != reply->end()) {
            // is_number_integer is true for signed and unsigned values alike, so the signed ones
            // are taken here and the unsigned ones are bounded before their cast. A fraction, a
            // null or a value above INT64_MAX leaves "jamais".
            if (it->is_number_integer() && !it->is_number_unsigned()) last = date_label(it->get<std::int64_t>(), tz);
            else if (it->is_number_unsigned() && it->get<std::uint64_t>() <= INT64_MAX)
                last = date_label(static_cast<std::int64_t>(it->get<std::uint64_t>()), tz);
        }
    common::log::info("mcp: synchro des skills demandée", {{"agent", agent}});
    return fmt::format("Demande de synchro enregistrée. L'app la fera dès qu'elle est ouverte (vérification chaque "
                       "minute). Dernière synchro faite : {}.",
                       last);
}

} // namespace dudove::mcp

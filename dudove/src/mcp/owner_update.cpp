/*
 * Sends one point about the agent's work to the daemon and turns the JSON reply into a sentence
 * for the agent. The arguments are checked first, so a bad one costs no request. The reply is then
 * read through a lookup that accepts any shape, logged once, and matched against the possible
 * outcomes in a fixed order.
 */
#include "mcp/owner_update.hpp"

#include <string>

#include <fmt/format.h>

#include "common/log.hpp"
#include "mcp/api_client.hpp"

namespace dudove::mcp {

using common::json::Json;

TextOutcome owner_update_via_api(const home::Home& home, std::string_view agent, const Json& args) {
    auto text = arg(args, "texte");
    if (!text) return text;
    // Only the type is ours to check: the daemon knows the priorities.
    Json priority;
    // A null counts as absent. Either way the variable stays a null Json, and the request carries
    // "priority": null.
    if (auto it = args.find("priorite"); it != args.end() && !it->is_null()) {
        if (!it->is_string()) return std::unexpected(std::string("priorite : normale ou urgente"));
        priority = *it;
    }
    auto reply = api_call_with(home, agent, "POST", ApiPath{ApiPath::OwnerUpdate{std::string(agent)}}.path(),
                               Json{{"priority", std::move(priority)}, {"text", std::move(*text)}}, API_TIMEOUT);
    if (!reply) return std::unexpected(std::move(reply.error()));

    // A non-object reply and a missing key both give null. The pointers look into reply, which
    // must stay alive and unchanged until the return.
    auto member = [&](std::string_view key) -> const Json* {
        if (!reply->is_object()) return nullptr;
        auto it = reply->find(key);
        return it == reply->end() ? nullptr : &*it;
    };
    const Json* sent = member("sent");
    const Json* to_lead = member("to_lead");
    const Json* note = member("note");
    const Json* deferred = member("deferred");
    const bool went = sent && sent->is_boolean() && sent->get<bool>();
    const bool left = to_lead && to_lead->is_string();
    common::log::info("[team] owner_update",
                      {{"agent", agent},
                       {"sent", went},
                       {"deferred", deferred && deferred->is_string() ? deferred->get<std::string>() : std::string()},
                       {"to_lead", left}});

    // The order decides when several fields are present: with sent true and a note, only the
    // sending is reported.
    if (went) return std::string("point envoyé au propriétaire");
    if (left)
        return fmt::format("point déposé chez ton sous-chef « {} » : il le lira à son prochain tour",
                           to_lead->get_ref<const std::string&>());
    if (note && note->is_string()) return fmt::format("point gardé : {}", note->get_ref<const std::string&>());
    return std::unexpected(std::string("réponse d'dudove inattendue"));
}

} // namespace dudove::mcp

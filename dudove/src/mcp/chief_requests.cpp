/*
 * Turns an agent's request to the chief, and its later status query, into API calls and words the
 * replies as French text for that agent. The submitting path checks the argument keys, stamps the
 * agent's name on the body, posts it and picks a sentence from the returned state. The status path
 * fetches the agent's list and renders either one entry or the first few. Both hand an API error
 * back unchanged and read reply members through the same tolerant helpers, so a missing or
 * mistyped member doesn't throw.
 */
#include "mcp/chief_requests.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/text.hpp"
#include "mcp/api_client.hpp"
#include "base/outside_text.hpp"

namespace dudove::mcp {

using common::json::Json;

namespace {

// "agent" is deliberately absent here: a caller that passes it is refused, so the name in the body
// comes from the function's parameter alone.
constexpr std::array<std::string_view, 7> REQUEST_KEYS{"type",   "besoin",     "raison", "fichiers",
                                                       "hotes",  "plateforme", "compte"};
constexpr std::size_t STATUS_LINES = 20;

// The pointer refers into `value`, so it is valid only while that object lives unchanged. Null
// covers a non-object, an absent key and a non-string alike.
const std::string* string_member(const Json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    auto it = value.find(key);
    return it != value.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// A numeric id such as 12 also gives "?", while an empty string is returned as it is.
std::string member_or_unknown(const Json& value, std::string_view key) {
    const std::string* text = string_member(value, key);
    return text ? *text : std::string("?");
}

} // namespace

TextOutcome ask_chief_via_api(const home::Home& home, std::string_view agent, const Json& args) {
    if (!args.is_object()) return std::unexpected(std::string("ask_chief : les arguments doivent être un objet"));
    // The object's keys come in byte order: the first stranger is the one named.
    for (const auto& [key, value] : args.items()) {
        if (std::ranges::find(REQUEST_KEYS, key) != REQUEST_KEYS.end()) continue;
        common::log::warn("mcp: clé refusée dans ask_chief", {{"agent", agent}, {"key", key}});
        return std::unexpected(fmt::format("clé refusée : {}", key));
    }
    Json body = args;
    body["agent"] = std::string(agent);
    auto reply = api_call_with(home, agent, "POST", ApiPath{ApiPath::ChiefTasks{}}.path(), body, API_TIMEOUT);
    if (!reply) return std::unexpected(std::move(reply.error()));

    // `id` is a copy, but `etat` points into `*reply`, which must stay untouched until the last
    // use of `state`.
    const std::string id = member_or_unknown(*reply, "id");
    const std::string* etat = string_member(*reply, "etat");
    bool deja = false;
    if (reply->is_object())
        if (auto it = reply->find("deja"); it != reply->end() && it->is_boolean()) deja = it->get<bool>();
    common::log::info("mcp: demande au chef",
                      {{"agent", agent}, {"id", id}, {"etat", etat ? *etat : std::string("?")}, {"deja", deja}});

    const std::string_view head = deja ? "Cette demande était déjà ouverte" : "Demande enregistrée";
    // A missing state becomes an empty view, which matches no case below and falls through to the
    // plain closing sentence.
    const std::string_view state = etat ? std::string_view(*etat) : std::string_view();
    if (state == "validation")
        return fmt::format("{} ({}), en attente de l'accord du propriétaire. Ce n'est pas une erreur, ne réessaie pas. "
                           "Suivi : ask_chief_status.",
                           head, id);
    if (state == "attente") {
        // The type is read from the reply, not from the arguments; without it the general waiting
        // message is used.
        const std::string* type = string_member(*reply, "type");
        if (type && *type == "lien_connexion")
            return fmt::format("{} ({}) : le chef générera le lien sur le Mac et l'enverra au propriétaire seul, sur "
                               "Telegram ; tu ne le recevras pas. Le Mac peut être éteint : ce n'est pas une erreur, ne "
                               "réessaie pas. Suivi : ask_chief_status (« lien envoyé au propriétaire » quand c'est fait).",
                               head, id);
        return fmt::format("{} ({}), en attente du chef. Le Mac du propriétaire peut être éteint : ce n'est pas une "
                           "erreur, ne réessaie pas et continue ton travail. Suivi : ask_chief_status.",
                           head, id);
    }
    // A refusal is a normal text result, not an error, and its note goes through quote_body before
    // the agent reads it.
    if (state == "refusee")
        return fmt::format("Demande refusée ({}) :\n{}", id,
                           base::outside_text::quote_body(member_or_unknown(*reply, "note")));
    return fmt::format("{} ({}).", head, id);
}

std::string chief_line(const Json& request) {
    std::string line = fmt::format("{} · {} · {}", member_or_unknown(request, "id"), member_or_unknown(request, "type"),
                                   member_or_unknown(request, "etat"));
    if (const std::string* note = string_member(request, "note"); note && !note->empty())
        line += "\n" + base::outside_text::quote_body(*note);
    return line;
}

TextOutcome chief_status_via_api(const home::Home& home, std::string_view agent, const Json& args) {
    auto reply = api_call_with(home, agent, "GET", ApiPath{ApiPath::ChiefTasksOf{std::string(agent)}}.path(), nullptr,
                               API_TIMEOUT);
    if (!reply) return std::unexpected(std::move(reply.error()));
    // A reply that isn't an array counts as an empty list.
    const Json list = reply->is_array() ? std::move(*reply) : Json::array();

    // A non-string id is ignored and the list is shown. The search covers the whole list, beyond
    // the display cap.
    if (const std::string* id = string_member(args, "id")) {
        for (const Json& request : list)
            if (const std::string* own = string_member(request, "id"); own && *own == *id) return chief_line(request);
        return std::unexpected(std::string("demande inconnue"));
    }
    if (list.empty()) return std::string("aucune demande au chef");
    std::vector<std::string> lines;
    for (const Json& request : list) {
        // The cap counts requests, not text lines, since a note adds its own: of 25 requests, the
        // first 20 in reply order are shown.
        if (lines.size() == STATUS_LINES) break;
        lines.push_back(chief_line(request));
    }
    return common::text::join(lines, "\n");
}

} // namespace dudove::mcp

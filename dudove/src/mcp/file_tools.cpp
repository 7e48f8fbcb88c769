/*
 * Passes a path named by the agent to the daemon in a single POST and words the outcome; the file
 * itself is not opened here. Sending goes through api_exchange, because it looks at the status and
 * body itself, while the avatar needs only success or an error text and uses api_call_with.
 */
#include "mcp/file_tools.hpp"

#include <string>

#include <fmt/format.h>

#include "common/log.hpp"
#include "mcp/api_client.hpp"

namespace dudove::mcp {

using common::json::Json;

namespace {

TextOutcome send_file(const home::Home& home, std::string_view agent, Profile profile, const Json& args) {
    auto path = arg(args, "path");
    if (!path) return path;
    Json body{{"path", *path}, {"task", profile == Profile::Task}};
    // The caption is optional: one that is null or not a string is dropped, and the file is sent
    // without it.
    if (auto it = args.find("caption"); it != args.end() && it->is_string()) body["caption"] = *it;

    auto reply = api_exchange(home, agent, "POST", ApiPath{ApiPath::TelegramSendFile{std::string(agent)}}.path(), body,
                              API_TIMEOUT);
    if (!reply) return std::unexpected(std::move(reply.error()));
    // An HTTP refusal arrives as a normal reply, not as an error, so it must be caught here before
    // the body is read as an acceptance.
    if (reply->status >= 400) {
        common::log::warn("mcp: envoi de fichier refusé par dudove", {{"agent", agent}, {"code", reply->status}});
        return std::unexpected(fmt::format("envoi refusé ({}) : {}", reply->status, refusal_text(reply->body)));
    }
    // The file is on its way once the daemon said yes: a body that does not read changes nothing.
    const Json answer = common::json::parse(reply->body).value_or(Json());
    // Stays false unless the body holds a boolean true, so an unreadable body is reported as
    // queued for Telegram.
    bool kept = false;
    if (answer.is_object())
        if (auto it = answer.find("kept_in_app"); it != answer.end() && it->is_boolean()) kept = it->get<bool>();
    if (kept) {
        common::log::info("mcp: fichier gardé au fil de l'app (tour de l'app)", {{"agent", agent}});
        return fmt::format("fichier {} montré à ton propriétaire dans l'app (ce tour ne passe pas par Telegram)", *path);
    }
    common::log::info("mcp: fichier mis en file d'envoi Telegram", {{"agent", agent}});
    return fmt::format("fichier {} mis en file d'envoi sur Telegram", *path);
}

TextOutcome set_avatar(const home::Home& home, std::string_view agent, const Json& args) {
    auto path = arg(args, "path");
    if (!path) return path;
    auto reply = api_call_with(home, agent, "POST", ApiPath{ApiPath::AvatarFromWorkspace{std::string(agent)}}.path(),
                               Json{{"path", *path}}, API_TIMEOUT);
    if (!reply) return std::unexpected(std::move(reply.error()));
    common::log::info("mcp: image de profil changée", {{"agent", agent}});
    return fmt::format("image de profil changée ({}) ; ton propriétaire le voit dans la conversation", *path);
}

} // namespace

TextOutcome run_file_tool(const home::Home& home, std::string_view agent, Profile profile, std::string_view tool,
                          const Json& args) {
    if (tool == "telegram_send_file") return send_file(home, agent, profile, args);
    // Any name other than telegram_send_file ends up here, so callers must pass only names from
    // FILE_TOOLS.
    return set_avatar(home, agent, args);
}

} // namespace dudove::mcp

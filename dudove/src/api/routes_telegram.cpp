// The Telegram routes: the machine-wide settings, the accounts waiting for the owner, each agent's
// bot token and the end of a bot's hand-over. The routes check shapes; the gateway does the rest.
#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "api/daemon.hpp"
#include "api/handlers.hpp"
#include "common/text.hpp"
#include "gateway/gateway.hpp"
#include "store/store.hpp"
#include "telegram/config.hpp"
#include "runner/ctx.hpp"

namespace dudove::api {

using common::json::Json;
using telegram::config::TgUser;

namespace {

constexpr std::size_t ALLOWED_MAX = 100;

// Absent keeps, null clears, an integer passing `ok` sets; anything else is refused.
template <class Ok>
std::expected<telegram::Change, Reply> change_of(const Json& body, std::string_view key, Ok ok,
                                                 std::string_view refusal) {
    const Json* value = body_field(body, key);
    if (!value) return telegram::Change{};
    if (value->is_null()) return telegram::Change(std::in_place, std::nullopt);
    if (value->is_number_integer() && !(value->is_number_unsigned() && value->get<std::uint64_t>() > INT64_MAX)) {
        const auto n = value->get<std::int64_t>();
        if (ok(n)) return telegram::Change(std::in_place, n);
    }
    return std::unexpected(err(422, refusal));
}

bool username_ok(std::string_view name) {
    return name.size() >= 5 && name.size() <= 32 && std::ranges::all_of(name, [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
           });
}

// The new allowed list: the last entry of an id wins, at its own place.
std::expected<std::vector<TgUser>, Reply> allowed_of(const Json& value) {
    const auto refused = [](std::string_view why) { return std::unexpected(err(422, fmt::format("allowed_users : {}", why))); };
    if (!value.is_array()) return refused("invalid type: expected an array");
    std::vector<TgUser> read;
    for (const Json& item : value) {
        if (!item.is_object()) return refused("invalid type: expected an object");
        auto id = common::json::get_int(item, "id");
        if (!id) return refused(id.error());
        auto username = common::json::get_opt_string(item, "username");
        if (!username) return refused(username.error());
        read.push_back(TgUser{*id, std::move(*username)});
    }
    if (read.size() > ALLOWED_MAX) return refused("100 comptes au plus");
    std::vector<TgUser> out;
    for (TgUser& user : read) {
        if (user.id < 1) return refused("id de compte Telegram (entier positif)");
        if (user.username) {
            std::string_view name = *user.username;
            if (name.starts_with('@')) name.remove_prefix(1);
            if (!username_ok(name))
                return refused("username Telegram invalide (5 à 32 caractères : lettres, chiffres, _)");
            user.username = std::string(name);
        }
        std::erase_if(out, [&](const TgUser& u) { return u.id == user.id; });
        out.push_back(std::move(user));
    }
    return out;
}

bool agent_id_ok(std::string_view id) {
    return !id.empty() && id.size() <= 64 &&
           std::ranges::all_of(id, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

RouteResult removed(Daemon& d, std::string_view agent) {
    auto had = d.gateway()->remove_bot(agent);
    if (!had) return std::unexpected(err(500, had.error().text));
    return Reply{200, Json{{"removed", *had}}};
}

RouteResult set_bot_reply(const std::expected<telegram::BotMe, telegram::SetBotError>& set) {
    using Kind = telegram::SetBotError::Kind;
    if (set) {
        Json info = Json::object();
        info["username"] = set->username;
        info["bot_id"] = set->id;
        info["can_read_all_group_messages"] = set->can_read_all_group_messages;
        return Reply{200, std::move(info)};
    }
    const auto& e = set.error();
    switch (e.kind) {
    case Kind::InvalidToken:
    case Kind::TokenRefused: return std::unexpected(err(422, e.error.text));
    case Kind::ServesOtherAgent: return std::unexpected(err(409, e.error.text));
    case Kind::Unreachable: return std::unexpected(err(502, e.error.text));
    case Kind::UnknownAgent: return std::unexpected(agent_err(e.error));
    case Kind::Storage: return std::unexpected(err(500, e.error.text));
    case Kind::HasOtherBot: {
        Json body = Json::object();
        body["error"] = e.username ? fmt::format("cet agent a déjà un bot (@{}) : confirme le remplacement", *e.username)
                                   : std::string("cet agent a déjà un bot : confirme le remplacement");
        body["code"] = "has_bot";
        body["username"] = e.username ? Json(*e.username) : Json(nullptr);
        return std::unexpected(Reply{409, std::move(body)});
    }
    }
    return std::unexpected(err(500, e.error.text));
}

} // namespace

RouteResult get_telegram(Daemon& d, const Req&, const Path&) { return Reply{200, d.gateway()->view()}; }

RouteResult put_telegram(Daemon& d, const Req& req, const Path&) {
    auto body = body_json(req.body);
    if (!body) return std::unexpected(body.error());
    auto group = change_of(*body, "group_chat_id", [](std::int64_t n) { return n < 0; },
                           "group_chat_id : identifiant de groupe (entier négatif) ou null");
    if (!group) return std::unexpected(group.error());
    std::optional<std::vector<TgUser>> allowed;
    if (const Json* value = body_field(*body, "allowed_users")) {
        auto list = allowed_of(*value);
        if (!list) return std::unexpected(list.error());
        allowed = std::move(*list);
    }
    auto owner = change_of(*body, "owner_user_id", [](std::int64_t n) { return n > 0; },
                           "owner_user_id : id de compte Telegram (entier positif) ou null");
    if (!owner) return std::unexpected(owner.error());
    auto view = d.gateway()->update_settings(*group, std::move(allowed), *owner);
    // The owner's refusal is the only invalid outcome; a failed save is the system's.
    if (!view) return std::unexpected(err(view.error().kind == common::ErrorKind::invalid ? 422 : 500, view.error().text));
    return Reply{200, std::move(*view)};
}

RouteResult get_telegram_check(Daemon& d, const Req&, const Path&) { return Reply{200, d.gateway()->check()}; }

RouteResult post_telegram_pending(Daemon& d, const Req& req, const Path& path) {
    auto user = parse_signed(path.segments.at(2));
    if (!user) return std::unexpected(err(404, "compte inconnu"));
    const auto& action = path.segments.at(3);
    if (action != "allow" && action != "deny")
        return std::unexpected(err(404, fmt::format("route inconnue: {}", req.url.substr(0, req.url.find('?')))));
    if (action == "allow") {
        auto allowed = d.gateway()->allow_pending(*user);
        if (!allowed) return std::unexpected(err(404, allowed.error().text));
        Json out = Json::object();
        Json account = Json::object();
        account["id"] = allowed->first.id;
        account["username"] = allowed->first.username ? Json(*allowed->first.username) : Json(nullptr);
        out["allowed"] = std::move(account);
        if (allowed->second) out["already"] = true;
        return Reply{200, std::move(out)};
    }
    auto denied = d.gateway()->deny_pending(*user);
    if (!denied) return std::unexpected(err(404, denied.error().text));
    Json out = Json::object();
    out["denied"] = *user;
    if (*denied) out["already"] = true;
    return Reply{200, std::move(out)};
}

RouteResult put_agent_telegram(Daemon& d, const Req& req, const Path& path) {
    const auto& id = path.segments.at(1);
    if (auto rec = store::get(d.ctx()->home, id); !rec) return std::unexpected(agent_err(rec.error()));
    auto body = body_json(req.body);
    if (!body) return std::unexpected(body.error());
    const std::string* token = body_text(*body, "token");
    if (!token) return std::unexpected(err(422, "token requis (chaîne ; vide = retirer le bot)"));
    const std::string_view trimmed = common::text::trim(*token);
    if (trimmed.empty()) return removed(d, id);

    telegram::SetBotOptions options;
    if (const Json* replace = body_field(*body, "replace"); replace && !replace->is_null()) {
        if (!replace->is_boolean()) return std::unexpected(err(422, "replace : booléen attendu"));
        options.replace = replace->get<bool>();
    }
    if (const Json* from = body_field(*body, "from_handoff"); from && !from->is_null()) {
        if (!from->is_string() || !agent_id_ok(from->get_ref<const std::string&>()))
            return std::unexpected(err(422, "from_handoff : identifiant d'agent attendu"));
        options.from_handoff = from->get<std::string>();
    }
    return set_bot_reply(d.gateway()->set_bot_with(id, trimmed, options));
}

RouteResult delete_agent_telegram(Daemon& d, const Req&, const Path& path) {
    const auto& id = path.segments.at(1);
    if (auto rec = store::get(d.ctx()->home, id); !rec) return std::unexpected(agent_err(rec.error()));
    return removed(d, id);
}

namespace {

constexpr std::string_view NO_HANDOFF = "aucune remise de bot en cours pour cet agent";

template <class Op>
RouteResult handoff_end(Daemon& d, const Path& path, Op op, std::string_view key) {
    const auto& id = path.segments.at(1);
    if (auto rec = store::get(d.ctx()->home, id); !rec) return std::unexpected(agent_err(rec.error()));
    auto done = op(*d.gateway(), id);
    if (!done) return std::unexpected(err(500, done.error().text));
    if (!*done) return std::unexpected(err(404, NO_HANDOFF));
    return Reply{200, Json{{std::string(key), true}}};
}

} // namespace

RouteResult post_handoff(Daemon& d, const Req& req, const Path& path) {
    const auto& id = path.segments.at(1);
    if (auto rec = store::get(d.ctx()->home, id); !rec) return std::unexpected(agent_err(rec.error()));
    auto body = body_json(req.body);
    if (!body) return std::unexpected(body.error());
    std::optional<std::string> to;
    if (const Json* value = body_field(*body, "to"); value && !value->is_null()) {
        if (!value->is_string()) return std::unexpected(err(422, "to : chaîne <machine>/<agent> attendue"));
        if (!telegram::config::validate_handoff_target(value->get_ref<const std::string&>()))
            return std::unexpected(
                err(422, "to : cible <machine>/<agent> attendue ([a-z0-9-], 64 caractères au plus chacun)"));
        to = value->get<std::string>();
    }
    std::optional<std::string_view> target;
    if (to) target = *to;
    auto handed = d.gateway()->handoff_bot_to(id, target);
    if (!handed) return std::unexpected(err(500, handed.error().text));
    if (!*handed) return std::unexpected(err(404, "cet agent n'a pas de bot Telegram"));
    Json out = Json::object();
    out["token"] = (*handed)->token;
    out["queued"] = (*handed)->queued;
    out["pending_approvals"] = (*handed)->pending_approvals;
    return Reply{200, std::move(out)};
}

RouteResult post_handoff_confirm(Daemon& d, const Req&, const Path& path) {
    return handoff_end(d, path, [](telegram::Gateway& g, std::string_view id) { return g.handoff_confirm(id); },
                       "confirmed");
}

RouteResult post_handoff_cancel(Daemon& d, const Req&, const Path& path) {
    return handoff_end(d, path, [](telegram::Gateway& g, std::string_view id) { return g.handoff_cancel(id); },
                       "restored");
}

RouteResult post_send_file(Daemon& d, const Req& req, const Path& path) {
    const auto& id = path.segments.at(1);
    if (auto rec = store::get(d.ctx()->home, id); !rec) return std::unexpected(agent_err(rec.error()));
    auto body = body_json(req.body);
    if (!body) return std::unexpected(body.error());
    const Json* file = body_field(*body, "path");
    if (!file || !file->is_string() || common::text::trim(file->get_ref<const std::string&>()).empty())
        return std::unexpected(err(422, "path requis"));
    if (auto refused = nul_in_path(file->get_ref<const std::string&>())) return std::unexpected(std::move(*refused));
    std::optional<std::string> caption;
    if (const Json* value = body_field(*body, "caption"); value && value->is_string()) caption = value->get<std::string>();
    bool task = false;
    if (const Json* value = body_field(*body, "task"); value && value->is_boolean()) task = value->get<bool>();
    auto sent = d.gateway()->send_file(id, file->get_ref<const std::string&>(), std::move(caption), task);
    if (!sent) return std::unexpected(err(sent.error()));
    return Reply{202, Json{{"queued", *sent}, {"kept_in_app", !*sent}}};
}

} // namespace dudove::api

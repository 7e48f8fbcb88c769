// The owner's administration of the Telegram side: settings, waiting accounts, bot registration
// and removal, the health check and the view.
#include <algorithm>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/secret.hpp"
#include "common/text.hpp"
#include "gateway/gateway.hpp"
#include "runner/ctx.hpp"
#include "store/store.hpp"
#include "telegram/config.hpp"

namespace dudove::telegram {

namespace log = common::log;
using common::Error;

namespace {

Json opt_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

Json user_json(const config::TgUser& user) {
    Json out = Json::object();
    out["id"] = user.id;
    out["username"] = opt_text(user.username);
    return out;
}

SetBotError set_bot_error(SetBotError::Kind kind, Error error, std::optional<std::string> username = std::nullopt) {
    return SetBotError{kind, std::move(error), std::move(username)};
}

constexpr std::string_view NO_GROUP_HINT =
    "aucun groupe configuré : écris dans le groupe en mentionnant un bot, puis choisis-le dans seen_groups (PUT "
    "/telegram)";
constexpr std::string_view BOT_TO_BOT_HINT = "facultatif : active la communication bot-à-bot dans @BotFather — les "
                                             "échanges entre agents passent de toute façon par dudove";
constexpr std::string_view PRIVACY_HINT = "coupe « Group Privacy » dans @BotFather (/setprivacy → Disable), puis "
                                          "retire et rajoute le bot au groupe";
constexpr std::string_view ADMIN_HINT = "ajoute le bot au groupe en administrateur";

} // namespace

std::expected<Json, Error> Gateway::update_settings(Change group, std::optional<std::vector<config::TgUser>> allowed,
                                                    Change owner) {
    // Waiting accounts let in by the new list: their first messages go to their agents.
    std::vector<config::HeldMessage> let_in_now;
    {
        std::lock_guard lock(settings_mu_);
        config::TgSettings next = settings_;
        if (group) next.group_chat_id = *group;
        if (allowed) {
            const auto listed = [&](std::int64_t id) {
                return std::ranges::any_of(*allowed, [&](const config::TgUser& u) { return u.id == id; });
            };
            for (const auto& p : next.pending_users)
                if (p.held && listed(p.id)) let_in_now.push_back(*p.held);
            std::erase_if(next.pending_users, [&](const config::PendingUser& p) { return listed(p.id); });
            std::erase_if(next.blocked_users, listed);
            next.allowed_users = std::move(*allowed);
        }
        if (owner && *owner) {
            if (!is_allowed(next, **owner))
                return std::unexpected(Error::invalid("owner_user_id : ce compte n'est pas autorisé"));
            next.owner_user_id = **owner;
        } else if (owner) {
            next.owner_user_id.reset();
        } else if (next.owner_user_id && !is_allowed(next, *next.owner_user_id)) {
            next.owner_user_id.reset();
        }
        if (auto saved = save_settings_locked(next); !saved) return std::unexpected(saved.error());
        settings_ = std::move(next);
    }
    log::info("telegram: réglages modifiés par l'API");
    for (const auto& held : let_in_now) let_in(held);
    return view();
}

std::expected<std::pair<config::TgUser, bool>, Error> Gateway::allow_pending(std::int64_t user) {
    std::pair<config::TgUser, bool> out;
    std::optional<config::HeldMessage> held;
    {
        std::lock_guard lock(settings_mu_);
        config::TgSettings next = settings_;
        if (auto pending = std::ranges::find(next.pending_users, user, &config::PendingUser::id);
            pending != next.pending_users.end()) {
            held = pending->held;
            auto allowed = next.allow_pending(user);
            if (!allowed) return std::unexpected(allowed.error());
            out = {std::move(*allowed), false};
        } else if (auto it = std::ranges::find(next.allowed_users, user, &config::TgUser::id);
                   it != next.allowed_users.end()) {
            out = {*it, true};
        } else {
            return std::unexpected(Error::not_found(fmt::format("aucun compte en attente avec l'id {}", user)));
        }
        // The held message leaves the file with the entry: handed over after this write only, it
        // reaches the agent once, whatever restarts or second clicks follow.
        if (auto saved = save_settings_locked(next); !saved) return std::unexpected(saved.error());
        settings_ = std::move(next);
    }
    log::info("telegram: compte autorisé", {{"user", user},
                                             {"already", out.second},
                                             out.first.username ? log::Field("username", *out.first.username)
                                                                : log::Field("username", log::Bare{"none"})});
    if (held) let_in(*held);
    return out;
}

std::expected<bool, Error> Gateway::deny_pending(std::int64_t user) {
    std::lock_guard lock(settings_mu_);
    config::TgSettings next = settings_;
    bool already = false;
    if (std::ranges::any_of(next.pending_users, [&](const config::PendingUser& p) { return p.id == user; })) {
        if (auto denied = next.deny_pending(user); !denied) return std::unexpected(denied.error());
    } else if (std::ranges::find(next.blocked_users, user) != next.blocked_users.end()) {
        already = true;
    } else {
        return std::unexpected(Error::not_found(fmt::format("aucun compte en attente avec l'id {}", user)));
    }
    if (auto saved = save_settings_locked(next); !saved) return std::unexpected(saved.error());
    settings_ = std::move(next);
    log::info("telegram: compte refusé (bloqué)", {{"user", user}, {"already", already}});
    return already;
}

std::expected<BotMe, SetBotError> Gateway::set_bot_with(std::string_view agent, std::string_view token,
                                                        const SetBotOptions& options) {
    using Kind = SetBotError::Kind;
    const std::string t(common::text::trim(token));
    if (auto ok = config::validate_token(t); !ok) return std::unexpected(set_bot_error(Kind::InvalidToken, ok.error()));

    const auto ops = bots_.serialise();
    const auto& home = ctx_->home;
    if (auto record = store::get(home, agent); !record)
        return std::unexpected(set_bot_error(Kind::UnknownAgent, record.error()));
    auto tokens = config::bot_tokens(home);
    if (!tokens) return std::unexpected(set_bot_error(Kind::Storage, tokens.error()));
    auto slots = config::handoff_slots(home);
    if (!slots) return std::unexpected(set_bot_error(Kind::Storage, slots.error()));

    std::vector<std::pair<std::string_view, std::string_view>> in_use;
    for (const auto& [other, stored] : *tokens)
        if (other != agent) in_use.emplace_back(other, stored);
    for (const auto& [other, slot] : *slots) {
        if (other == agent) continue;
        if (options.from_handoff && other == *options.from_handoff && common::secret::equal(slot.token, t)) continue;
        in_use.emplace_back(other, slot.token);
    }
    for (const auto& [other, used] : in_use)
        if (common::secret::equal(used, t))
            return std::unexpected(
                set_bot_error(Kind::ServesOtherAgent, Error::conflict(fmt::format("ce bot sert déjà l'agent {}", other))));

    std::optional<std::string_view> current;
    bool current_stored = false;
    for (const auto& [id, stored] : *tokens)
        if (id == agent) {
            current = stored;
            current_stored = true;
        }
    if (!current)
        for (const auto& [id, slot] : *slots)
            if (id == agent) current = slot.token;
    if (current && !common::secret::equal(*current, t)) {
        std::optional<std::string> username;
        bool parked = false;
        bots_.visit(agent, [&](const Bot& bot) {
            username = bot.username;
            parked = bot.status == STATUS_REFUSED;
        });
        if (options.replace || (parked && current_stored)) {
            log::info("telegram: autre bot de l'agent remplacé",
                      {{"agent", agent}, {"parked", parked}, {"replace", options.replace}});
        } else {
            log::warn("telegram: pose refusée — l'agent a déjà un autre bot (replace non demandé)",
                      {{"agent", agent}, {"in_handoff", !current_stored}});
            return std::unexpected(set_bot_error(Kind::HasOtherBot, Error::conflict("has_bot"), std::move(username)));
        }
    }

    auto me = BotApi::create(env_.api_base, t)->get_me();
    if (!me) {
        const TgError& e = me.error();
        if (e.kind == TgError::Kind::Network)
            return std::unexpected(
                set_bot_error(Kind::Unreachable, Error::io(fmt::format("Telegram injoignable : {}", e.text))));
        if (e.kind == TgError::Kind::Api)
            return std::unexpected(
                set_bot_error(Kind::TokenRefused, Error::invalid(fmt::format("jeton refusé par Telegram : {}", e.text))));
        return std::unexpected(set_bot_error(Kind::TokenRefused, Error::invalid(e.text)));
    }
    std::optional<std::string_view> from;
    if (options.from_handoff) from = *options.from_handoff;
    auto taken = config::set_bot_token_taking(home, agent, t, from);
    if (!taken) return std::unexpected(set_bot_error(Kind::Storage, taken.error()));
    start_bot(std::string(agent), t, *me);
    log::info("telegram: bot enregistré",
              {{"agent", agent}, {"username", me->username}, {"taken_from_handoff", *taken}});
    return std::move(*me);
}

std::expected<bool, Error> Gateway::remove_bot(std::string_view agent) {
    const auto ops = bots_.serialise();
    if (auto cleared = config::set_bot_token_taking(ctx_->home, agent, std::nullopt); !cleared)
        return std::unexpected(cleared.error());
    const bool had = drop_bot(agent);
    log::info("telegram: bot retiré", {{"agent", agent}, {"had", had}});
    return had;
}

bool Gateway::stop_bot(std::string_view agent) {
    const auto ops = bots_.serialise();
    const bool had = drop_bot(agent);
    log::warn("telegram: bot arrêté en mémoire (jeton resté dans secrets.json)", {{"agent", agent}, {"had", had}});
    return had;
}

Json Gateway::check() const {
    std::optional<std::int64_t> group;
    {
        std::lock_guard lock(settings_mu_);
        group = settings_.group_chat_id;
    }
    struct Running {
        std::string agent;
        std::shared_ptr<BotApi> api;
        std::string status;
    };
    std::vector<Running> running;
    bots_.each([&](const std::string& agent, const Bot& bot) { running.push_back({agent, bot.api, bot.status}); });
    std::ranges::sort(running, {}, &Running::agent);

    Json bots = Json::array();
    for (const auto& bot : running) {
        Json hints = Json::array();
        const bool parked = bot.status == STATUS_REFUSED;
        if (parked) hints.push_back(fmt::format("{} (PUT /agents/{}/telegram)", bot.status, bot.agent));
        Json username = nullptr;
        Json member_status = nullptr;
        bool privacy_off = false;
        bool is_admin = false;
        if (auto me = bot.api->get_me(); !me) {
            if (!parked) hints.push_back(fmt::format("jeton refusé ou Telegram injoignable : {}", me.error().display()));
        } else {
            username = me->username;
            privacy_off = me->can_read_all_group_messages;
            if (!privacy_off) hints.push_back(PRIVACY_HINT);
            if (group) {
                if (auto member = bot.api->get_chat_member(*group, me->id); !member) {
                    hints.push_back(fmt::format("statut dans le groupe illisible : {}", member.error().display()));
                } else if (auto it = member->find("status"); member->is_object() && it != member->end() &&
                                                              it->is_string()) {
                    member_status = *it;
                    is_admin = *it == "creator" || *it == "administrator";
                }
                if (!is_admin) hints.push_back(ADMIN_HINT);
            }
        }
        log::info("telegram: vérification", {{"agent", bot.agent},
                                              {"privacy_off", privacy_off},
                                              {"is_admin", is_admin},
                                              {"parked", parked},
                                              {"problems", hints.size()}});
        Json entry = Json::object();
        entry["agent"] = bot.agent;
        entry["username"] = std::move(username);
        entry["status"] = bot.status;
        entry["privacy_off"] = privacy_off;
        entry["member_status"] = std::move(member_status);
        entry["is_admin"] = is_admin;
        entry["ok"] = hints.empty();
        entry["hints"] = std::move(hints);
        bots.push_back(std::move(entry));
    }
    Json hints = Json::array();
    if (!group) hints.push_back(NO_GROUP_HINT);
    hints.push_back(BOT_TO_BOT_HINT);
    Json out = Json::object();
    out["bots"] = std::move(bots);
    out["group_chat_id"] = group ? Json(*group) : Json(nullptr);
    out["hints"] = std::move(hints);
    return out;
}

Json Gateway::bot_view_entries() const {
    Json bots = Json::array();
    bots_.each([&](const std::string& agent, const Bot& bot) {
        Json entry = Json::object();
        entry["agent"] = agent;
        entry["username"] = opt_text(bot.username);
        entry["bot_id"] = bot.username ? Json(bot.id) : Json(nullptr);
        entry["can_read_all_group_messages"] = bot.username ? Json(bot.reads_all) : Json(nullptr);
        entry["status"] = bot.status;
        entry["last_error"] = opt_text(bot.detail);
        entry["token"] = bot.token_masked;
        bots.push_back(std::move(entry));
    });
    return bots; // the map keeps the agents in byte order
}

Json Gateway::view() const {
    const config::TgSettings s = settings_snapshot();
    Json bots = bot_view_entries();
    Json seen;
    {
        std::lock_guard lock(seen_groups_mu_);
        seen = seen_groups_;
    }
    Json handoffs = pending_handoffs(std::max<std::int64_t>(ctx_->clock->now_ms(), 0));

    Json stored = config::settings_json(s);
    Json out = Json::object();
    Json allowed = Json::array();
    for (const auto& user : s.allowed_users) allowed.push_back(user_json(user));
    out["allowed_users"] = std::move(allowed);
    out["blocked_users"] = std::move(stored["blocked_users"]);
    out["bots"] = std::move(bots);
    out["group_chat_id"] = std::move(stored["group_chat_id"]);
    out["handoffs"] = std::move(handoffs);
    out["outbox"] = outbox_->queued();
    out["owner_user_id"] = s.owner_user_id && is_allowed(s, *s.owner_user_id) ? Json(*s.owner_user_id) : Json(nullptr);
    // What a waiting account wrote stays with the daemon until the owner lets it in.
    for (Json& user : stored["pending_users"]) user.erase("held");
    out["pending_users"] = std::move(stored["pending_users"]);
    out["seen_groups"] = std::move(seen);
    return out;
}

} // namespace dudove::telegram

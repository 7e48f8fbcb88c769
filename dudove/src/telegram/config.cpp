/*
 * Keeps Telegram settings in settings.json and bot tokens in secrets.json, where an agent's token
 * sits under "bots" while in use and under "handoff_pending" while it is being handed to another
 * machine and agent. handoff_begin_to moves a token from the first place to the second,
 * handoff_restore moves it back, and handoff_clear drops the slot once the handoff is over.
 * set_bot_token_taking stores or removes a token and clears the slots this makes obsolete. Changes
 * to secrets.json go through edit_secrets_section, which holds the FILES lock from read to write,
 * so two edits in this process cannot overwrite each other. Log lines are written after the edit
 * has succeeded and never carry a token.
 */
#include "telegram/config.hpp"

#include <algorithm>
#include <functional>
#include <mutex>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/secret.hpp"

namespace dudove::telegram::config {

namespace log = common::log;

namespace {

// A fixed illustration: the refusal must never show a character of what was given.
constexpr std::string_view TOKEN_FORM_ERROR =
    "jeton de bot invalide (forme attendue : 123456789:AA…, donné par @BotFather)";
constexpr std::string_view TARGET_ERROR =
    "to : cible <machine>/<agent> attendue ([a-z0-9-], 64 caractères au plus chacun)";

// Lengths are in bytes and inclusive. A token is 1 to 20 digits, a colon, then 30 to 64
// characters, so 32 to 85 bytes in all.
constexpr std::size_t BOT_ID_MAX = 20;
constexpr std::size_t SECRET_MIN = 30;
constexpr std::size_t SECRET_MAX = 64;
constexpr std::size_t TARGET_PART_MAX = 64;

// Failures to read become Error::unreadable while failures to write become Error::io, so a caller
// can tell a file it must not overwrite from one that could not be saved.
std::expected<Json, Error> read(const fs::path& path) {
    auto obj = read_obj(path);
    if (!obj) return std::unexpected(Error::unreadable(std::move(obj.error())));
    return std::move(*obj);
}

std::expected<void, Error> write(const fs::path& path, const Json& obj) {
    auto written = write_obj(path, obj);
    if (!written) return std::unexpected(Error::io(std::move(written.error())));
    return {};
}

// The pointer leads into `obj` itself: what is changed through it is saved when `obj` is written,
// and it must not outlive `obj`.
std::expected<Json*, Error> section_of(Json& obj, std::string_view name) {
    auto sec = section(obj, name);
    if (!sec) return std::unexpected(Error::unreadable(std::move(sec.error())));
    return *sec;
}

// Reads secrets.json under FILES and runs `edit` on its "telegram" section (made when missing);
// the file is written once when the edit answers true, and not at all on a refusal.
std::expected<void, Error> edit_secrets_section(const home::Home& home,
                                                const std::function<std::expected<bool, Error>(Json&)>& edit) {
    std::lock_guard lock(FILES);
    const fs::path path = secrets_path(home);
    auto obj = read(path);
    if (!obj) return std::unexpected(obj.error());
    auto tg = section_of(*obj, "telegram");
    if (!tg) return std::unexpected(tg.error());
    // The edit works on the copy in memory. When it refuses or answers false, that copy is
    // dropped, so even a half-done edit or a section just created leaves the file as it was.
    auto changed = edit(**tg);
    if (!changed) return std::unexpected(changed.error());
    if (*changed) return write(path, *obj);
    return {};
}

// True for an empty text as well, which is why validate_token tests for an empty id separately.
bool digits_only(std::string_view s) {
    return std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

bool secret_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool target_part_ok(std::string_view part) {
    return !part.empty() && part.size() <= TARGET_PART_MAX && std::ranges::all_of(part, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
}

// "to" is left out rather than written as null when no target was chosen; slot_of reads its
// absence back as no target.
Json slot_json(const HandoffSlot& slot) {
    Json out = Json::object();
    out["token"] = slot.token;
    out["since_ms"] = slot.since_ms;
    if (slot.to) out["to"] = *slot.to;
    return out;
}

Json opt_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

log::Field target_field(const std::optional<std::string_view>& to) {
    return to ? log::Field("to", *to) : log::Field("to", log::Bare{"none"});
}

} // namespace

// group_chat_id, username and first_name are written as null when unknown, whereas held,
// memory_in_group and owner_user_id are left out when unset or false.
Json settings_json(const TgSettings& s) {
    Json out = Json::object();
    out["group_chat_id"] = s.group_chat_id ? Json(*s.group_chat_id) : Json(nullptr);
    Json allowed = Json::array();
    for (const TgUser& u : s.allowed_users) {
        Json user = Json::object();
        user["id"] = u.id;
        user["username"] = opt_text(u.username);
        allowed.push_back(std::move(user));
    }
    out["allowed_users"] = std::move(allowed);
    Json pending = Json::array();
    for (const PendingUser& p : s.pending_users) {
        Json user = Json::object();
        user["id"] = p.id;
        user["username"] = opt_text(p.username);
        user["first_name"] = opt_text(p.first_name);
        user["first_seen_ms"] = p.first_seen_ms;
        if (p.held) user["held"] = Json{{"agent", p.held->agent}, {"update", p.held->update}};
        pending.push_back(std::move(user));
    }
    out["pending_users"] = std::move(pending);
    out["blocked_users"] = s.blocked_users;
    if (s.memory_in_group) out["memory_in_group"] = true;
    if (s.owner_user_id) out["owner_user_id"] = *s.owner_user_id;
    return out;
}

// Replaces the "telegram" section alone; the other keys of settings.json are written back as they
// were read.
std::expected<void, Error> save_settings(const home::Home& home, const TgSettings& settings) {
    {
        // The inner block releases the lock before the log line below.
        std::lock_guard lock(FILES);
        const fs::path path = settings_path(home);
        auto obj = read(path);
        if (!obj) return std::unexpected(obj.error());
        // A section that is present but does not parse is refused instead of replaced, so settings
        // damaged by a bad manual edit are not lost. A missing or null section counts as empty and
        // is filled in.
        if (auto it = obj->find("telegram"); it != obj->end() && !it->is_null())
            if (auto current = parse_settings(*it); !current)
                return std::unexpected(Error::unreadable(
                    fmt::format("settings.json, section telegram illisible (non réécrite) : {}", current.error())));
        (*obj)["telegram"] = settings_json(settings);
        if (auto written = write(path, *obj); !written) return written;
    }
    log::info("telegram: réglages enregistrés",
              {{"allowed", settings.allowed_users.size()},
               {"pending", settings.pending_users.size()},
               settings.group_chat_id ? log::Field("group", *settings.group_chat_id) : log::Field("group", log::Bare{"none"})});
    return {};
}

// Without a token, the agent's entry is removed and `from_handoff` is ignored. The result says
// whether the slot of `from_handoff` was consumed, not whether a token was stored.
std::expected<bool, Error> set_bot_token_taking(const home::Home& home, std::string_view agent,
                                                std::optional<std::string_view> token,
                                                std::optional<std::string_view> from_handoff) {
    // Checked before the lock and the file, so a malformed token changes nothing.
    if (token)
        if (auto ok = validate_token(*token); !ok) return std::unexpected(ok.error());
    const std::string key(agent);
    bool cleared = false;
    bool taken = false;
    auto edited = edit_secrets_section(home, [&](Json& tg) -> std::expected<bool, Error> {
        auto bots = section_of(tg, "bots");
        if (!bots) return std::unexpected(bots.error());
        if (token)
            (**bots)[key] = std::string(*token);
        else
            (*bots)->erase(key);
        auto pending = section_of(tg, "handoff_pending");
        if (!pending) return std::unexpected(pending.error());
        // Whether a token is set or removed, the agent's own slot goes too; otherwise a later
        // handoff_restore would put the old token back over this choice.
        cleared = (*pending)->erase(key) > 0;
        // If `from_handoff` is the agent itself, its slot was erased just above and is reported as
        // cleared, not taken.
        if (token && from_handoff && *from_handoff != agent) {
            auto it = (*pending)->find(std::string(*from_handoff));
            if (it != (*pending)->end()) {
                auto slot = slot_of(*it);
                // The other agent's slot is removed only if it holds the very token being stored.
                // A different token, or a slot that cannot be read, stays in place.
                if (slot && common::secret::equal(slot->token, *token)) {
                    (*pending)->erase(it);
                    taken = true;
                }
            }
        }
        // The file is written even when nothing was there to erase.
        return true;
    });
    if (!edited) return std::unexpected(edited.error());
    log::info("telegram: jeton de bot enregistré (valeur jamais journalisée)",
              {{"agent", agent}, {"set", token.has_value()}, {"pending_cleared", cleared}, {"taken", taken}});
    return taken;
}

// The split is at the first colon, and a second one is refused because secret_char does not accept
// it. The id is checked as text and never converted, since 20 digits can exceed 64 bits.
std::expected<void, Error> validate_token(std::string_view token) {
    const std::size_t colon = token.find(':');
    const auto refuse = [] { return std::unexpected(Error::invalid(std::string(TOKEN_FORM_ERROR))); };
    if (colon == std::string_view::npos) return refuse();
    const std::string_view id = token.substr(0, colon);
    const std::string_view secret = token.substr(colon + 1);
    if (id.empty() || id.size() > BOT_ID_MAX || !digits_only(id)) return refuse();
    if (secret.size() < SECRET_MIN || secret.size() > SECRET_MAX || !std::ranges::all_of(secret, secret_char))
        return refuse();
    return {};
}

// A valid token whose secret ends in "wXyZ" and whose id is 123456789 shows as "123456789:…wXyZ".
// Anything that fails validation shows as "…" alone, so a secret pasted in the wrong form does not
// leak.
std::string mask_token(std::string_view token) {
    const std::size_t colon = token.find(':');
    if (colon == std::string_view::npos || token.size() - colon - 1 < 4 || !validate_token(token)) return "…";
    return std::string(token.substr(0, colon)) + ":…" + std::string(token.substr(token.size() - 4));
}

// Token and since_ms are both required. A bad target is merely dropped, so the token in the slot
// can still be restored.
std::optional<HandoffSlot> slot_of(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    auto token = value.find("token");
    if (token == value.end() || !token->is_string()) return std::nullopt;
    auto since = common::json::get_int(value, "since_ms");
    if (!since) return std::nullopt;
    HandoffSlot slot{token->get<std::string>(), std::nullopt, *since};
    if (auto to = value.find("to"); to != value.end() && to->is_string()) {
        const auto& text = to->get_ref<const std::string&>();
        if (validate_handoff_target(text)) slot.to = text;
    }
    return slot;
}

// "atelier/lea" passes; "Atelier/lea" fails on the capital, "atelier/" on the empty part, and
// "a/b/c" because the second part would be "b/c".
std::expected<void, Error> validate_handoff_target(std::string_view target) {
    const std::size_t slash = target.find('/');
    if (slash == std::string_view::npos || !target_part_ok(target.substr(0, slash)) ||
        !target_part_ok(target.substr(slash + 1)))
        return std::unexpected(Error::invalid(std::string(TARGET_ERROR)));
    return {};
}

// Can be repeated: the first call moves the token and answers Started, later ones find the slot
// and answer AlreadyPending with the same token.
std::expected<HandoffStart, Error> handoff_begin_to(const home::Home& home, std::string_view agent,
                                                    std::int64_t now_ms, std::optional<std::string_view> to) {
    if (to)
        if (auto ok = validate_handoff_target(*to); !ok) return std::unexpected(ok.error());
    const std::string key(agent);
    HandoffStart out;
    bool retargeted = false;
    auto edited = edit_secrets_section(home, [&](Json& tg) -> std::expected<bool, Error> {
        auto bots = section_of(tg, "bots");
        if (!bots) return std::unexpected(bots.error());
        auto pending = section_of(tg, "handoff_pending");
        if (!pending) return std::unexpected(pending.error());
        // Removing the token from "bots" and adding the slot are saved by one write, so the token
        // does not have to survive a step between two saves.
        if (auto it = (*bots)->find(key); it != (*bots)->end() && it->is_string()) {
            HandoffSlot slot{it->get<std::string>(), to ? std::optional<std::string>(std::string(*to)) : std::nullopt,
                             now_ms};
            (*bots)->erase(it);
            (**pending)[key] = slot_json(slot);
            // The token is moved out only after slot_json has copied it into the section.
            out = HandoffStart{HandoffStart::Kind::Started, std::move(slot.token)};
            return true;
        }
        auto it = (*pending)->find(key);
        // With neither a stored token nor a readable slot, nothing is written and `out` is
        // returned as default-constructed.
        if (it == (*pending)->end()) return false;
        auto slot = slot_of(*it);
        if (!slot) return false;
        // Without `to`, the recorded target is kept. A slot that had no target counts as different
        // from any given one.
        retargeted = to && slot->to != *to;
        if (retargeted) {
            // Only the target changes; since_ms still gives the start of the handoff.
            slot->to = std::string(*to);
            *it = slot_json(*slot);
        }
        out = HandoffStart{HandoffStart::Kind::AlreadyPending, std::move(slot->token)};
        return retargeted;
    });
    if (!edited) return std::unexpected(edited.error());
    if (out.kind == HandoffStart::Kind::Started)
        log::info("telegram: jeton mis en remise (valeur jamais journalisée)", {{"agent", agent}, target_field(to)});
    else if (retargeted)
        log::info("telegram: remise déjà en cours — nouvelle cible notée", {{"agent", agent}, target_field(to)});
    return out;
}

// Looks sections up with find instead of section_of, so listing creates nothing. Missing sections
// give an empty list, and one unreadable slot is skipped without hiding the others.
std::expected<std::vector<std::pair<std::string, HandoffSlot>>, Error> handoff_slots(const home::Home& home) {
    std::lock_guard lock(FILES);
    auto obj = read(secrets_path(home));
    if (!obj) return std::unexpected(obj.error());
    std::vector<std::pair<std::string, HandoffSlot>> out;
    auto tg = obj->find("telegram");
    if (tg == obj->end() || !tg->is_object()) return out;
    auto pending = tg->find("handoff_pending");
    if (pending == tg->end() || pending->is_null()) return out;
    if (!pending->is_object()) {
        log::warn("telegram: secrets.json, telegram.handoff_pending n'est pas un objet — ignoré");
        return out;
    }
    for (const auto& [agent, value] : pending->items()) {
        if (auto slot = slot_of(value))
            out.emplace_back(agent, std::move(*slot));
        else
            log::warn("telegram: remise illisible dans secrets.json — ignorée", {{"agent", agent}});
    }
    // Sorted by agent name, so the result does not depend on the order in which the JSON object is
    // walked.
    std::ranges::sort(out, {}, &std::pair<std::string, HandoffSlot>::first);
    return out;
}

// An empty result without an error means there was no slot, or one that could not be read and was
// removed. A restored token replaces whatever the agent has under "bots".
std::expected<std::optional<std::string>, Error> handoff_restore(const home::Home& home, std::string_view agent) {
    const std::string key(agent);
    std::optional<std::string> token;
    bool dropped = false;
    auto edited = edit_secrets_section(home, [&](Json& tg) -> std::expected<bool, Error> {
        auto pending = section_of(tg, "handoff_pending");
        if (!pending) return std::unexpected(pending.error());
        auto it = (*pending)->find(key);
        if (it == (*pending)->end()) return false;
        // The slot is copied out before the erase, which invalidates `it`.
        auto slot = slot_of(*it);
        (*pending)->erase(it);
        if (!slot) {
            dropped = true;
            return true;
        }
        auto bots = section_of(tg, "bots");
        // The slot is already erased in memory here, but a refusal prevents the write, so it
        // survives in the file.
        if (!bots) return std::unexpected(bots.error());
        (**bots)[key] = slot->token;
        token = std::move(slot->token);
        return true;
    });
    if (!edited) return std::unexpected(edited.error());
    if (dropped) log::warn("telegram: remise illisible retirée (aucun jeton à reposer)", {{"agent", agent}});
    if (token) log::info("telegram: jeton en remise reposé sur cet agent (valeur jamais journalisée)", {{"agent", agent}});
    return token;
}

std::expected<bool, Error> handoff_clear(const home::Home& home, std::string_view agent) {
    bool had = false;
    auto edited = edit_secrets_section(home, [&](Json& tg) -> std::expected<bool, Error> {
        auto pending = section_of(tg, "handoff_pending");
        if (!pending) return std::unexpected(pending.error());
        // Erasing a missing slot is not an error: it answers false, which also skips the write.
        had = (*pending)->erase(std::string(agent)) > 0;
        return had;
    });
    if (!edited) return std::unexpected(edited.error());
    log::info("telegram: remise terminée (jeton retiré de cette machine)", {{"agent", agent}, {"had", had}});
    return had;
}

} // namespace dudove::telegram::config

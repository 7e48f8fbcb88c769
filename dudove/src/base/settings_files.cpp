/*
 * Reads and edits two JSON files as whole objects, and answers questions from them: the typed
 * Telegram settings, the bot tokens, and where a file would be sent. Edits pass through edit_file,
 * which holds FILES while it reads, changes, compares and writes; load_settings and the secrets
 * readers take the same mutex around read_obj. parse_settings turns a section into a TgSettings,
 * whose methods change only that value in memory, so a change reaches the file only when a caller
 * stores it through an edit. A wrong type fails the settings section, held messages apart, while
 * bot_tokens skips bad entries.
 */
#include "base/settings_files.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/file.hpp"
#include "common/file_memo.hpp"
#include "common/log.hpp"

namespace dudove::telegram::config {

// Not recursive: an Edit callback runs with it held, so calling load_settings, bot_tokens or
// another edit from inside one would block the thread on itself. read_obj and write_obj are the
// calls to use when the lock is already held.
std::mutex FILES;

namespace {

// Empty input counts as blank too.
bool blank(std::string_view bytes) {
    return std::all_of(bytes.begin(), bytes.end(),
                       [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; });
}

// The edit works on a parsed copy, so a refusal by the reader or by `edit` returns before anything
// is written, even if the copy was already half changed. `log_unchanged` is false for the secrets,
// as the message names settings.json.
std::expected<bool, std::string> edit_file(const fs::path& path, const Edit& edit, bool log_unchanged) {
    std::lock_guard lock(FILES);
    auto obj = read_obj(path);
    if (!obj) return std::unexpected(obj.error());
    // Compared by value after the edit: setting a member to the value it already had causes no
    // write, and a missing file that stays an empty object is not created.
    const Json before = *obj;
    if (auto edited = edit(*obj); !edited) return std::unexpected(edited.error());
    if (*obj == before) {
        if (log_unchanged) common::log::debug("settings.json : contenu inchangé, fichier non réécrit");
        return false;
    }
    if (auto written = write_obj(path, *obj); !written) return std::unexpected(written.error());
    return true;
}

// A list member: absent is empty, null or another type is refused.
std::expected<const Json*, std::string> list_at(const Json& obj, std::string_view key) {
    // The result points into `obj` and is good only while that member stays in place. A null
    // pointer stands for an absent list.
    auto it = obj.find(std::string(key));
    if (it == obj.end()) return nullptr;
    if (!it->is_array()) return std::unexpected(fmt::format("invalid type for field `{}`: expected an array", key));
    return &*it;
}

std::expected<TgUser, std::string> parse_user(const Json& value) {
    if (!value.is_object()) return std::unexpected(std::string("allowed_users : objet attendu"));
    auto id = common::json::get_int(value, "id");
    if (!id) return std::unexpected(id.error());
    auto username = common::json::get_opt_string(value, "username");
    if (!username) return std::unexpected(username.error());
    return TgUser{*id, std::move(*username)};
}

// A held message that does not read is the message lost, never the whole section.
std::optional<HeldMessage> held_of(const Json& pending) {
    auto it = pending.find("held");
    if (it == pending.end() || !it->is_object()) return std::nullopt;
    auto agent = it->find("agent");
    auto update = it->find("update");
    // The agent and the update are kept together or not at all. Without them parse_pending still
    // accepts the account, with `held` unset.
    if (agent == it->end() || !agent->is_string() || update == it->end() || !update->is_object()) return std::nullopt;
    return HeldMessage{agent->get<std::string>(), *update};
}

std::expected<PendingUser, std::string> parse_pending(const Json& value) {
    if (!value.is_object()) return std::unexpected(std::string("pending_users : objet attendu"));
    auto id = common::json::get_int(value, "id");
    if (!id) return std::unexpected(id.error());
    auto username = common::json::get_opt_string(value, "username");
    if (!username) return std::unexpected(username.error());
    auto first_name = common::json::get_opt_string(value, "first_name");
    if (!first_name) return std::unexpected(first_name.error());
    // An absent time reads as 0, but a present one that get_int refuses fails the account and with
    // it the whole section.
    std::int64_t first_seen = 0;
    if (value.contains("first_seen_ms")) {
        auto ms = common::json::get_int(value, "first_seen_ms");
        if (!ms) return std::unexpected(ms.error());
        first_seen = *ms;
    }
    return PendingUser{*id, std::move(*username), std::move(*first_name), first_seen, held_of(value)};
}

} // namespace

// Starts from the defaults and overwrites what the section holds. Lists keep the file's order and
// any duplicate ids.
std::expected<TgSettings, std::string> parse_settings(const Json& section) {
    TgSettings out;
    if (section.is_null()) return out;
    if (!section.is_object()) return std::unexpected(std::string("objet attendu"));

    auto group = common::json::get_opt_int(section, "group_chat_id");
    if (!group) return std::unexpected(group.error());
    out.group_chat_id = *group;
    auto owner = common::json::get_opt_int(section, "owner_user_id");
    if (!owner) return std::unexpected(owner.error());
    out.owner_user_id = *owner;
    if (section.contains("memory_in_group")) {
        auto flag = common::json::get_bool(section, "memory_in_group");
        if (!flag) return std::unexpected(flag.error());
        out.memory_in_group = *flag;
    }

    auto allowed = list_at(section, "allowed_users");
    if (!allowed) return std::unexpected(allowed.error());
    // The inner value is the pointer from list_at, null when the list is absent, which skips the
    // loop.
    if (*allowed)
        for (const Json& item : **allowed) {
            auto user = parse_user(item);
            if (!user) return std::unexpected(user.error());
            out.allowed_users.push_back(std::move(*user));
        }
    auto pending = list_at(section, "pending_users");
    if (!pending) return std::unexpected(pending.error());
    if (*pending)
        for (const Json& item : **pending) {
            auto user = parse_pending(item);
            if (!user) return std::unexpected(user.error());
            out.pending_users.push_back(std::move(*user));
        }
    auto blocked = list_at(section, "blocked_users");
    if (!blocked) return std::unexpected(blocked.error());
    if (*blocked)
        for (const Json& item : **blocked) {
            // The list holds bare numbers while get_int reads a named member, so each item is
            // wrapped in a one-member object to pass the same integer check as the other ids.
            Json holder = {{"blocked_users", item}};
            auto id = common::json::get_int(holder, "blocked_users");
            if (!id) return std::unexpected(id.error());
            out.blocked_users.push_back(*id);
        }
    return out;
}

// The result is a snapshot: once the lock is released, another thread may edit the file. A change
// should therefore be made on the object that edit_settings_obj hands over, not from a value
// loaded earlier.
std::expected<TgSettings, std::string> load_settings(const home::Home& home) {
    std::lock_guard lock(FILES);
    auto obj = read_obj(settings_path(home));
    if (!obj) return std::unexpected(obj.error());
    auto it = obj->find("telegram");
    if (it == obj->end()) return TgSettings{};
    auto settings = parse_settings(*it);
    if (!settings) return std::unexpected(fmt::format("settings.json, section telegram : {}", settings.error()));
    return settings;
}

// A known id is not refreshed: a second call with a new username or held message returns false,
// and the first entry stays as it was.
bool TgSettings::note_pending(PendingUser user) {
    const std::int64_t id = user.id;
    if (std::ranges::find(allowed_users, id, &TgUser::id) != allowed_users.end() ||
        std::ranges::find(blocked_users, id) != blocked_users.end() ||
        std::ranges::find(pending_users, id, &PendingUser::id) != pending_users.end())
        return false;
    pending_users.push_back(std::move(user));
    return true;
}

namespace {

// The entry is moved out before the erase, which invalidates the iterator. Only the first match
// goes, so a duplicate id would still be pending; an unknown id leaves the list untouched.
std::expected<PendingUser, common::Error> take_pending(std::vector<PendingUser>& pending, std::int64_t id) {
    auto it = std::ranges::find(pending, id, &PendingUser::id);
    if (it == pending.end())
        return std::unexpected(common::Error::not_found(fmt::format("aucun compte en attente avec l'id {}", id)));
    PendingUser user = std::move(*it);
    pending.erase(it);
    return user;
}

} // namespace

std::expected<TgUser, common::Error> TgSettings::allow_pending(std::int64_t id) {
    auto user = take_pending(pending_users, id);
    if (!user) return std::unexpected(user.error());
    TgUser allowed{id, user->username};
    // An account already allowed keeps its stored username, while the returned one carries the
    // pending entry's. The held message goes away with that entry, so a caller that needs it must
    // copy it before this call.
    if (std::ranges::find(allowed_users, id, &TgUser::id) == allowed_users.end()) allowed_users.push_back(allowed);
    std::erase(blocked_users, id);
    return allowed;
}

// Only the id survives, without the names or the held message. From then on note_pending refuses
// that id for as long as it stays blocked.
std::expected<void, common::Error> TgSettings::deny_pending(std::int64_t id) {
    auto user = take_pending(pending_users, id);
    if (!user) return std::unexpected(user.error());
    if (std::ranges::find(blocked_users, id) == blocked_users.end()) blocked_users.push_back(id);
    return {};
}

fs::path settings_path(const home::Home& home) { return home.root / "settings.json"; }
fs::path secrets_path(const home::Home& home) { return home.root / "secrets.json"; }

std::expected<Json, std::string> read_obj(const fs::path& path) {
    // A turn reads the settings at several of its steps: they are parsed once per change.
    static common::file::Memo<Json> memo;
    if (auto kept = memo.find(path)) return std::move(*kept);
    // The stamp is taken before the read: if the file is replaced in between, the content is kept
    // under the older stamp, not under one that matches a file never parsed.
    const auto before = common::stamp::of(path);
    auto bytes = common::file::read_if_exists(path);
    if (!bytes)
        return std::unexpected(
            fmt::format("{} illisible : {}", path.native(), common::errno_text(bytes.error())));
    // A missing file gives an empty optional, tested before its bytes are looked at. The error
    // returns around this step skip memo.keep, so a failure is not remembered and the next call
    // tries the file again.
    if (!*bytes || blank(**bytes)) {
        memo.keep(path, before, Json::object());
        return Json::object();
    }
    // The parser's errors never quote the input: a secret cannot leak through them.
    auto parsed = common::json::parse(**bytes);
    if (!parsed) return std::unexpected(fmt::format("{} illisible : {}", path.native(), parsed.error()));
    if (!parsed->is_object()) return std::unexpected(fmt::format("{} : objet JSON attendu", path.native()));
    memo.keep(path, before, *parsed);
    return std::move(*parsed);
}

// Replaces the whole file, so `obj` must come from a read made under the same hold of FILES;
// otherwise a section changed in between would be lost.
std::expected<void, std::string> write_obj(const fs::path& path, const Json& obj) {
    return home::write_private(path, common::json::pretty(obj));
}

// The pointer leads into `obj` and lasts only as long as that member does. A null member is
// refused here, although parse_settings reads a null section as the defaults.
std::expected<Json*, std::string> section(Json& obj, std::string_view name) {
    std::string key(name);
    auto it = obj.find(key);
    if (it == obj.end()) return &(obj[key] = Json::object());
    if (!it->is_object()) return std::unexpected(fmt::format("section « {} » : objet attendu", name));
    return &*it;
}

std::expected<Json, std::string> read_secrets_obj(const home::Home& home) {
    std::lock_guard lock(FILES);
    return read_obj(secrets_path(home));
}

std::expected<bool, std::string> edit_settings_obj(const home::Home& home, const Edit& edit) {
    return edit_file(settings_path(home), edit, true);
}

std::expected<bool, std::string> edit_secrets_obj(const home::Home& home, const Edit& edit) {
    return edit_file(secrets_path(home), edit, false);
}

namespace {

// The pointer leads into `s`, and is null for an id that is not listed.
const TgUser* allowed(const TgSettings& s, std::int64_t id) {
    auto it = std::ranges::find(s.allowed_users, id, &TgUser::id);
    return it == s.allowed_users.end() ? nullptr : &*it;
}

} // namespace

bool file_goes_to_owner(std::optional<std::int64_t> origin_chat, const TgSettings& s) {
    // Chosen by presence, not by value: the origin chat first, then the group, then the owner.
    std::optional<std::int64_t> to = origin_chat ? origin_chat : s.group_chat_id ? s.group_chat_id : s.owner_user_id;
    if (!to) return false;
    // With an owner set, no other chat qualifies. For owner 7, allowed, and group -100, origin 7
    // gives true, while no origin picks -100 and gives false.
    if (s.owner_user_id) return allowed(s, *s.owner_user_id) && *to == *s.owner_user_id;
    // Without an owner, the private chat of any allowed account counts. Telegram gives groups
    // negative ids, and a private chat has its user's id, which is why the chat id can be looked
    // up among the users.
    return *to > 0 && to != s.group_chat_id && allowed(s, *to);
}

std::string file_destination_words(std::optional<std::int64_t> origin_chat, const TgSettings& s) {
    std::optional<std::int64_t> to = origin_chat ? origin_chat : s.group_chat_id;
    // The owner is named only when allowed, so these words agree with file_goes_to_owner, which
    // answers false for an owner who is not.
    if (!to && s.owner_user_id && allowed(s, *s.owner_user_id)) to = s.owner_user_id;
    if (!to) return "aucune conversation connue";
    // `to` holds a value by now, so an unset group can never compare equal to it.
    if (to == s.group_chat_id) return "le groupe Telegram";
    // An account that is not listed, or has no username, falls through to the bare chat id.
    if (const auto* user = allowed(s, *to); user && user->username)
        return fmt::format("la conversation privée de @{}", *user->username);
    return fmt::format("la conversation {}", *to);
}

// Only a file that read_obj refuses is an error. A missing "telegram" section, or one that is not
// an object, gives an empty list without a log line, as does a missing or null "bots".
std::expected<std::vector<std::pair<std::string, std::string>>, common::Error> bot_tokens(const home::Home& home) {
    std::lock_guard lock(FILES);
    auto obj = read_obj(secrets_path(home));
    if (!obj) return std::unexpected(common::Error::unreadable(std::move(obj.error())));
    std::vector<std::pair<std::string, std::string>> out;
    auto tg = obj->find("telegram");
    if (tg == obj->end() || !tg->is_object()) return out;
    auto bots = tg->find("bots");
    if (bots == tg->end() || bots->is_null()) return out;
    if (!bots->is_object()) {
        common::log::warn("telegram: secrets.json, telegram.bots n'est pas un objet : aucun jeton lu");
        return out;
    }
    // The warning names the agent only and leaves the value out, so nothing from the secrets
    // reaches the log.
    for (const auto& [agent, value] : bots->items()) {
        if (value.is_string())
            out.emplace_back(agent, value.get<std::string>());
        else
            common::log::warn("telegram: jeton ignoré (entrée de secrets.json qui n'est pas une chaîne)", {{"agent", agent}});
    }
    std::ranges::sort(out);
    return out;
}

// An error means that the secrets could not be read, and an empty optional that the agent has no
// usable token; callers should keep the two apart. Each call goes through bot_tokens again, so
// malformed entries are logged again as well.
std::expected<std::optional<std::string>, common::Error> bot_token(const home::Home& home, std::string_view agent) {
    auto tokens = bot_tokens(home);
    if (!tokens) return std::unexpected(tokens.error());
    // The list is local to this call, so the token can be moved out of it.
    for (auto& [id, token] : *tokens)
        if (id == agent) return std::move(token);
    return std::nullopt;
}

} // namespace dudove::telegram::config

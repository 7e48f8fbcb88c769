#pragma once
// Shared access to settings.json and secrets.json: each file is one object whose top-level keys
// are sections owned by different subsystems. Every write by the daemon goes through the edit
// frame, which serialises read-modify-write under FILES and never rewrites an unreadable file.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "base/home.hpp"

namespace dudove::telegram::config {

namespace fs = std::filesystem;
using common::json::Json;

// Guards every read-modify-write of both files in this process, and read_secrets_obj.
extern std::mutex FILES;

// The file's object; a missing, empty or blank file is an empty object. Takes no lock.
std::expected<Json, std::string> read_obj(const fs::path& path);
// Writes the object as pretty JSON through the private atomic write. Takes no lock.
std::expected<void, std::string> write_obj(const fs::path& path, const Json& obj);
// The section `name`, inserted as an empty object when missing; refused when not an object.
std::expected<Json*, std::string> section(Json& obj, std::string_view name);

std::expected<Json, std::string> read_secrets_obj(const home::Home& home);

// The bot tokens of secrets.json's "telegram" section, read here so that the layers below the
// Telegram transport see which agents have a bot without depending on it: (agent id, token)
// pairs sorted by agent then token; malformed entries are logged and skipped.
std::expected<std::vector<std::pair<std::string, std::string>>, common::Error> bot_tokens(const home::Home& home);
std::expected<std::optional<std::string>, common::Error> bot_token(const home::Home& home, std::string_view agent);

// An edit of the whole object; it may refuse with an error text, and then nothing is written.
using Edit = std::function<std::expected<void, std::string>(Json&)>;
// true when the file was rewritten, false when the edit changed nothing.
std::expected<bool, std::string> edit_settings_obj(const home::Home& home, const Edit& edit);
std::expected<bool, std::string> edit_secrets_obj(const home::Home& home, const Edit& edit);

// The "telegram" section of settings.json.
struct TgUser {
    std::int64_t id = 0;
    std::optional<std::string> username;
    bool operator==(const TgUser&) const = default;
};

// The first message a waiting account wrote: the agent whose bot it reached and the update as
// Telegram gave it, handed to that agent once the owner lets the account in.
struct HeldMessage {
    std::string agent;
    Json update;
    bool operator==(const HeldMessage&) const = default;
};

struct PendingUser {
    std::int64_t id = 0;
    std::optional<std::string> username;
    std::optional<std::string> first_name;
    std::int64_t first_seen_ms = 0;
    std::optional<HeldMessage> held;
    bool operator==(const PendingUser&) const = default;
};

struct TgSettings {
    std::optional<std::int64_t> group_chat_id;
    std::vector<TgUser> allowed_users;
    std::vector<PendingUser> pending_users; // oldest first
    std::vector<std::int64_t> blocked_users;
    bool memory_in_group = false;
    std::optional<std::int64_t> owner_user_id;
    bool operator==(const TgSettings&) const = default;

    // Appends the account at the end of the pending ones; false, and nothing changes, when its
    // id is already allowed, blocked or pending. The cap on pending accounts is the caller's.
    bool note_pending(PendingUser user);
    // Moves the first pending entry with this id to the allowed accounts (unless already there)
    // and out of the blocked ones; gives the allowed account.
    std::expected<TgUser, common::Error> allow_pending(std::int64_t id);
    // Moves the first pending entry with this id to the blocked accounts.
    std::expected<void, common::Error> deny_pending(std::int64_t id);
};

// Reads the section afresh under FILES; an absent or null section is the default settings.
// Unknown keys are ignored; a wrong type anywhere makes the section unreadable.
std::expected<TgSettings, std::string> load_settings(const home::Home& home);
// The section's value as load_settings reads it; the text is the reader's, without the prefix.
std::expected<TgSettings, std::string> parse_settings(const Json& section);

fs::path settings_path(const home::Home& home);
fs::path secrets_path(const home::Home& home);

// Where a file sent with the agent's "telegram_send_file" tool would go, told before it is sent:
// the runner lets a file to the owner's own conversation through without asking. `origin_chat`:
// the chat of the turn's Telegram origin, none when the turn did not come from Telegram.
bool file_goes_to_owner(std::optional<std::int64_t> origin_chat, const TgSettings& settings);
// "le groupe Telegram", "la conversation privée de @{}", "la conversation {}" or
// "aucune conversation connue".
std::string file_destination_words(std::optional<std::int64_t> origin_chat, const TgSettings& settings);

} // namespace dudove::telegram::config

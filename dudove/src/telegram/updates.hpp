#pragma once
// What a raw Bot API update means to the gateway: a message or a button press with every field
// its filters read, the slash command it carries, whether a group text is addressed to this bot,
// and the per-sender limit. Pure rules on values: no network, no disk, no lock of their own.
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "common/json.hpp"
#include "telegram/bot_api.hpp"

namespace dudove::telegram::rules {

using common::json::Json;

enum class ChatKind { Private, Group, Other };

// Offsets and lengths count UTF-16 units of the text, as the Bot API does.
struct Entity {
    std::string kind;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    bool operator==(const Entity&) const = default;
};

struct NoMedia {
    bool operator==(const NoMedia&) const = default;
};
struct Photo {
    std::string file_id;
    std::optional<std::uint64_t> size;
    bool operator==(const Photo&) const = default;
};
struct Document {
    std::string file_id;
    std::optional<std::string> file_name;
    std::optional<std::uint64_t> size;
    bool operator==(const Document&) const = default;
};
struct Voice {
    std::string file_id;
    std::optional<std::uint64_t> size;
    bool operator==(const Voice&) const = default;
};
using Media = std::variant<NoMedia, Photo, Document, Voice>;

// One received message; a missing or mistyped field reads as its default.
struct Incoming {
    std::int64_t update_id = 0;
    std::int64_t chat_id = 0;
    ChatKind chat_kind = ChatKind::Other;
    std::optional<std::string> chat_title;
    std::int64_t message_id = 0;
    std::int64_t from_id = 0;
    std::optional<std::string> username;
    std::optional<std::string> first_name;
    bool is_bot = false;
    std::string text; // the text, else the caption
    std::vector<Entity> entities;
    Media media;
    std::optional<std::int64_t> reply_to_from;
    std::optional<std::int64_t> migrate_to_chat_id;
    bool is_automatic_forward = false;
    bool has_sender_chat = false;
    bool forwarded = false;
    bool operator==(const Incoming&) const = default;
};

// One button press.
struct Callback {
    std::int64_t update_id = 0;
    std::string id;
    std::int64_t from_id = 0;
    std::optional<std::string> username;
    std::string data;
    std::optional<std::int64_t> chat_id;
    std::optional<std::int64_t> message_id;
    bool operator==(const Callback&) const = default;
};

struct Ignored {
    bool operator==(const Ignored&) const = default;
};
using ParsedUpdate = std::variant<Incoming, Callback, Ignored>;

ParsedUpdate parse_update(const Json& update);

struct Command {
    enum class Kind { Status, Stop, New, Model, Memory, Tasks, Help, Start, NavigateurOff, Unknown };
    Kind kind = Kind::Unknown;
    std::string arg; // Model: the trimmed argument; Unknown: the lower-cased word
    bool operator==(const Command&) const = default;
};

// A slash command for this bot (or for no bot in particular); none for anything else.
std::optional<Command> parse_command(std::string_view text, std::string_view bot_username);
// The text without "@bot" mentions of this bot (longer names that start alike are kept), trimmed.
std::string strip_mention(std::string_view text, std::string_view bot_username);
// A reply to the bot, or an entity naming it; a plain-text "@bot" without an entity does not count.
bool addressed_to(const Incoming& message, const BotMe& bot);
// The part of a text given in UTF-16 units; none when it runs past the end or cuts a pair.
std::optional<std::string> utf16_slice(std::string_view text, std::uint64_t offset, std::uint64_t length);

// The exact text an agent receives for a Telegram message: a header naming the sender (and the
// group), the optional note flattened after it, then the quoted body.
std::string agent_text(const Incoming& message, std::string_view body, std::optional<std::string_view> note);
// A display name safe inside a header: no invisible characters, no "@" or brackets.
std::string clean_first_name(std::string_view text);

enum class RateVerdict { Allow, LimitNotice, LimitSilent };

// 20 messages per sender in a sliding minute; a refused sender is told once a minute. Its owner
// guards it; it prunes itself at each check, so it holds only the last minute's senders.
class RateLimiter {
public:
    static constexpr std::size_t LIMIT = 20;
    static constexpr std::int64_t WINDOW_MS = 60'000;
    static constexpr std::int64_t NOTICE_MS = 60'000;

    RateVerdict check(std::int64_t key, std::int64_t chat, std::int64_t message, std::int64_t now_ms);

private:
    // (time, chat, message), oldest first.
    std::map<std::int64_t, std::deque<std::tuple<std::int64_t, std::int64_t, std::int64_t>>> windows_;
    std::map<std::int64_t, std::int64_t> told_;
};

} // namespace dudove::telegram::rules

#pragma once
// Chat messages and where they came from. An origin has three derived forms: the display form
// (what the owner sees), the event form (what the bus carries, Telegram ids included) and the
// stored form (what the message log keeps, never a Telegram id).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json.hpp"
#include "common/session_text.hpp"

namespace dudove::events {

using common::json::Json;
using common::json::Ordered;

struct FileRef {
    std::string path;
    std::string name;
    std::uint64_t size = 0;
    std::string mime;

    bool operator==(const FileRef&) const = default;

    // Keys "path", "name", "size", "mime" in that order (a Json value sorts them by name).
    Ordered to_json() const;
    Json to_sorted_json() const;
    // The four keys are required; other keys are ignored.
    static std::expected<FileRef, std::string> from_json(const Json& value);
};
// The files as an array of to_json() objects, in their order.
Ordered files_json(const std::vector<FileRef>& files);

enum class SessionKind { session, team, member, peer, agent, system, mail, optimizer };
std::string_view name_of(SessionKind kind);
std::optional<SessionKind> session_kind_from(std::string_view name);

// A message relayed from inside the system.
struct SessionOrigin {
    SessionKind kind = SessionKind::system;
    std::string name;
    std::optional<std::uint64_t> msg = std::nullopt;
    std::optional<std::string> lead = std::nullopt;
    std::optional<std::string> agent = std::nullopt;
    std::optional<std::uint8_t> hops = std::nullopt;

    bool operator==(const SessionOrigin&) const = default;

    Ordered to_json() const;
    // "kind" and "name" required, null counts as absent, unknown keys refused.
    static std::expected<SessionOrigin, std::string> from_json(const Json& value);
};

enum class ShownKind { telegram, app };
enum class ChatKind { private_chat, group };

// The display form of an origin.
struct ShownOrigin {
    ShownKind kind = ShownKind::app;
    std::optional<ChatKind> chat = {};
    std::optional<std::string> shown = {};
    bool voice = false;
    std::vector<FileRef> files = {};
    std::optional<std::string> from = {};
    std::optional<bool> owner = {};

    bool operator==(const ShownOrigin&) const = default;

    Ordered to_json() const;
    // Only "kind" required; unknown keys refused.
    static std::expected<ShownOrigin, std::string> from_json(const Json& value);
};

// The full Telegram origin.
struct Origin {
    std::int64_t chat_id = 0;
    std::int64_t message_id = 0;
    std::int64_t user_id = 0;
    std::optional<std::string> username = {};
    std::uint8_t depth = 0;
    std::optional<std::string> shown = {};
    bool voice = false;
    bool app = false;
    std::vector<FileRef> files = {};
    bool owner = false;

    bool operator==(const Origin&) const = default;

    Ordered to_json() const;
    // The three ids required; unknown keys ignored.
    static std::expected<Origin, std::string> from_json(const Json& value);

    ShownOrigin shown_origin() const;
};

class MsgOrigin {
public:
    using Form = std::variant<SessionOrigin, ShownOrigin, Origin>;

    MsgOrigin(SessionOrigin o) : form_(std::move(o)) {}
    MsgOrigin(ShownOrigin o) : form_(std::move(o)) {}
    MsgOrigin(Origin o) : form_(std::move(o)) {}

    static MsgOrigin system();
    static MsgOrigin mail(std::string agent);
    static MsgOrigin member_point(std::string name, std::string agent, std::uint64_t msg);
    static MsgOrigin peer_msg(std::string name, std::string agent, std::uint64_t msg, std::uint8_t hops);
    static MsgOrigin team_msg(std::string name, std::string lead, std::uint64_t msg);

    const Form& form() const { return form_; }
    const SessionOrigin* session() const { return std::get_if<SessionOrigin>(&form_); }
    const ShownOrigin* shown() const { return std::get_if<ShownOrigin>(&form_); }
    const Origin* telegram() const { return std::get_if<Origin>(&form_); }

    // The "shown" text of a Telegram or display origin when it holds more than white space.
    std::optional<std::string> carried_text() const;

    // The form's own keys, with no tag.
    Ordered to_json() const;
    // Tries SessionOrigin, ShownOrigin, then Origin; the first that fits wins.
    static std::expected<MsgOrigin, std::string> from_json(const Json& value);

    // What the bus carries: a relayed origin whole, a display form without its text, voice flag
    // and files, a Telegram origin merged with its display form (keys in byte order).
    Ordered event_form() const;
    // What the message log keeps, keys in byte order; a Telegram origin as its display form only.
    Json stored_form() const;

    bool operator==(const MsgOrigin&) const = default;

private:
    Form form_;
};

struct Msg {
    std::string role;
    std::string text;
    std::vector<FileRef> files = {};
    std::optional<MsgOrigin> origin = {};
    bool is_notice = false;
    bool is_voice = false;

    // A text the daemon writes in the agent's name.
    static Msg notice(std::string text, std::optional<MsgOrigin> origin);

    bool operator==(const Msg&) const = default;
};

// The Telegram origin, when that is the form held.
std::optional<Origin> tg_of(const std::optional<MsgOrigin>& origin);
// The Telegram origin held by the "origin" of an event; nothing for null, another form or junk.
std::optional<Origin> telegram_origin(const Json& value);
// A short label for logs: "aucune", the relay kind, "app", "telegram-groupe" or "telegram-prive".
std::string origin_kind(const std::optional<MsgOrigin>& origin);
// The role label kept with a message in the search index, from its role and stored origin.
std::string index_role(std::string_view role, const Json& stored_origin);

// The session-text helpers the app shares.
using common::session_text::quote_lines;
using common::session_text::clean_session_name;
using common::session_text::session_invisible;
// Normalised line breaks, no invisible or control characters, single blank lines, at most 4 KiB.
std::expected<std::string, std::string> clean_mission(std::string_view text);

} // namespace dudove::events

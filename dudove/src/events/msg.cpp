/*
 * Describes where a message came from and turns that into JSON and back. An origin has one of
 * three forms: a session, a display-only origin, or a full Telegram origin with its ids. Reading
 * tries them in that order, strict forms first; writing gives the full form, the reduced one shown
 * in events, or the one stored in the log, which leaves the Telegram ids out. The same reduced
 * form feeds the labels used in the process log and the speaker names made by index_role. The
 * names and texts that pass through the helpers here are stripped of characters that could hide
 * something.
 */
#include "events/msg.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>

#include <fmt/format.h>

#include "common/text.hpp"

namespace dudove::events {
namespace {

namespace text = common::text;

// The three forms share no tag: a value that fits none gets the reader's generic refusal.
constexpr std::string_view no_form_fits = "data did not match any variant of untagged enum MsgOrigin";

// The order must follow the SessionKind enumerators: name_of uses the enumerator as an index, and
// session_kind_from casts the position back.
constexpr std::array<std::string_view, 8> session_kind_names = {"session", "team",   "member", "peer",
                                                                "agent",   "system", "mail",   "optimizer"};

std::string missing(std::string_view key) { return fmt::format("missing field `{}`", key); }
std::string wrong_type(std::string_view key, std::string_view expected) {
    return fmt::format("invalid type for field `{}`: expected {}", key, expected);
}

// Gives a pointer into `obj`, valid as long as that object is unchanged. A key holding null is
// found here, while find_set treats it as absent.
const Json* find(const Json& obj, std::string_view key) {
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

// Present and not null.
const Json* find_set(const Json& obj, std::string_view key) {
    const Json* v = find(obj, key);
    return v && !v->is_null() ? v : nullptr;
}

// This strictness tells the forms apart: a Telegram origin holds keys such as "chat_id" that the
// two other forms refuse, so the reader moves on to the next one.
std::expected<void, std::string> refuse_unknown(const Json& obj, std::initializer_list<std::string_view> known) {
    for (const auto& [key, value] : obj.items()) {
        if (std::find(known.begin(), known.end(), key) != known.end()) continue;
        std::string expected;
        for (std::string_view k : known) expected += fmt::format("{}`{}`", expected.empty() ? "" : ", ", k);
        return std::unexpected(fmt::format("unknown field `{}`, expected one of {}", key, expected));
    }
    return {};
}

std::expected<std::optional<std::uint64_t>, std::string> opt_u64(const Json& obj, std::string_view key) {
    const Json* v = find_set(obj, key);
    if (!v) return std::nullopt;
    // The order of the tests matters, since the library counts an unsigned number as an integer
    // too. Parsed from text, 5 passes, -5 is out of range, and 5.0 or "5" is a wrong type.
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v->is_number_integer()) return std::unexpected(fmt::format("field `{}` out of range", key));
    return std::unexpected(wrong_type(key, "an unsigned integer"));
}

// An absent or null list reads as empty, but a single bad entry refuses the whole list.
std::expected<std::vector<FileRef>, std::string> opt_files(const Json& obj) {
    std::vector<FileRef> files;
    const Json* v = find_set(obj, "files");
    if (!v) return files;
    if (!v->is_array()) return std::unexpected(wrong_type("files", "an array"));
    for (const Json& item : *v) {
        auto f = FileRef::from_json(item);
        if (!f) return std::unexpected(std::move(f.error()));
        files.push_back(std::move(*f));
    }
    return files;
}

// Reads through `r` without checking it, so the caller must already have dealt with the error
// case. An absent flag counts as false.
bool opt_flag(std::expected<std::optional<bool>, std::string>& r) { return r->value_or(false); }

std::string_view name_of(ShownKind kind) { return kind == ShownKind::app ? "app" : "telegram"; }
std::string_view name_of(ChatKind kind) { return kind == ChatKind::group ? "group" : "private"; }

// The ranges are spelled out so that the answer does not depend on the locale and no byte of a
// multi-byte character passes.
bool ascii_word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Only what cannot hide anything in a shown name; ASCII, so bytes are characters.
std::string keep_chars(std::string_view s, std::size_t max, bool keep_at) {
    std::string out;
    for (char c : s) {
        // The limit counts characters kept, not characters read: "a-b-c" with a limit of 2 gives
        // "ab".
        if (out.size() == max) break;
        if (ascii_word_char(c) || (keep_at && c == '@')) out.push_back(c);
    }
    return out;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

std::string_view trim_end_ws(std::string_view s) {
    std::string_view t = text::trim(s);
    if (t.empty()) return {};
    // The leading blanks are kept by measuring from the start of `s` to the end of the trimmed
    // view: for "  ab  " the view starts at 2 and has length 2, so the first 4 bytes remain. This
    // needs text::trim to return a view into `s`.
    return s.substr(0, static_cast<std::size_t>(t.data() - s.data()) + t.size());
}

// Decodes lossily, dropping invisible characters and controls other than those kept.
std::string drop_hidden(std::string_view s, bool keep_lf) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t pos = 0; pos < s.size();) {
        // next_scalar moves `pos` forward, which is what makes the loop advance.
        char32_t c = text::next_scalar(s, pos);
        if (session_invisible(c)) continue;
        // A tab always stays; a line feed stays only when the caller asks for it.
        if (is_control(c) && c != U'\t' && !(keep_lf && c == U'\n')) continue;
        text::append_utf8(out, c);
    }
    return out;
}

} // namespace

// ---- FileRef ----

Ordered FileRef::to_json() const {
    // Keys come out in the order they are set here, unlike to_sorted_json, whose object type sorts
    // them for the log line.
    Ordered o = Ordered::object();
    o["path"] = path;
    o["name"] = name;
    o["size"] = size;
    o["mime"] = mime;
    return o;
}

Ordered files_json(const std::vector<FileRef>& files) {
    Ordered out = Ordered::array();
    for (const FileRef& f : files) out.push_back(f.to_json());
    return out;
}

Json FileRef::to_sorted_json() const {
    return Json{{"mime", mime}, {"name", name}, {"path", path}, {"size", size}};
}

// Fields are checked in the order path, name, size, mime, and the first bad one gives the error.
// Unknown keys are ignored, unlike in the two strict origin forms.
std::expected<FileRef, std::string> FileRef::from_json(const Json& value) {
    if (!value.is_object()) return std::unexpected("invalid type: expected struct FileRef");
    auto path = common::json::get_string(value, "path");
    if (!path) return std::unexpected(std::move(path.error()));
    auto name = common::json::get_string(value, "name");
    if (!name) return std::unexpected(std::move(name.error()));
    const Json* size = find(value, "size");
    if (!size) return std::unexpected(missing("size"));
    // A negative or fractional size is refused here, so the read at the end cannot wrap.
    if (!size->is_number_unsigned()) return std::unexpected(wrong_type("size", "an unsigned integer"));
    auto mime = common::json::get_string(value, "mime");
    if (!mime) return std::unexpected(std::move(mime.error()));
    return FileRef{std::move(*path), std::move(*name), size->get<std::uint64_t>(), std::move(*mime)};
}

// ---- SessionOrigin ----

std::string_view name_of(SessionKind kind) { return session_kind_names[static_cast<std::size_t>(kind)]; }

// The match is exact and case-sensitive: "team" gives the kind at position 1, "Team" gives
// nothing.
std::optional<SessionKind> session_kind_from(std::string_view name) {
    for (std::size_t i = 0; i < session_kind_names.size(); ++i)
        if (session_kind_names[i] == name) return static_cast<SessionKind>(i);
    return std::nullopt;
}

Ordered SessionOrigin::to_json() const {
    Ordered o = Ordered::object();
    o["kind"] = name_of(kind);
    o["name"] = name;
    // Optional fields are written when they are set, whatever their value, so a hop count of 0
    // still appears.
    if (msg) o["msg"] = *msg;
    if (lead) o["lead"] = *lead;
    if (agent) o["agent"] = *agent;
    if (hops) o["hops"] = *hops;
    return o;
}

std::expected<SessionOrigin, std::string> SessionOrigin::from_json(const Json& value) {
    if (!value.is_object()) return std::unexpected("invalid type: expected struct SessionOrigin");
    // Unknown keys are refused before any field is read, so an object of another form fails here
    // even if its "kind" and "name" would fit.
    if (auto r = refuse_unknown(value, {"kind", "name", "msg", "lead", "agent", "hops"}); !r)
        return std::unexpected(std::move(r.error()));
    auto kind = common::json::get_string(value, "kind");
    if (!kind) return std::unexpected(std::move(kind.error()));
    auto parsed_kind = session_kind_from(*kind);
    if (!parsed_kind)
        return std::unexpected(fmt::format(
            "unknown variant `{}`, expected one of `{}`", *kind, fmt::join(session_kind_names, "`, `")));
    auto name = common::json::get_string(value, "name");
    if (!name) return std::unexpected(std::move(name.error()));
    auto msg = opt_u64(value, "msg");
    if (!msg) return std::unexpected(std::move(msg.error()));
    auto lead = common::json::get_opt_string(value, "lead");
    if (!lead) return std::unexpected(std::move(lead.error()));
    auto agent = common::json::get_opt_string(value, "agent");
    if (!agent) return std::unexpected(std::move(agent.error()));
    // The bounds given here make the later narrowing to 8 bits lossless.
    auto hops = common::json::get_opt_int(value, "hops", 0, 255);
    if (!hops) return std::unexpected(std::move(hops.error()));

    SessionOrigin o;
    o.kind = *parsed_kind;
    o.name = std::move(*name);
    o.msg = *msg;
    o.lead = std::move(*lead);
    o.agent = std::move(*agent);
    // The first star opens the result, the second the optional inside it; a missing "hops" stays
    // unset and does not become 0.
    if (*hops) o.hops = static_cast<std::uint8_t>(**hops);
    return o;
}

// ---- ShownOrigin ----

Ordered ShownOrigin::to_json() const {
    Ordered o = Ordered::object();
    o["kind"] = name_of(kind);
    if (chat) o["chat"] = name_of(*chat);
    if (shown) o["shown"] = *shown;
    if (voice) o["voice"] = true;
    if (!files.empty()) o["files"] = files_json(files);
    if (from) o["from"] = *from;
    // Written whenever it is known, even as false, so that "not the owner" stays distinct from
    // "not stated". The voice flag has no such third state and appears only when true.
    if (owner) o["owner"] = *owner;
    return o;
}

std::expected<ShownOrigin, std::string> ShownOrigin::from_json(const Json& value) {
    if (!value.is_object()) return std::unexpected("invalid type: expected struct ShownOrigin");
    if (auto r = refuse_unknown(value, {"kind", "chat", "shown", "voice", "files", "from", "owner"}); !r)
        return std::unexpected(std::move(r.error()));
    auto kind = common::json::get_string(value, "kind");
    if (!kind) return std::unexpected(std::move(kind.error()));
    ShownOrigin o;
    if (*kind == "telegram") o.kind = ShownKind::telegram;
    else if (*kind == "app") o.kind = ShownKind::app;
    else return std::unexpected(fmt::format("unknown variant `{}`, expected `telegram` or `app`", *kind));

    auto chat = common::json::get_opt_string(value, "chat");
    if (!chat) return std::unexpected(std::move(chat.error()));
    // The comparison is with an optional string: an absent chat equals neither word, and the last
    // branch tests for presence so that it is not taken for an unknown variant.
    if (*chat == "private") o.chat = ChatKind::private_chat;
    else if (*chat == "group") o.chat = ChatKind::group;
    else if (*chat) return std::unexpected(fmt::format("unknown variant `{}`, expected `private` or `group`", **chat));

    auto shown = common::json::get_opt_string(value, "shown");
    if (!shown) return std::unexpected(std::move(shown.error()));
    auto voice = common::json::get_opt_bool(value, "voice");
    if (!voice) return std::unexpected(std::move(voice.error()));
    auto files = opt_files(value);
    if (!files) return std::unexpected(std::move(files.error()));
    auto from = common::json::get_opt_string(value, "from");
    if (!from) return std::unexpected(std::move(from.error()));
    auto owner = common::json::get_opt_bool(value, "owner");
    if (!owner) return std::unexpected(std::move(owner.error()));

    o.shown = std::move(*shown);
    o.voice = opt_flag(voice);
    o.files = std::move(*files);
    o.from = std::move(*from);
    // Kept as an optional, whereas the voice flag above falls back to false.
    o.owner = *owner;
    return o;
}

// ---- Origin ----

Ordered Origin::to_json() const {
    Ordered o = Ordered::object();
    o["chat_id"] = chat_id;
    o["message_id"] = message_id;
    o["user_id"] = user_id;
    // An absent username is written as null, not left out, while the shown text, the flags and the
    // files below disappear when unset.
    o["username"] = username ? Ordered(*username) : Ordered(nullptr);
    o["depth"] = depth;
    if (shown) o["shown"] = *shown;
    if (voice) o["voice"] = true;
    if (app) o["app"] = true;
    if (!files.empty()) o["files"] = files_json(files);
    if (owner) o["owner"] = true;
    return o;
}

// Unknown keys are accepted here. That lets the event form of a Telegram origin, which adds
// "kind", "chat" and "from", be read back as this form with its ids.
std::expected<Origin, std::string> Origin::from_json(const Json& value) {
    if (!value.is_object()) return std::unexpected("invalid type: expected struct Origin");
    Origin o;
    // Pairs a key with the member it fills; the three ids are required, and the first one that
    // fails ends the reading.
    for (auto [key, field] : {std::pair{"chat_id", &o.chat_id}, {"message_id", &o.message_id}, {"user_id", &o.user_id}}) {
        auto n = common::json::get_int(value, key);
        if (!n) return std::unexpected(std::move(n.error()));
        *field = *n;
    }
    auto username = common::json::get_opt_string(value, "username");
    if (!username) return std::unexpected(std::move(username.error()));
    auto depth = common::json::get_opt_int(value, "depth", 0, 255);
    if (!depth) return std::unexpected(std::move(depth.error()));
    auto shown = common::json::get_opt_string(value, "shown");
    if (!shown) return std::unexpected(std::move(shown.error()));
    auto voice = common::json::get_opt_bool(value, "voice");
    if (!voice) return std::unexpected(std::move(voice.error()));
    auto app = common::json::get_opt_bool(value, "app");
    if (!app) return std::unexpected(std::move(app.error()));
    auto files = opt_files(value);
    if (!files) return std::unexpected(std::move(files.error()));
    auto owner = common::json::get_opt_bool(value, "owner");
    if (!owner) return std::unexpected(std::move(owner.error()));

    o.username = std::move(*username);
    // A missing depth reads as 0; a given one was already held to 0 through 255.
    o.depth = static_cast<std::uint8_t>(depth->value_or(0));
    o.shown = std::move(*shown);
    o.voice = opt_flag(voice);
    o.app = opt_flag(app);
    o.files = std::move(*files);
    o.owner = opt_flag(owner);
    return o;
}

ShownOrigin Origin::shown_origin() const {
    ShownOrigin s;
    // An origin from the app is shown by its kind alone: no chat, name or owner flag.
    if (app) {
        s.kind = ShownKind::app;
        return s;
    }
    s.kind = ShownKind::telegram;
    // Telegram gives groups negative chat ids, so -100 is a group and 42 a private chat; 0 falls
    // on the group side.
    s.chat = chat_id <= 0 ? ChatKind::group : ChatKind::private_chat;
    if (username) {
        std::string kept = keep_chars(*username, 64, false);
        // If no character of the username survives, "from" stays unset instead of becoming a bare
        // "@".
        if (!kept.empty()) s.from = "@" + kept;
    }
    s.owner = owner;
    return s;
}

// ---- MsgOrigin ----

MsgOrigin MsgOrigin::system() { return SessionOrigin{.kind = SessionKind::system, .name = "dudove"}; }

// Carries the agent but no message number, so read_origin_messages, which needs a "msg", does not
// match these lines.
MsgOrigin MsgOrigin::mail(std::string agent) {
    return SessionOrigin{.kind = SessionKind::mail, .name = "dudove", .agent = std::move(agent)};
}

MsgOrigin MsgOrigin::member_point(std::string name, std::string agent, std::uint64_t msg) {
    return SessionOrigin{.kind = SessionKind::member, .name = std::move(name), .msg = msg, .agent = std::move(agent)};
}

// The hop count is stored even when it is 0, since the field is then set.
MsgOrigin MsgOrigin::peer_msg(std::string name, std::string agent, std::uint64_t msg, std::uint8_t hops) {
    return SessionOrigin{
        .kind = SessionKind::peer, .name = std::move(name), .msg = msg, .agent = std::move(agent), .hops = hops};
}

// Sets the two keys, "lead" and "msg", that read_team_exchange looks for in the log; the agent
// stays unset.
MsgOrigin MsgOrigin::team_msg(std::string name, std::string lead, std::uint64_t msg) {
    return SessionOrigin{.kind = SessionKind::team, .name = std::move(name), .msg = msg, .lead = std::move(lead)};
}

std::optional<std::string> MsgOrigin::carried_text() const {
    const std::optional<std::string>* shown_text = nullptr;
    if (auto* t = telegram()) shown_text = &t->shown;
    else if (auto* s = shown()) shown_text = &s->shown;
    // A session origin has no shown text, and a text of blanks alone counts as none. The text
    // returned is the original, not the trimmed one used for the test.
    if (!shown_text || !*shown_text || text::trim(**shown_text).empty()) return std::nullopt;
    return **shown_text;
}

Ordered MsgOrigin::to_json() const {
    return std::visit([](const auto& o) { return o.to_json(); }, form_);
}

std::expected<MsgOrigin, std::string> MsgOrigin::from_json(const Json& value) {
    // The form that accepts unknown keys must come last, or it could take objects meant for a
    // stricter one. {"kind":"team","name":"a"} fits the first form; {"kind":"app"} fails there
    // because "app" is no session kind, and fits the second. The detailed errors are dropped, and
    // one general refusal is given if none fits.
    if (auto s = SessionOrigin::from_json(value)) return MsgOrigin(std::move(*s));
    if (auto s = ShownOrigin::from_json(value)) return MsgOrigin(std::move(*s));
    if (auto o = Origin::from_json(value)) return MsgOrigin(std::move(*o));
    return std::unexpected(std::string(no_form_fits));
}

namespace {

// The display keys that every derived form keeps: never the shown text, voice flag or files.
template <class J>
void put_display(J& out, const ShownOrigin& s) {
    out["kind"] = name_of(s.kind);
    if (s.chat) out["chat"] = name_of(*s.chat);
    if (s.from) out["from"] = *s.from;
    // An owner flag of false is written too; an absent one adds no key.
    if (s.owner) out["owner"] = *s.owner;
}

// The Telegram origin without its text, voice flag and files, merged with its display form.
// Built sorted so that the event shows the same key order a sorted writer would.
Ordered telegram_event_form(const Origin& o) {
    const ShownOrigin d = o.shown_origin();
    Json merged = Json::object();
    merged["chat_id"] = o.chat_id;
    merged["message_id"] = o.message_id;
    merged["user_id"] = o.user_id;
    merged["username"] = o.username ? Json(*o.username) : Json(nullptr);
    merged["depth"] = o.depth;
    if (o.app) merged["app"] = true;
    // Needed for app origins, whose display form has no owner flag. For the others put_display
    // writes the same key again with the same value.
    if (o.owner) merged["owner"] = true;
    put_display(merged, d);
    Ordered out = Ordered::object();
    // Going through the sorted object and copying key by key fixes the order: "chat", "chat_id",
    // "depth", "from", "kind" and so on.
    for (const auto& [key, value] : merged.items()) out[key] = Ordered(value);
    return out;
}

} // namespace

Ordered MsgOrigin::event_form() const {
    if (auto* s = session()) return s->to_json();
    if (auto* s = shown()) {
        Ordered out = Ordered::object();
        put_display(out, *s);
        return out;
    }
    // Neither of the other two forms matched, so this pointer is set.
    return telegram_event_form(*telegram());
}

Json MsgOrigin::stored_form() const {
    Json out = Json::object();
    if (auto* s = session()) {
        out["kind"] = name_of(s->kind);
        out["name"] = s->name;
        if (s->msg) out["msg"] = *s->msg;
        if (s->lead) out["lead"] = *s->lead;
        if (s->agent) out["agent"] = *s->agent;
        if (s->hops) out["hops"] = *s->hops;
    } else if (auto* s = shown()) {
        put_display(out, *s);
    } else {
        // Reduced to the display form, without the chat, message and user ids. A stored Telegram
        // origin therefore reads back as a display-only one, and tg_of finds nothing in it.
        put_display(out, telegram()->shown_origin());
    }
    return out;
}

// ---- Msg and origin helpers ----

Msg Msg::notice(std::string text, std::optional<MsgOrigin> origin) {
    Msg m;
    m.role = "agent";
    m.text = std::move(text);
    m.origin = std::move(origin);
    m.is_notice = true;
    return m;
}

std::optional<Origin> tg_of(const std::optional<MsgOrigin>& origin) {
    if (!origin || !origin->telegram()) return std::nullopt;
    // Returns a copy, so the result may outlive the origin it came from.
    return *origin->telegram();
}

// Null, an unreadable value and an origin of another form all give the same empty answer; the
// reason for a refusal is lost.
std::optional<Origin> telegram_origin(const Json& value) {
    if (value.is_null()) return std::nullopt;
    auto origin = MsgOrigin::from_json(value);
    if (!origin) return std::nullopt;
    return tg_of(*origin);
}

std::string origin_kind(const std::optional<MsgOrigin>& origin) {
    if (!origin) return "aucune";
    if (auto* s = origin->session()) return std::string(name_of(s->kind));
    // Both remaining forms are brought to the display form, so a single pair of tests covers them.
    const ShownOrigin display = origin->shown() ? *origin->shown() : origin->telegram()->shown_origin();
    if (display.kind == ShownKind::app) return "app";
    // An unset chat does not equal the group kind, so it gets the private label.
    return display.chat == ChatKind::group ? "telegram-groupe" : "telegram-prive";
}

std::string index_role(std::string_view role, const Json& stored_origin) {
    // Roles other than "user" come back unchanged, whatever the origin says.
    if (role != "user") return std::string(role);
    // A missing key, a value of another type and an origin that is not an object all count as
    // absent, so a damaged log line cannot make this function throw.
    auto string_at = [&](std::string_view key) -> std::optional<std::string> {
        if (!stored_origin.is_object()) return std::nullopt;
        const Json* v = find(stored_origin, key);
        if (!v || !v->is_string()) return std::nullopt;
        return v->get<std::string>();
    };
    const std::optional<std::string> kind = string_at("kind");
    const std::optional<std::string> name = string_at("name");
    if (!kind) return std::string(role);

    if (*kind == "telegram") {
        const Json* owner = find(stored_origin, "owner");
        // Only a boolean true makes the owner; a missing flag or the text "true" leads to the
        // label that says the sender is not the owner.
        const bool is_owner = owner && owner->is_boolean() && owner->get<bool>();
        const bool group = string_at("chat") == "group";
        if (is_owner) return group ? "user (groupe Telegram)" : "user";
        // The name is filtered again because it comes from stored JSON. The limit of 65 leaves
        // room for "@" and the 64 characters shown_origin keeps: "@bob" in a private chat gives
        // "utilisateur @bob (Telegram privé), pas le propriétaire".
        std::string from = keep_chars(string_at("from").value_or(""), 65, true);
        if (from.empty()) from = "compte inconnu";
        return fmt::format("utilisateur {} ({}), pas le propriétaire", from,
                           group ? "groupe Telegram" : "Telegram privé");
    }
    if (*kind == "optimizer") return "optimiseur";
    // Tested before the name is required, since these labels do not use it.
    if (*kind == "mail" || *kind == "system") return "dudove";
    // An app origin ends here: it is stored without a name, so its role stays "user".
    if (!name) return std::string(role);

    // A name that the cleaning refuses is shown as "?", so the label still tells which kind of
    // session spoke.
    const std::string shown = clean_session_name(*name).value_or("?");
    if (*kind == "session") return fmt::format("relais session « {} »", shown);
    if (*kind == "team") return fmt::format("sous-chef « {} »", shown);
    if (*kind == "peer") return fmt::format("collègue « {} »", shown);
    if (*kind == "agent") return fmt::format("agent « {} » (relais)", shown);
    if (*kind == "member") return fmt::format("membre « {} »", shown);
    return std::string(role);
}

// ---- Text helpers ----

std::expected<std::string, std::string> clean_mission(std::string_view input) {
    // Breaks are unified before the hidden characters go, because drop_hidden keeps the line feed
    // as the sole break: a carriage return still there would vanish and join two lines. Doing this
    // before the split also makes a line of nothing but hidden characters count as blank.
    const std::string kept = drop_hidden(common::text::unify_breaks(input), true);
    std::string joined;
    bool previous_empty = false;
    bool first = true;
    for (std::string_view line : text::split(kept, '\n')) {
        line = trim_end_ws(line);
        // A run of blank lines shrinks to one: "a", three blank lines and "b" become "a", one
        // blank line and "b".
        if (line.empty() && previous_empty) continue;
        previous_empty = line.empty();
        // A flag is used instead of testing whether `joined` is empty, since it is still empty
        // after a blank first line; the final trim removes such leading breaks.
        if (!first) joined.push_back('\n');
        first = false;
        joined += line;
    }
    const std::string_view result = text::trim(joined);
    if (result.empty()) return std::unexpected("mission : texte vide");
    // The limit applies to the cleaned text and counts bytes, not characters: 4096 passes and 4097
    // is refused, so accented letters, at two bytes or more in UTF-8, use it up faster.
    if (result.size() > 4096) return std::unexpected(fmt::format("mission : 4 Ko au plus ({} octets)", result.size()));
    // `result` is a view into the local `joined`, so it is copied before the function returns.
    return std::string(result);
}

} // namespace dudove::events

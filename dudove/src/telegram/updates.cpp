/*
 * Turns Bot API updates from JSON into typed values, then answers questions about them: whether a
 * text is a command, whether a message is meant for the bot, what the agent is given to read and
 * whether a sender is over the rate. The JSON is read through small helpers that treat a missing
 * or mistyped field as absent, so a malformed update gives default values instead of an exception.
 * Entity offsets stay in Telegram's UTF-16 units until utf16_slice resolves them. Only RateLimiter
 * keeps state between calls, and it takes the time from its caller.
 */
#include "telegram/updates.hpp"

#include <fmt/format.h>

#include "common/text.hpp"
#include "telegram/rules.hpp"

namespace dudove::telegram::rules {

namespace text = common::text;

namespace {

// The pointer leads into `obj` and is valid only as long as that document lives. A key holding
// JSON null still gives a pointer; the typed readers below then turn it away.
const Json* member(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

// Stops at the first step that is missing or is not an object, so a whole chain can be read
// without checks in between.
const Json* path(const Json& obj, std::initializer_list<std::string_view> keys) {
    const Json* at = &obj;
    for (auto key : keys)
        if (!(at = member(*at, key))) return nullptr;
    return at;
}

// Only integers that fit a signed 64-bit value; a float counts as absent.
std::optional<std::int64_t> i64_at(const Json* v) {
    if (!v) return std::nullopt;
    // Tested first because the library's is_number_integer is also true for unsigned values.
    // Anything above INT64_MAX would turn negative in the cast, so it counts as absent.
    if (v->is_number_unsigned()) {
        const auto u = v->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v->is_number_integer()) return v->get<std::int64_t>();
    return std::nullopt;
}

std::optional<std::uint64_t> u64_at(const Json* v) {
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    // A negative number counts as absent; cast directly, -1 would become the largest 64-bit value.
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
    return std::nullopt;
}

std::optional<std::string> text_at(const Json* v) {
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

// Strict on type: the number 1 or the text "true" counts as false.
bool bool_at(const Json* v) { return v && v->is_boolean() && v->get<bool>(); }

std::vector<Entity> entities_of(const Json* list) {
    std::vector<Entity> out;
    if (!list || !list->is_array()) return out;
    for (const Json& e : *list) {
        // A malformed element still yields an entity, with an empty kind and zero offsets;
        // addressed_to matches no such kind.
        Entity entity;
        entity.kind = text_at(member(e, "type")).value_or("");
        entity.offset = u64_at(member(e, "offset")).value_or(0);
        entity.length = u64_at(member(e, "length")).value_or(0);
        out.push_back(std::move(entity));
    }
    return out;
}

// Reports one medium per message, looking for a photo, then a document, then a voice note. An
// empty photo list falls through to the next kind.
Media media_of(const Json& m) {
    if (const Json* photo = member(m, "photo"); photo && photo->is_array() && !photo->empty()) {
        // The sizes of one picture come as a list, and the last one is taken as the largest.
        const Json& largest = photo->back();
        return Photo{text_at(member(largest, "file_id")).value_or(""), u64_at(member(largest, "file_size"))};
    }
    if (const Json* doc = member(m, "document"); doc && doc->is_object())
        return Document{text_at(member(*doc, "file_id")).value_or(""), text_at(member(*doc, "file_name")),
                        u64_at(member(*doc, "file_size"))};
    if (const Json* voice = member(m, "voice"); voice && voice->is_object())
        return Voice{text_at(member(*voice, "file_id")).value_or(""), u64_at(member(*voice, "file_size"))};
    return NoMedia{};
}

Incoming incoming_of(std::int64_t update_id, const Json& m) {
    Incoming in;
    in.update_id = update_id;
    // Missing ids become 0 here and below, so later code has to treat 0 as "not given".
    in.chat_id = i64_at(path(m, {"chat", "id"})).value_or(0);
    if (auto type = text_at(path(m, {"chat", "type"}))) {
        // Other chat types, such as "channel", leave chat_kind at its default.
        if (*type == "private") in.chat_kind = ChatKind::Private;
        else if (*type == "group" || *type == "supergroup") in.chat_kind = ChatKind::Group;
    }
    in.chat_title = text_at(path(m, {"chat", "title"}));
    in.message_id = i64_at(member(m, "message_id")).value_or(0);
    in.from_id = i64_at(path(m, {"from", "id"})).value_or(0);
    in.username = text_at(path(m, {"from", "username"}));
    in.first_name = text_at(path(m, {"from", "first_name"}));
    in.is_bot = bool_at(path(m, {"from", "is_bot"}));
    // Text and entities must come from the same pair of fields, since the offsets index that very
    // string. A message without text, such as a photo, uses its caption.
    if (auto t = text_at(member(m, "text"))) {
        in.text = std::move(*t);
        in.entities = entities_of(member(m, "entities"));
    } else {
        in.text = text_at(member(m, "caption")).value_or("");
        in.entities = entities_of(member(m, "caption_entities"));
    }
    in.media = media_of(m);
    // Stays optional rather than 0, so a message that answers nobody cannot match a bot id.
    in.reply_to_from = i64_at(path(m, {"reply_to_message", "from", "id"}));
    in.migrate_to_chat_id = i64_at(member(m, "migrate_to_chat_id"));
    in.is_automatic_forward = bool_at(member(m, "is_automatic_forward"));
    const Json* sender_chat = member(m, "sender_chat");
    in.has_sender_chat = sender_chat && sender_chat->is_object();
    // The presence of one of these keys is enough; their values are not looked at.
    in.forwarded = member(m, "forward_origin") || member(m, "forward_from") || member(m, "forward_date");
    return in;
}

Callback callback_of(std::int64_t update_id, const Json& q) {
    Callback cb;
    cb.update_id = update_id;
    cb.id = text_at(member(q, "id")).value_or("");
    cb.from_id = i64_at(path(q, {"from", "id"})).value_or(0);
    cb.username = text_at(path(q, {"from", "username"}));
    cb.data = text_at(member(q, "data")).value_or("");
    // Both ids stay optional, because a callback query can arrive without its message.
    cb.chat_id = i64_at(path(q, {"message", "chat", "id"}));
    cb.message_id = i64_at(path(q, {"message", "message_id"}));
    return cb;
}

// ASCII only: each byte of an accented letter fails the test.
bool word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool name_of(std::string_view s, std::size_t min, std::size_t max) {
    return s.size() >= min && s.size() <= max && std::ranges::all_of(s, word_char);
}

} // namespace

// A message takes precedence over a callback query, and other kinds of update, edited messages for
// example, come out as Ignored.
ParsedUpdate parse_update(const Json& update) {
    const std::int64_t id = i64_at(member(update, "update_id")).value_or(0);
    if (const Json* m = member(update, "message"); m && m->is_object()) return incoming_of(id, *m);
    if (const Json* q = member(update, "callback_query"); q && q->is_object()) return callback_of(id, *q);
    return Ignored{};
}

// No value means "not a command for this bot"; Unknown means a well-formed command that is not in
// the table. For the bot "my_bot", "/model@my_bot fast" gives Model with "fast", "/foo" gives
// Unknown with "foo", and "/stop@other_bot" gives nothing.
std::optional<Command> parse_command(std::string_view input, std::string_view bot_username) {
    std::size_t pos = 0;
    while (pos < input.size()) {
        // next_scalar has already passed the character when it proves visible, so `pos` is put
        // back to its start. A blank input ends with `rest` empty and fails the slash test.
        std::size_t at = pos;
        if (!text::is_white_space(text::next_scalar(input, pos))) {
            pos = at;
            break;
        }
    }
    std::string_view rest = input.substr(pos);
    if (!rest.starts_with('/')) return std::nullopt;
    rest.remove_prefix(1);
    std::size_t end = 0;
    while (end < rest.size()) {
        std::size_t next = end;
        if (text::is_white_space(text::next_scalar(rest, next))) break;
        // Advances only after the character is known not to be a blank, so the word stops right
        // before it.
        end = next;
    }
    std::string_view word = rest.substr(0, end);
    const std::string_view arg = text::trim(rest.substr(end));
    std::string_view name = word;
    if (const std::size_t at = word.find('@'); at != std::string_view::npos) {
        name = word.substr(0, at);
        const std::string_view bot = word.substr(at + 1);
        // A second "@" ends up in `bot` and fails name_of, so "/new@a@b" is refused.
        if (!name_of(name, 1, 32) || !name_of(bot, 5, 32) || !text::ascii_iequals(bot, bot_username))
            return std::nullopt;
    } else if (!name_of(name, 1, 32)) {
        return std::nullopt;
    }
    using K = Command::Kind;
    static constexpr std::pair<std::string_view, K> TABLE[] = {
        {"status", K::Status}, {"stop", K::Stop},   {"new", K::New},   {"model", K::Model},
        {"memory", K::Memory}, {"tasks", K::Tasks}, {"help", K::Help}, {"start", K::Start},
        {"navigateur_off", K::NavigateurOff},
    };
    const std::string lower = text::ascii_lower(name);
    // Only Model keeps its argument; "/status now" is plain Status.
    for (const auto& [w, kind] : TABLE)
        if (lower == w) return Command{kind, kind == K::Model ? std::string(arg) : std::string()};
    return Command{K::Unknown, lower};
}

// Removes each mention of the bot along with one surplus space: for "my_bot", "salut @my_bot ça
// va" becomes "salut ça va".
std::string strip_mention(std::string_view input, std::string_view bot_username) {
    const std::string needle = "@" + std::string(bot_username);
    std::string out;
    out.reserve(input.size());
    std::size_t i = 0;
    while (i < input.size()) {
        // With an empty username the needle would be a bare "@", and every "@" in the text would
        // go.
        if (!bot_username.empty() && i + needle.size() <= input.size() &&
            text::ascii_iequals(input.substr(i, needle.size()), needle)) {
            const std::size_t after = i + needle.size();
            if (after < input.size() && word_char(input[after])) {
                out.append(input.substr(i, needle.size())); // a longer name that starts alike
                i = after;
                continue;
            }
            i = after;
            // Drops the space after the mention only if a blank, a line start or nothing stands
            // before it, so the words around it stay apart.
            if ((out.empty() || out.back() == '\n' || out.back() == ' ') && i < input.size() && input[i] == ' ') ++i;
            continue;
        }
        out += input[i++];
    }
    return std::string(text::trim(out));
}

// Rebuilds the text as UTF-16 because entity offsets count those units: in "😀@bot" the emoji takes
// two, so offset 2 and length 4 give "@bot". No value comes back when the range leaves the text or
// splits a surrogate pair.
std::optional<std::string> utf16_slice(std::string_view s, std::uint64_t offset, std::uint64_t length) {
    std::u16string units;
    units.reserve(s.size());
    for (char32_t c : text::to_u32(s)) {
        if (c >= 0x10000) {
            // For U+1F600 the remainder is 0xF600: its upper bits give 0xD83D and its lower ten
            // bits 0xDE00.
            units += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            units += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            units += static_cast<char16_t>(c);
        }
    }
    // Checking `offset` first keeps the subtraction from wrapping, and the second test then bounds
    // `offset + length` for the loop.
    if (offset > units.size() || length > units.size() - offset) return std::nullopt;
    std::string out;
    for (std::uint64_t i = offset; i < offset + length; ++i) {
        const char16_t u = units[i];
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 >= offset + length) return std::nullopt;
            const char16_t low = units[i + 1];
            if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
            text::append_utf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(low) - 0xDC00));
            ++i;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            // A low half met here has no high half before it, so the range began in the middle of
            // a character.
            return std::nullopt;
        } else {
            text::append_utf8(out, u);
        }
    }
    return out;
}

bool addressed_to(const Incoming& message, const BotMe& bot) {
    if (message.reply_to_from && *message.reply_to_from == bot.id) return true;
    const std::string mention = "@" + text::ascii_lower(bot.username);
    for (const Entity& e : message.entities) {
        auto piece = utf16_slice(message.text, e.offset, e.length);
        // A bad range discards that entity alone; the others are still tried.
        if (!piece) continue;
        const std::string lower = text::ascii_lower(*piece);
        // A command carries the name at its end, as in "/stop@my_bot", whereas a mention must
        // match whole, so "@my_bot2" does not count.
        if (e.kind == "bot_command" && lower.ends_with(mention)) return true;
        if (e.kind == "mention" && lower == mention) return true;
    }
    return false;
}

std::string clean_first_name(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    while (pos < s.size()) {
        char32_t c = text::next_scalar(s, pos);
        if (is_invisible(c)) continue;
        // The brackets and "@", with their fullwidth forms, would let a first name close the
        // header that agent_text puts it in or pose as a username.
        if (c == U'@' || c == U'[' || c == U']' || c == 0xFF20 || c == 0xFF3B || c == 0xFF3D) continue;
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || text::is_white_space(c)) c = U' ';
        text::append_utf8(out, c);
    }
    return out;
}

// Writes the sender into a bracketed header line, followed by the note and the quoted body. The
// label is the username, else the cleaned first name, else the numeric id: a first name "A  [b]"
// gives "« A b » (sans @)".
std::string agent_text(const Incoming& m, std::string_view body, std::optional<std::string_view> note) {
    std::string label;
    if (m.username) {
        label = "@" + *m.username;
    } else if (m.first_name) {
        const std::string cleaned = clean_first_name(*m.first_name);
        std::string joined;
        for (std::string_view word : text::split(cleaned, ' ')) {
            if (word.empty()) continue;
            if (!joined.empty()) joined += ' ';
            joined += word;
        }
        // Trimmed after the clip, since the cut at 32 characters can fall right after a space.
        const std::string_view kept = text::trim(text::take_scalars(joined, 32));
        if (!kept.empty()) label = fmt::format("« {} » (sans @)", kept);
    }
    // Also covers a first name made up only of removed characters.
    if (label.empty()) label = std::to_string(m.from_id);
    std::string header = m.chat_kind == ChatKind::Group ? fmt::format("[groupe {}]", label) : fmt::format("[{}]", label);
    if (note) {
        std::string flat;
        std::string unix_breaks(*note);
        // Removes the CR of each CRLF pair, so one line break becomes one space in the flattened
        // note. Each round shortens the string, so the search ends.
        for (std::size_t at; (at = unix_breaks.find("\r\n")) != std::string::npos;) unix_breaks.erase(at, 1);
        for (char c : normalize_text(unix_breaks)) flat += c == '\n' ? ' ' : c;
        if (const std::string_view kept = text::trim(flat); !kept.empty()) {
            header += ' ';
            header += kept;
        }
    }
    return with_body(header, body);
}

// Counts accepted messages per `key` over a sliding window. Times are expected not to go
// backwards, because expired entries are taken only from the front of each queue.
RateVerdict RateLimiter::check(std::int64_t key, std::int64_t chat, std::int64_t message, std::int64_t now) {
    // Sweeps the windows of all keys, not just this one, so senders who have gone quiet do not
    // stay in the map.
    for (auto it = windows_.begin(); it != windows_.end();) {
        auto& q = it->second;
        while (!q.empty() && now - std::get<0>(q.front()) > WINDOW_MS - 1) q.pop_front();
        it = q.empty() ? windows_.erase(it) : std::next(it);
    }
    // `told_` holds the time at which each notice lapses, after which a new one may be sent.
    std::erase_if(told_, [&](const auto& entry) { return entry.second <= now; });
    auto& q = windows_[key];
    // Group chats have negative ids. A group message already counted passes again without taking a
    // second slot, even when the window is full, so this must come before the limit test.
    if (chat < 0)
        for (const auto& [t, c, m] : q)
            if (c == chat && m == message) return RateVerdict::Allow;
    if (q.size() >= LIMIT) {
        // The first refusal asks for a notice and the following ones stay silent until it lapses.
        // Refused messages are not queued, so insisting does not prolong the wait.
        if (told_.contains(key)) return RateVerdict::LimitSilent;
        told_[key] = now + NOTICE_MS;
        return RateVerdict::LimitNotice;
    }
    q.emplace_back(now, chat, message);
    return RateVerdict::Allow;
}

} // namespace dudove::telegram::rules

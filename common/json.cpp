/*
 * Parses JSON strictly into nlohmann values with located French error messages, writes it back,
 * and reads typed fields out of objects. Parsing runs nlohmann's SAX parser over a Cursor that
 * records each byte read; Builder receives the events, assembles the value and uses that record to
 * place its own refusals. The first refusal is stored in the Builder and stops the parse, and
 * parse_as turns it into the result. The field getters share find and to_int, and answer with a
 * message naming the field.
 */
#include "common/json.hpp"

#include <charconv>
#include <cstdio>
#include <cmath>
#include <iterator>
#include <vector>

#include <fmt/format.h>

#include "common/text.hpp"

namespace common::json {
namespace {

// A byte iterator that remembers the last byte the lexer read: SAX events carry no position,
// and a duplicate key must be located.
struct Cursor {
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    const char* at = nullptr;
    // Points to a variable outside the cursor, so all the copies the parser makes report to the
    // same place.
    const char** last_read = nullptr;

    // The position is noted on reading, not on stepping, so the end of the text, which is never
    // read, is never recorded.
    reference operator*() const {
        *last_read = at;
        return *at;
    }
    Cursor& operator++() {
        ++at;
        return *this;
    }
    Cursor operator++(int) {
        Cursor before = *this;
        ++at;
        return before;
    }
    bool operator==(const Cursor& other) const { return at == other.at; }
};

// Locates the character that starts at offset, counting characters and not bytes: a two-byte é
// before it moves the column by one.
ParseError located(std::string_view text, std::size_t offset, ParseError::Kind kind, std::string what) {
    ParseError error;
    error.kind = kind;
    // An error at the end of the text may carry an offset beyond it; the loops below index up to
    // this bound.
    offset = std::min(offset, text.size());
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset; ++i)
        if (text[i] == '\n') {
            ++error.line;
            line_start = i + 1;
        }
    for (std::size_t i = line_start; i < offset; ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) // not a UTF-8 continuation byte
            ++error.column;
    error.message = fmt::format("{} à la ligne {}, colonne {}", what, error.line, error.column);
    return error;
}

// The position serde-style readers give for a value they refuse: the last character consumed before
// `end`, column 0 when none was consumed on its line.
ParseError located_end(std::string_view text, std::size_t end, ParseError::Kind kind, std::string what) {
    ParseError error;
    error.kind = kind;
    // Counting from zero makes the column that of the last character consumed: in {"a":5} with end
    // 6, six characters are counted and the column is that of the 5.
    error.column = 0;
    end = std::min(end, text.size());
    for (std::size_t i = 0; i < end; ++i) {
        if (text[i] == '\n') {
            ++error.line;
            error.column = 0;
        } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            ++error.column;
        }
    }
    error.message = fmt::format("{} à la ligne {}, colonne {}", what, error.line, error.column);
    return error;
}

// nlohmann's message quotes the text it last read: only its fixed parts are looked at, to choose
// our wording — the lexer's complaint before "; last read:", what the parser expected at the end.
std::string describe(std::string_view message, bool after_root) {
    // Once the root value is complete, whatever the parser still objects to is surplus text.
    if (after_root) return "contenu après la valeur JSON";
    // The quoted input could itself contain one of the phrases searched for, so it is cut off
    // first.
    std::string_view lexer = message.substr(0, message.find("; last read: '"));
    auto has = [&](std::string_view part) { return lexer.find(part) != std::string_view::npos; };
    if (has("ill-formed UTF-8")) return "UTF-8 invalide dans une chaîne";
    if (has("control character")) return "caractère de contrôle non échappé dans une chaîne";
    if (has("invalid string")) return "échappement invalide dans une chaîne";
    if (has("invalid number")) return "nombre invalide";
    // The last occurrence is the parser's own, as earlier ones may come from quoted input. The 11
    // below is the length of the searched text; without a match the expectation stays empty and
    // the general wording at the end applies.
    std::size_t at = message.rfind("; expected ");
    std::string_view expected = at == std::string_view::npos ? "" : message.substr(at + 11);
    if (expected == "string literal") return "nom de champ attendu";
    if (expected == "':'") return "deux-points attendu";
    if (expected == "'}'") return "virgule ou accolade fermante attendue";
    if (expected == "']'") return "virgule ou crochet fermant attendu";
    return "valeur JSON attendue";
}

// Builds the value and checks what nlohmann's parser lets through: repeated keys, depth, numbers
// too large for a double.
template <class J>
class Builder {
public:
    // Nothing is copied: the text, the variable behind last_read and the shape must outlive the
    // builder.
    Builder(std::string_view text, const char** last_read, const Shape* shape)
        : text_(text), last_read_(last_read), shape_(shape) {}

    J root;
    // Set by whichever check refuses first; returning false from the event then stops the parser.
    std::optional<ParseError> error;

    bool null() { return place(nullptr, token_end()); }
    bool boolean(bool v) { return place(v, token_end()); }
    // Numbers need their own end position, because the lexer only knows a number is over after
    // reading the byte behind it.
    bool number_integer(std::int64_t v) { return place(v, number_end()); }
    bool number_unsigned(std::uint64_t v) { return place(v, number_end()); }
    bool number_float(double v, const std::string&) { return place(v, number_end()); }
    // The string is moved out of the lexer's buffer, which SAX handlers are allowed to do.
    bool string(std::string& v) { return place(std::move(v), token_end()); }
    bool binary(typename J::binary_t&) { return false; } // text JSON has none
    bool start_object(std::size_t) { return open(J::value_t::object); }
    bool start_array(std::size_t) { return open(J::value_t::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(std::string& k) {
        J& object = *stack_.back();
        std::size_t before = object.size();
        // With one container open, this key belongs to the root object. Deeper keys leave member_
        // alone, so it still names the right member when a nested value closes.
        if (stack_.size() == 1) member_ = k;
        // operator[] inserts a null for a new key, and put later overwrites that slot. An
        // unchanged size therefore means the key was already there.
        slot_ = &object[k];
        if (object.size() != before)
            return true;
        return fail(ParseError::Kind::data, fmt::format("duplicate field `{}`", k), key_start());
    }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
        // The position is one-based: the fifth byte read is offset 4.
        std::size_t offset = position == 0 ? 0 : position - 1; // position counts bytes read
        // For a 3-byte text that stops too early, position 4 gives offset 3, which is the size, so
        // the text ended too soon.
        if (offset >= text_.size())
            return fail(ParseError::Kind::eof, "fin du texte inattendue", text_.size());
        if (ex.id == 406) // a number beyond a double
            return fail(ParseError::Kind::data, "nombre hors limites", offset);
        return fail(ParseError::Kind::syntax, describe(ex.what(), done_), offset);
    }

private:
    std::string_view text_;
    const char** last_read_;
    const Shape* shape_;
    // The containers still open, root first. The pointers stay valid because a parent gains no
    // element while one of its children is open.
    std::vector<J*> stack_;
    // Where the value of the last key goes. It is used before another key of the same object can
    // be read, so one slot serves all levels.
    J* slot_ = nullptr;
    // True once the root value is complete; describe needs it to recognise trailing content.
    bool done_ = false;
    std::string member_;           // the key of the root object's member being read
    std::size_t member_open_ = 0;  // where that member's array or object began

    // Nothing has been read while the pointer is null; the offset is then 0.
    std::size_t read_offset() const { return *last_read_ ? std::size_t(*last_read_ - text_.data()) : 0; }
    // Just past a string or a literal: its last byte was the last one read.
    std::size_t token_end() const { return *last_read_ ? read_offset() + 1 : 0; }
    // Just past a number: the lexer read one byte beyond it, unless the text ended there.
    std::size_t number_end() const {
        const std::size_t at = read_offset();
        // A JSON number ends in a digit, and the byte after it cannot be one. In {"a":12} the last
        // byte read is the brace at 7, so the end is 7; in the bare text 12 it is the 2 at offset
        // 1, so the end is 2.
        return at < text_.size() && text_[at] >= '0' && text_[at] <= '9' ? at + 1 : at;
    }
    bool in_root_object() const { return stack_.size() == 1 && stack_.front()->is_object(); }

    // The shape's verdict on a member of the root object whose value ended at `end`.
    bool judge(const J& value, std::size_t end) {
        // The member check takes a Json, so for the ordered type this test is compiled out.
        if constexpr (std::is_same_v<J, Json>) {
            if (shape_ && shape_->member && !shape_->member(member_, value))
                return fail_at(fmt::format("valeur refusée pour le champ `{}`", member_), end);
        }
        return true;
    }
    bool fail_at(std::string what, std::size_t end) {
        error = located_end(text_, end, ParseError::Kind::data, std::move(what));
        return false;
    }

    // The key's closing quote was the last byte read; its opening quote is the first one before
    // it that no odd run of backslashes escapes.
    std::size_t key_start() const {
        // The loop steps back before it looks, so the closing quote at this offset is not taken
        // for the opening one.
        std::size_t i = read_offset();
        while (i > 0) {
            --i;
            if (text_[i] != '"') continue;
            std::size_t slashes = 0;
            while (i > slashes && text_[i - 1 - slashes] == '\\') ++slashes;
            // In the key a\"b the inner quote has one backslash before it and is skipped; the
            // opening quote has none and is returned.
            if (slashes % 2 == 0) return i;
        }
        return 0;
    }

    bool fail(ParseError::Kind kind, std::string what, std::size_t offset) {
        error = located(text_, offset, kind, std::move(what));
        return false;
    }

    // Stores a value at the root, at the end of the open array or in the slot of the last key, and
    // returns where it now lives, so that open can fill it further.
    J* put(J&& value) {
        if (stack_.empty()) return &(root = std::move(value));
        J& parent = *stack_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        *slot_ = std::move(value);
        return slot_;
    }
    bool place(J&& value, std::size_t end) {
        // Reached by scalars only; containers go through open, which makes the same check.
        if (stack_.empty() && shape_ && shape_->object_root) return fail_at("objet JSON attendu", end);
        const J* placed = put(std::move(value));
        done_ = stack_.empty();
        // Only direct members of the root object are judged, and only after being stored, since
        // the value has been moved from.
        return !in_root_object() || judge(*placed, end);
    }
    bool open(typename J::value_t type) {
        // max_depth containers may be open at once; the next one is refused before it is created.
        if (stack_.size() >= max_depth)
            return fail(ParseError::Kind::data, fmt::format("imbrication trop profonde (plus de {} niveaux)", max_depth),
                        read_offset());
        // A container refused by its kind is refused before its content is read.
        if (stack_.empty() && shape_ && shape_->object_root && type != J::value_t::object)
            return fail_at("objet JSON attendu", read_offset());
        // Must precede the push: the root object is then still the only open container, so the
        // position kept is that of its direct member and not of something nested deeper.
        if (in_root_object()) member_open_ = read_offset();
        stack_.push_back(put(J(type)));
        return true;
    }
    bool close() {
        const J* closed = stack_.back();
        // Popped before the test below, so that in_root_object looks at the parent of the closed
        // container.
        stack_.pop_back();
        done_ = stack_.empty();
        // A refused array or object is reported where it began, not where it ended: for {"a":[1]}
        // the end passed is 5, the offset of the bracket.
        return !in_root_object() || judge(*closed, member_open_);
    }
};

template <class J>
std::expected<J, ParseError> parse_as(std::string_view text, const Shape* shape = nullptr) {
    // The one variable that both cursors write to and the builder reads.
    const char* last_read = nullptr;
    Builder<J> builder(text, &last_read, shape);
    Cursor first{text.data(), &last_read};
    Cursor last{text.data() + text.size(), &last_read};
    // The last two arguments make content after the root value an error and refuse comments.
    bool ok = J::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, true, false);
    if (builder.error) return std::unexpected(std::move(*builder.error));
    // Covers a parse that stopped without any check having stored an error.
    if (!ok) return std::unexpected(located(text, 0, ParseError::Kind::syntax, "valeur JSON attendue"));
    return std::move(builder.root);
}

template <class J>
std::string dump(const J& value, int indent) {
    // Invalid UTF-8 is written as the replacement character instead of raising an exception, and
    // valid non-ASCII text is not escaped. A negative indent puts everything on one line.
    return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string missing(std::string_view key) { return fmt::format("missing field `{}`", key); }
std::string wrong_type(std::string_view key, std::string_view expected) {
    return fmt::format("invalid type for field `{}`: expected {}", key, expected);
}
std::string out_of_range(std::string_view key) { return fmt::format("field `{}` out of range", key); }

// The field's value, or null when the field is absent (or the holder is no object).
const Json* find(const Json& obj, std::string_view key) {
    // The pointer returned below refers into obj and is valid only while obj is unchanged.
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

std::expected<std::int64_t, std::string> to_int(const Json& v, std::string_view key, std::int64_t min,
                                                std::int64_t max) {
    std::int64_t n = 0;
    // Tested first because nlohmann also calls an unsigned number an integer; reading a value
    // above INT64_MAX as signed would wrap to a negative one.
    if (v.is_number_unsigned()) {
        if (v.get<std::uint64_t>() > std::uint64_t(INT64_MAX)) return std::unexpected(out_of_range(key));
        n = std::int64_t(v.get<std::uint64_t>());
    } else if (v.is_number_integer()) {
        n = v.get<std::int64_t>();
    } else if (v.is_number_float() && std::trunc(v.get<double>()) == v.get<double>() &&
               std::fabs(v.get<double>()) >= 0x1p63) {
        // 99999999999999999999 arrives as a float and is reported as out of range, while 2.5 and
        // 3.0 are below the bound and are reported as the wrong type.
        return std::unexpected(out_of_range(key)); // an integer beyond 64 bits reads as a float
    } else {
        return std::unexpected(wrong_type(key, "an integer"));
    }
    // Both bounds are allowed values.
    if (n < min || n > max) return std::unexpected(out_of_range(key));
    return n;
}

} // namespace

std::expected<Json, ParseError> parse_detailed(std::string_view text) { return parse_as<Json>(text); }
std::expected<Json, ParseError> parse_detailed(std::string_view text, const Shape& shape) {
    return parse_as<Json>(text, &shape);
}
std::expected<Ordered, ParseError> parse_ordered_detailed(std::string_view text) { return parse_as<Ordered>(text); }

std::expected<Json, std::string> parse(std::string_view text) {
    auto r = parse_detailed(text);
    if (!r) return std::unexpected(std::move(r.error().message));
    return std::move(*r);
}
std::expected<Ordered, std::string> parse_ordered(std::string_view text) {
    auto r = parse_ordered_detailed(text);
    if (!r) return std::unexpected(std::move(r.error().message));
    return std::move(*r);
}

std::string compact(const Json& value) { return dump(value, -1); }
std::string compact(const Ordered& value) { return dump(value, -1); }
std::string pretty(const Json& value) { return dump(value, 2); }
std::string pretty(const Ordered& value) { return dump(value, 2); }

void append_string(std::string& out, std::string_view text) {
    // nlohmann's replacement of invalid UTF-8 is its own: left to it.
    if (!common::text::is_valid_utf8(text)) {
        out += compact(Json(std::string(text)));
        return;
    }
    // Room for the text and its two quotes; escapes may still make it grow.
    out.reserve(out.size() + text.size() + 2);
    out += '"';
    std::size_t run = 0; // bytes written as they are, appended together
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // Bytes from 0x80 up belong to UTF-8 sequences already checked, and stay in the run
        // unescaped.
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        // For a"b the quote at index 1 first flushes the a, run moves to 2, the escape is written,
        // and the b follows after the loop.
        out.append(text.substr(run, i - run));
        run = i + 1;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
            out += buf;
        }
        }
    }
    // When the last byte was escaped, run equals the size and substr gives an empty view.
    out.append(text.substr(run));
    out += '"';
}

void append_number(std::string& out, std::int64_t value) {
    // The longest value, INT64_MIN, takes 20 characters. to_chars writes no NUL, so its end
    // pointer bounds the append.
    char buf[24];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

void append_number(std::string& out, std::uint64_t value) {
    char buf[24];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

// Uses the same formatting as compact, which writes null for NaN and the infinities.
void append_number(std::string& out, double value) { out += compact(Json(value)); }

double f32(float value) {
    char buf[32];
    // The shortest text that identifies the float is read back as a double: 0.1f gives 0.1, where
    // plain widening would give 0.10000000149011612.
    auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
    double out = value;
    std::from_chars(buf, end, out);
    return out;
}

std::expected<std::string, std::string> get_string(const Json& obj, std::string_view key) {
    const Json* v = find(obj, key);
    if (!v) return std::unexpected(missing(key));
    if (!v->is_string()) return std::unexpected(wrong_type(key, "a string"));
    return v->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> get_opt_string(const Json& obj, std::string_view key) {
    const Json* v = find(obj, key);
    // An explicit null counts as absent, whereas get_string refuses it as the wrong type.
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) return std::unexpected(wrong_type(key, "a string"));
    return v->get<std::string>();
}

std::string text_at(const Json& obj, std::string_view key) {
    const Json* v = find(obj, key);
    // Absent, null and wrongly typed fields all read as an empty string, so this suits only
    // callers that need not tell them apart.
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

std::expected<std::int64_t, std::string> get_int(const Json& obj, std::string_view key, std::int64_t min,
                                                 std::int64_t max) {
    const Json* v = find(obj, key);
    if (!v) return std::unexpected(missing(key));
    return to_int(*v, key, min, max);
}

std::expected<std::optional<std::int64_t>, std::string> get_opt_int(const Json& obj, std::string_view key,
                                                                    std::int64_t min, std::int64_t max) {
    const Json* v = find(obj, key);
    if (!v || v->is_null()) return std::nullopt;
    // Only absence and null are forgiven: a value of the wrong type or outside the bounds is still
    // an error.
    return to_int(*v, key, min, max);
}

std::expected<double, std::string> get_number(const Json& obj, std::string_view key) {
    const Json* v = find(obj, key);
    if (!v) return std::unexpected(missing(key));
    if (!v->is_number()) return std::unexpected(wrong_type(key, "a number"));
    // Integers are accepted too and converted; beyond 2^53 the double may no longer hold them
    // exactly.
    return v->get<double>();
}

std::expected<bool, std::string> get_bool(const Json& obj, std::string_view key) {
    const Json* v = find(obj, key);
    if (!v) return std::unexpected(missing(key));
    // There is no conversion: 0, 1 and the string "true" are refused.
    if (!v->is_boolean()) return std::unexpected(wrong_type(key, "a boolean"));
    return v->get<bool>();
}

std::expected<std::optional<bool>, std::string> get_opt_bool(const Json& obj, std::string_view key) {
    const Json* v = find(obj, key);
    // Keeps three answers apart: not given, given as true or false, and an error for any other
    // type.
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_boolean()) return std::unexpected(wrong_type(key, "a boolean"));
    return v->get<bool>();
}

} // namespace common::json

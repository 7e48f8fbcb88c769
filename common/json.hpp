#pragma once
// One strict JSON reader and two writers.
//  - `Json` (keys in byte order) for objects built freely: settings, secrets, protocol lines.
//  - `Ordered` (keys in insertion order) for records with a declared field order.
// Pretty = two-space indent, `"key": value`, no final newline; compact = no spaces. Invalid UTF-8
// is replaced on output, never thrown. Parse errors give line and column but never echo the input
// (a secrets file must not leak through an error).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace common::json {

using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// Strict parse: refuses duplicate keys ("duplicate field `x`" with line and column), trailing
// data, comments, nesting deeper than `max_depth`, numbers beyond a double. The error text never
// contains the input, only the key of a duplicate, e.g.
// "fin du texte inattendue à la ligne 3, colonne 1".
std::expected<Json, std::string> parse(std::string_view text);
std::expected<Ordered, std::string> parse_ordered(std::string_view text);

inline constexpr std::size_t max_depth = 128;

// The same refusal, taken apart for callers that word their own message.
struct ParseError {
    enum class Kind { syntax, data, eof }; // data: duplicate key, depth, number out of range
    Kind kind = Kind::syntax;
    std::size_t line = 1;   // from 1
    std::size_t column = 1; // from 1, in characters
    std::string message;    // the text `parse` gives
};
std::expected<Json, ParseError> parse_detailed(std::string_view text);

// What a record's reader asks of the text beyond JSON, refused as `data` where the value stands:
// at its last character, or just before an array or an object (its content is not read), line
// and column as serde-style readers give them (column 0 when nothing of its line was read).
struct Shape {
    bool object_root = false;
    // Each member of the root object as its value ends, in document order; false refuses it.
    std::function<bool(std::string_view key, const Json& value)> member;
};
std::expected<Json, ParseError> parse_detailed(std::string_view text, const Shape& shape);
std::expected<Ordered, ParseError> parse_ordered_detailed(std::string_view text);

std::string compact(const Json& value);
std::string compact(const Ordered& value);
std::string pretty(const Json& value);
std::string pretty(const Ordered& value);

// The building blocks of a hand-written writer (a record written often, with a declared field
// order): each appends exactly what `compact` writes for the same value, invalid UTF-8 replaced.
void append_string(std::string& out, std::string_view text);
void append_number(std::string& out, std::int64_t value);
void append_number(std::string& out, std::uint64_t value);
void append_number(std::string& out, double value);

// The value, or null when it is absent: records that keep their absent fields as null.
template <class T>
Ordered or_null(const std::optional<T>& value) {
    return value ? Ordered(*value) : Ordered(nullptr);
}

// A 32-bit float stored so that it is written in its shortest form (1.2f → 1.2).
double f32(float value);

// Field readers for records: each names the field in its error ("missing field `x`",
// "invalid type for field `x`: expected an integer", "field `x` out of range").
// An integer field refuses floats (12.0 is not an integer). An object that is not an object has
// no fields. The optional readers take null as absent.
std::expected<std::string, std::string> get_string(const Json& obj, std::string_view key);
std::expected<std::optional<std::string>, std::string> get_opt_string(const Json& obj, std::string_view key);
std::expected<std::int64_t, std::string> get_int(const Json& obj, std::string_view key,
                                                 std::int64_t min = INT64_MIN, std::int64_t max = INT64_MAX);
std::expected<std::optional<std::int64_t>, std::string> get_opt_int(const Json& obj, std::string_view key,
                                                                    std::int64_t min = INT64_MIN,
                                                                    std::int64_t max = INT64_MAX);
std::expected<double, std::string> get_number(const Json& obj, std::string_view key);
std::expected<bool, std::string> get_bool(const Json& obj, std::string_view key);
std::expected<std::optional<bool>, std::string> get_opt_bool(const Json& obj, std::string_view key);
// A lenient reader for outside input: the string at `key`, empty when it is absent or not a string.
std::string text_at(const Json& obj, std::string_view key);

} // namespace common::json

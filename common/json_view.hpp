#pragma once
// The strict reader for text read by the thousand (a chat child's stream-json lines): what
// common::json::parse takes it takes and what it refuses it refuses, with the same error text
// (duplicate keys, depth, numbers beyond a double, trailing data; line and column, never the
// input), but it reads into a simdjson document instead of a tree of allocations. Integers and
// floats stay apart: `12` is an integer, `12.0` a float. Include it only where such lines are read:
// simdjson's header is large.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <simdjson.h>

namespace common::json_view {

using Element = simdjson::dom::element;
// A value of a document, or the reason there is none (an absent member, another type, a refused
// text): the readers below answer nothing for it, so lookups chain without checks.
using Value = simdjson::simdjson_result<Element>;

// One text, read. Its parser is borrowed from a small pool of the process for the document's
// lifetime and kept grown, so that reading allocates nothing once lines of that size have been
// read; its values live as long as the document does.
class Document {
public:
    explicit Document(std::string_view text);
    ~Document();
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    // The root; an error value when the text was refused.
    Value root() const;
    // Why the text was refused, as common::json::parse words it; nothing when it was read.
    const std::optional<std::string>& error() const { return error_; }

private:
    std::unique_ptr<simdjson::dom::parser> parser_;
    Element root_{};
    std::optional<std::string> error_;
};

inline Value member(Value object, std::string_view key) { return object[key]; }

inline std::optional<std::string_view> string(Value v) {
    std::string_view s;
    if (v.get(s) != simdjson::SUCCESS) return std::nullopt;
    return s;
}

// An integer of at least zero; a float never is one.
inline std::optional<std::uint64_t> unsigned_integer(Value v) {
    std::uint64_t n = 0;
    if (v.get(n) != simdjson::SUCCESS) return std::nullopt;
    return n;
}

inline std::optional<std::int64_t> integer(Value v) {
    std::int64_t n = 0;
    if (v.get(n) != simdjson::SUCCESS) return std::nullopt;
    return n;
}

// Any number, integers included.
inline std::optional<double> number(Value v) {
    double d = 0;
    if (v.get(d) != simdjson::SUCCESS) return std::nullopt;
    return d;
}

inline std::optional<bool> boolean(Value v) {
    bool b = false;
    if (v.get(b) != simdjson::SUCCESS) return std::nullopt;
    return b;
}

inline bool is_null(Value v) { return v.is_null(); }

} // namespace common::json_view

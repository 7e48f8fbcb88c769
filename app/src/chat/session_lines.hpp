#pragma once
// What the session state's files share: their log target, the process's conversation counter and
// the readers of one stream line's JSON (the strict reader's simdjson view). Only those files include it.
#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_view.hpp"
#include "common/text.hpp"

namespace app::session_state {

inline constexpr std::string_view TARGET = "kestrune::session_state";

inline std::atomic<std::uint64_t> conversations{1};

inline bool contains(std::string_view line, std::string_view what) { return common::text::contains(line, what); }

using common::json_view::Value;

// One stream line, read strictly; a refused line reads as a document with no members.
struct ParsedLine {
    explicit ParsedLine(std::string_view line) : doc(line), root(doc.root()) {}
    common::json_view::Document doc;
    Value root;
};

// The value of a line's leading "type" key, when the line begins with it (as claude writes its lines).
inline std::optional<std::string_view> leading_type(std::string_view line) {
    constexpr std::string_view head = R"({"type":")";
    if (!line.starts_with(head)) return std::nullopt;
    const auto end = line.find('"', head.size());
    if (end == std::string_view::npos) return std::nullopt;
    return line.substr(head.size(), end - head.size());
}

// One stream line, parsed on its first reader's demand: the tracker's rules and what it tells
// the line's reader share that one parse, and its type is taken once.
class Line {
public:
    explicit Line(std::string_view text) : text_(text), type_(leading_type(text)), type_leads_(type_.has_value()) {}
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;
    std::string_view text() const { return text_; }
    const ParsedLine& json() const {
        if (!parsed_) parsed_.emplace(text_);
        return *parsed_;
    }
    // The line's top-level "type": from its head when it leads, else from the parsed line (the
    // engines' lines put their keys in another order); empty when it has none.
    std::string_view type() const {
        if (!type_) type_ = contains(text_, R"("type")") ? common::json_view::string(json().root["type"]).value_or("") : "";
        return *type_;
    }
    // The raw readers of token counts rely on claude's own layout, which leads with the type.
    bool type_leads() const { return type_leads_; }

private:
    std::string_view text_;
    mutable std::optional<std::string_view> type_;
    bool type_leads_;
    mutable std::optional<ParsedLine> parsed_;
};

// The text items of a message, joined by newlines; none when blank.
std::optional<std::string> synthetic_text(const ParsedLine& parsed);

inline std::optional<std::string> string_at(Value obj, std::string_view key) {
    auto s = common::json_view::string(obj[key]);
    if (!s) return std::nullopt;
    return std::string(*s);
}

inline bool null_or_absent(Value v) { return v.is_null() || v.error() == simdjson::NO_SUCH_FIELD; }

// resetsAt in seconds → ms; negative or not an integer counts as absent.
inline std::optional<std::int64_t> seconds_to_ms(Value v) {
    const auto s = common::json_view::unsigned_integer(v);
    if (!s || *s > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1000)) return std::nullopt;
    return static_cast<std::int64_t>(*s) * 1000;
}

} // namespace app::session_state

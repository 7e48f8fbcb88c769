#include "telegram_html.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "common/text.hpp"

namespace test_support::telegram_html {

namespace {

constexpr std::string_view PARSE_ERROR = "Bad Request: can't parse entities: ";

constexpr std::array<std::string_view, 14> TAGS = {"b",    "strong", "i",          "em", "u",    "ins", "s",
                                                   "strike", "del",  "tg-spoiler", "a",  "code", "pre", "blockquote"};
constexpr std::string_view SPAN = "span";

std::unexpected<std::string> refuse(std::string_view what) {
    return std::unexpected(std::string(PARSE_ERROR) + std::string(what));
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}
std::string lower(std::string_view s) { return common::text::ascii_lower(s); }

// The entity at `at` (which holds "&") appended to `out`; `at` moves past its ";".
std::expected<void, std::string> entity(std::string_view html, std::size_t& at, std::string& out) {
    static constexpr std::pair<std::string_view, std::string_view> named[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}, {"&quot;", "\""}};
    for (auto [name, value] : named)
        if (html.substr(at).starts_with(name)) {
            out += value;
            at += name.size();
            return {};
        }
    const std::size_t start = at;
    auto bad = [&] { return refuse(fmt::format("Unsupported HTML entity at byte offset {}", start)); };
    if (!html.substr(at).starts_with("&#")) return bad();
    std::size_t i = at + 2;
    const bool hex = i < html.size() && (html[i] == 'x' || html[i] == 'X');
    if (hex) ++i;
    std::uint32_t value = 0;
    std::size_t digits = 0;
    for (; i < html.size() && html[i] != ';'; ++i, ++digits) {
        char c = html[i];
        int d = c >= '0' && c <= '9'             ? c - '0'
                : hex && c >= 'a' && c <= 'f'   ? c - 'a' + 10
                : hex && c >= 'A' && c <= 'F'   ? c - 'A' + 10
                                                 : -1;
        if (d < 0 || digits >= 8) return bad();
        value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
    }
    if (i >= html.size() || digits == 0 || value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return bad();
    common::text::append_utf8(out, static_cast<char32_t>(value));
    at = i + 1;
    return {};
}

struct Attribute {
    std::string name;
    std::string value;
};

// A start tag from its "<" at `at`; `at` moves past its ">". Gives the tag's name.
std::expected<std::string, std::string> start_tag(std::string_view html, std::size_t& at,
                                                  const std::vector<std::string>& open) {
    const std::size_t begin = at;
    std::size_t i = at + 1;
    std::size_t name_end = i;
    while (name_end < html.size() && is_name_char(html[name_end])) ++name_end;
    const std::string name = lower(html.substr(i, name_end - i));
    if (name != SPAN && std::ranges::find(TAGS, name) == TAGS.end())
        return refuse(fmt::format("Unsupported start tag \"{}\" at byte offset {}", name, begin));
    i = name_end;
    std::vector<Attribute> attributes;
    for (;;) {
        while (i < html.size() && is_space(html[i])) ++i;
        if (i >= html.size()) return refuse(fmt::format("Unclosed start tag at byte offset {}", begin));
        if (html[i] == '>') {
            ++i;
            break;
        }
        const std::size_t attr_at = i;
        while (i < html.size() && is_name_char(html[i])) ++i;
        std::string attr = lower(html.substr(attr_at, i - attr_at));
        if (attr.empty())
            return refuse(fmt::format("Empty attribute name in the tag \"{}\" at byte offset {}", name, attr_at));
        while (i < html.size() && is_space(html[i])) ++i;
        if (i >= html.size() || html[i] != '=') {
            if (name == "blockquote" && attr == "expandable") {
                attributes.push_back({std::move(attr), {}});
                continue;
            }
            return refuse(fmt::format(
                "Expected equal sign in declaration of an attribute of the tag \"{}\" at byte offset {}", name, attr_at));
        }
        ++i;
        while (i < html.size() && is_space(html[i])) ++i;
        if (i >= html.size()) return refuse(fmt::format("Unclosed start tag at byte offset {}", begin));
        std::string_view raw;
        if (html[i] == '"' || html[i] == '\'') {
            std::size_t close = html.find(html[i], i + 1);
            if (close == std::string_view::npos) return refuse(fmt::format("Unclosed start tag at byte offset {}", begin));
            raw = html.substr(i + 1, close - i - 1);
            i = close + 1;
        } else {
            std::size_t end = i;
            while (end < html.size() && !is_space(html[end]) && html[end] != '>') ++end;
            raw = html.substr(i, end - i);
            i = end;
        }
        std::string value;
        for (std::size_t j = 0; j < raw.size();) {
            if (raw[j] == '&') {
                std::size_t k = j;
                if (auto e = entity(raw, k, value); !e)
                    return refuse(fmt::format("Unsupported HTML entity at byte offset {}", (raw.data() - html.data()) + j));
                j = k;
            } else if (raw[j] == '<') {
                return refuse(fmt::format("Unclosed start tag at byte offset {}", begin));
            } else {
                value += raw[j++];
            }
        }
        attributes.push_back({std::move(attr), std::move(value)});
    }
    auto attribute = [&](std::string_view key) -> const std::string* {
        for (const Attribute& a : attributes)
            if (a.name == key) return &a.value;
        return nullptr;
    };
    if (name == SPAN) {
        const std::string* cls = attribute("class");
        if (!cls || *cls != "tg-spoiler")
            return refuse(fmt::format("Tag \"span\" must have class \"tg-spoiler\" at byte offset {}", begin));
    }
    if (name == "code") {
        const std::string* cls = attribute("class");
        if (cls && !open.empty() && open.back() == "pre" && (!cls->starts_with("language-") || cls->size() == 9))
            return refuse(fmt::format("Unsupported class of the tag \"code\" at byte offset {}", begin));
    }
    at = i;
    return name;
}

} // namespace

std::expected<std::string, std::string> parse(std::string_view html) {
    if (!common::text::is_valid_utf8(html)) return std::unexpected(std::string("Bad Request: strings must be encoded in UTF-8"));
    std::string plain;
    std::vector<std::string> open;
    for (std::size_t i = 0; i < html.size();) {
        const char c = html[i];
        if (c == '&') {
            if (auto e = entity(html, i, plain); !e) return std::unexpected(e.error());
        } else if (c == '>') {
            return refuse(fmt::format("Character '>' must be escaped at byte offset {}", i));
        } else if (c == '<' && i + 1 < html.size() && html[i + 1] == '/') {
            const std::size_t begin = i;
            std::size_t close = html.find('>', i);
            if (close == std::string_view::npos) return refuse(fmt::format("Unclosed end tag at byte offset {}", begin));
            std::string_view raw = html.substr(i + 2, close - i - 2);
            while (!raw.empty() && is_space(raw.back())) raw.remove_suffix(1);
            const std::string name = lower(raw);
            if (open.empty()) return refuse(fmt::format("Unexpected end tag at byte offset {}", begin));
            if (name != open.back())
                return refuse(fmt::format("Unmatched end tag at byte offset {}, expected \"</{}>\", found \"</{}>\"", begin,
                                          open.back(), name));
            open.pop_back();
            i = close + 1;
        } else if (c == '<') {
            auto name = start_tag(html, i, open);
            if (!name) return std::unexpected(name.error());
            open.push_back(std::move(*name));
        } else {
            plain += c;
            ++i;
        }
    }
    if (!open.empty()) return refuse(fmt::format("Can't find end tag corresponding to start tag \"{}\"", open.back()));
    return plain;
}

std::optional<std::string> check(std::string_view html) {
    auto plain = parse(html);
    if (!plain) return plain.error();
    if (common::text::utf16_units(*plain) > MAX_UNITS) return std::string("Bad Request: message is too long");
    return std::nullopt;
}

} // namespace test_support::telegram_html

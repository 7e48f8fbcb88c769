#include "telegram/format.hpp"

#include <algorithm>
#include <optional>

#include "common/log.hpp"
#include "common/text.hpp"

namespace dudove::telegram::format {

namespace text = common::text;

namespace {

constexpr std::string_view CODE_CLOSE = "</code></pre>";
constexpr std::size_t CODE_CLOSE_UNITS = 13;
constexpr std::size_t LANGUAGE_MAX = 32;
constexpr std::size_t ADDRESS_MIN_BYTES = 9;

std::size_t units(std::string_view html) { return text::utf16_units(html); }

std::string escape_u32(std::u32string_view chars) {
    std::string out;
    out.reserve(chars.size());
    for (char32_t c : chars) escape_char(out, c);
    return out;
}

bool language_ok(std::string_view lang) {
    if (lang.empty() || lang.size() > LANGUAGE_MAX) return false;
    return std::ranges::all_of(lang, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '#' || c == '+' ||
               c == '-' || c == '.' || c == '_';
    });
}

bool address_ok(std::u32string_view addr) {
    for (char32_t c : addr)
        if (text::is_white_space(c) || c == U'<' || c == U'>' || c == U'"') return false;
    const std::string bytes = text::from_u32(addr);
    if (bytes.size() < ADDRESS_MIN_BYTES) return false;
    return bytes.starts_with("http://") || bytes.starts_with("https://") || bytes.starts_with("tg://") ||
           bytes.starts_with("mailto:");
}

std::string_view skip_leading_space(std::string_view line) {
    std::size_t pos = 0;
    while (pos < line.size()) {
        std::size_t at = pos;
        if (!text::is_white_space(text::next_scalar(line, pos))) return line.substr(at);
    }
    return {};
}

struct Block {
    bool code = false;
    std::string language;
    std::vector<std::string_view> lines;
};

std::vector<Block> blocks_of(std::string_view md) {
    std::vector<Block> blocks;
    Block paragraph;
    std::optional<Block> code;
    auto end_paragraph = [&] {
        if (paragraph.lines.empty()) return;
        blocks.push_back(std::move(paragraph));
        paragraph = Block{};
    };
    for (std::string_view line : text::split(md, '\n')) {
        std::string_view t = text::trim(line);
        if (code) {
            if (t == "```") {
                blocks.push_back(std::move(*code));
                code.reset();
            } else {
                code->lines.push_back(line);
            }
        } else if (t.starts_with("```")) {
            end_paragraph();
            code = Block{true, std::string(text::trim(t.substr(3))), {}};
        } else if (!t.empty()) {
            paragraph.lines.push_back(line);
        } else {
            end_paragraph();
        }
    }
    if (code) blocks.push_back(std::move(*code));
    end_paragraph();
    return blocks;
}

void append_all(std::vector<std::string>& to, std::vector<std::string>&& from) {
    for (std::string& s : from) to.push_back(std::move(s));
}

std::vector<std::string> paragraph_chunks(const Block& block, std::size_t limit) {
    std::vector<std::string> pieces;
    for (std::string_view line : block.lines) {
        std::string_view rest = skip_leading_space(line);
        std::size_t hashes = std::min(rest.find_first_not_of('#'), rest.size());
        std::string rendered;
        if (hashes >= 1 && hashes <= 6 && hashes < rest.size() && rest[hashes] == ' ')
            rendered = "<b>" + inline_html(text::trim(rest.substr(hashes + 1))) + "</b>";
        else
            rendered = inline_html(line);
        // Markup that no longer fits one message is dropped rather than cut through a tag.
        if (units(rendered) > limit)
            append_all(pieces, split_units(line, limit));
        else
            pieces.push_back(std::move(rendered));
    }
    return pack(pieces, limit, "\n");
}

std::vector<std::string> code_chunks(const Block& block, std::size_t limit) {
    const std::string opening =
        language_ok(block.language) ? "<pre><code class=\"language-" + block.language + "\">" : "<pre><code>";
    const std::size_t reserved = units(opening) + CODE_CLOSE_UNITS;
    const std::size_t budget = limit > reserved ? limit - reserved : 0;
    std::vector<std::string> pieces;
    for (std::string_view line : block.lines) {
        std::string escaped = escape(line);
        if (units(escaped) > budget)
            append_all(pieces, split_units(line, budget));
        else
            pieces.push_back(std::move(escaped));
    }
    if (pieces.empty()) pieces.emplace_back();
    std::vector<std::string> chunks;
    for (std::string& body : pack(pieces, budget, "\n")) chunks.push_back(opening + body + std::string(CODE_CLOSE));
    return chunks;
}

} // namespace

void escape_char(std::string& out, char32_t c) {
    switch (c) {
    case U'&': out += "&amp;"; return;
    case U'<': out += "&lt;"; return;
    case U'>': out += "&gt;"; return;
    default: text::append_utf8(out, c);
    }
}

std::string escape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t pos = 0; pos < s.size();) escape_char(out, text::next_scalar(s, pos));
    return out;
}

std::string inline_with(std::u32string_view chars, bool bold_allowed) {
    constexpr auto npos = std::u32string_view::npos;
    std::string out;
    out.reserve(chars.size());
    const std::size_t n = chars.size();
    for (std::size_t i = 0; i < n;) {
        const char32_t c = chars[i];
        if (c == U'`' && i + 1 < n) {
            std::size_t close = chars.find(U'`', i + 1);
            if (close != npos && close > i + 1) {
                out += "<code>";
                out += escape_u32(chars.substr(i + 1, close - i - 1));
                out += "</code>";
                i = close + 1;
                continue;
            }
        }
        if (bold_allowed && c == U'*' && i + 1 < n && chars[i + 1] == U'*') {
            std::size_t close = chars.find(U"**", i + 2);
            if (close != npos && close > i + 2) {
                out += "<b>";
                out += inline_with(chars.substr(i + 2, close - i - 2), false);
                out += "</b>";
                i = close + 2;
                continue;
            }
        }
        if (c == U'[' && i + 1 < n) {
            std::size_t bracket = chars.find(U']', i + 1);
            if (bracket != npos && bracket > i + 1 && bracket + 2 < n && chars[bracket + 1] == U'(') {
                std::size_t paren = chars.find(U')', bracket + 2);
                if (paren != npos) {
                    std::u32string_view addr = chars.substr(bracket + 2, paren - bracket - 2);
                    if (address_ok(addr)) {
                        out += "<a href=\"";
                        for (char32_t a : addr) {
                            if (a == U'"')
                                out += "&quot;";
                            else
                                escape_char(out, a);
                        }
                        out += "\">";
                        out += inline_with(chars.substr(i + 1, bracket - i - 1), bold_allowed);
                        out += "</a>";
                        i = paren + 1;
                        continue;
                    }
                }
            }
        }
        escape_char(out, c);
        ++i;
    }
    return out;
}

std::string inline_html(std::string_view line) {
    std::size_t chars = text::scalar_count(line);
    if (chars > INLINE_MAX_CHARS) {
        common::log::debug("telegram: ligne très longue — sans mise en forme", {{"chars", chars}});
        return escape(line);
    }
    return inline_with(text::to_u32(line), true);
}

std::vector<std::string> split_units(std::string_view s, std::size_t limit) {
    std::vector<std::string> out;
    std::string piece;
    std::size_t piece_units = 0;
    std::string one;
    for (std::size_t pos = 0; pos < s.size();) {
        one.clear();
        escape_char(one, text::next_scalar(s, pos));
        std::size_t one_units = units(one);
        if (!piece.empty() && piece_units + one_units > limit) {
            out.push_back(std::move(piece));
            piece.clear();
            piece_units = 0;
        }
        piece += one;
        piece_units += one_units;
    }
    if (!piece.empty()) out.push_back(std::move(piece));
    return out;
}

std::vector<std::string> pack(const std::vector<std::string>& texts, std::size_t limit, std::string_view sep) {
    std::vector<std::string> out;
    if (texts.empty()) return out;
    const std::size_t sep_units = units(sep);
    std::string current = texts.front();
    std::size_t current_units = units(current);
    for (std::size_t i = 1; i < texts.size(); ++i) {
        std::size_t next_units = units(texts[i]);
        if (current_units + sep_units + next_units <= limit) {
            current += sep;
            current += texts[i];
            current_units += sep_units + next_units;
        } else {
            out.push_back(std::move(current));
            current = texts[i];
            current_units = next_units;
        }
    }
    out.push_back(std::move(current));
    return out;
}

std::string html_to_plain(std::string_view html) {
    std::string out;
    out.reserve(html.size());
    bool in_tag = false;
    for (char c : html) {
        if (in_tag) {
            in_tag = c != '>';
        } else if (c == '<') {
            in_tag = true;
        } else {
            out += c;
        }
    }
    // One level only, "&amp;" last: an escaped "&amp;lt;" comes back as the text "&lt;".
    for (auto [entity, plain] : {std::pair{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&amp;", "&"}}) {
        const std::string_view from(entity);
        std::string replaced;
        replaced.reserve(out.size());
        std::size_t start = 0;
        for (std::size_t at; (at = out.find(from, start)) != std::string::npos; start = at + from.size()) {
            replaced.append(out, start, at - start);
            replaced += plain;
        }
        replaced.append(out, start);
        out = std::move(replaced);
    }
    return out;
}

std::vector<std::string> to_html_chunks_with(std::string_view markdown, std::size_t limit) {
    const std::size_t working = std::max(limit, MIN_LIMIT);
    std::string md;
    md.reserve(markdown.size());
    for (std::size_t i = 0; i < markdown.size(); ++i) {
        if (markdown[i] == '\r' && i + 1 < markdown.size() && markdown[i + 1] == '\n') continue;
        md += markdown[i];
    }
    std::vector<std::string> chunks;
    for (const Block& block : blocks_of(md))
        append_all(chunks, block.code ? code_chunks(block, working) : paragraph_chunks(block, working));
    return pack(chunks, working, "\n\n");
}

} // namespace dudove::telegram::format

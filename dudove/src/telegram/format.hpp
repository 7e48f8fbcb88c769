#pragma once
// Agents write Markdown; bots send Telegram's HTML dialect. Every size here is in UTF-16 code
// units measured on the HTML itself, tags and entities included, since that is what Telegram
// counts; every tag opened in a chunk is closed in the same chunk.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace dudove::telegram::format {

// A smaller limit given by a caller is raised to this.
inline constexpr std::size_t MIN_LIMIT = 200;
// Longer lines are only escaped, never scanned for markers.
inline constexpr std::size_t INLINE_MAX_CHARS = 4096;

// "&", "<" and ">" as entities; everything else, the double quote included, as it is.
std::string escape(std::string_view text);
// Appends one character the way `escape` writes it.
void escape_char(std::string& out, char32_t c);

// One Markdown line as inline HTML: code spans, bold and links.
std::string inline_html(std::string_view line);
// The same over decoded characters; bold nests nowhere, so inside bold it is not allowed.
std::string inline_with(std::u32string_view chars, bool bold_allowed);

// The text escaped and cut into pieces of at most `limit` units; an entity or a character
// outside the BMP is never cut, and an empty text gives no piece.
std::vector<std::string> split_units(std::string_view text, std::size_t limit);
// The texts joined greedily with `sep` into as few texts of at most `limit` units as possible.
// A text already longer than the limit stays whole.
std::vector<std::string> pack(const std::vector<std::string>& texts, std::size_t limit, std::string_view sep);

// Tags dropped and one level of the four entities undone: the fallback when Telegram refuses HTML.
std::string html_to_plain(std::string_view html);

// The Markdown text as Telegram HTML messages of at most max(limit, MIN_LIMIT) units each.
std::vector<std::string> to_html_chunks_with(std::string_view markdown, std::size_t limit);

} // namespace dudove::telegram::format

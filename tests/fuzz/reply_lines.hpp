#pragma once
// What a line server wrote, cut into its reply lines: whole lines only, at most one per line it
// was given (a last line without its line feed is still a line).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// The reply lines of `out` to `in`, or the first reason they are not replies.
inline std::optional<std::string> reply_lines(std::string_view in, std::string_view out, std::vector<std::string_view>& lines) {
    if (!out.empty() && !out.ends_with('\n')) return "the last reply has no line feed";
    std::size_t lines_in = !in.empty() && !in.ends_with('\n');
    for (char c : in) lines_in += c == '\n';
    for (std::size_t start = 0; start < out.size();) {
        const std::size_t nl = out.find('\n', start);
        lines.push_back(out.substr(start, nl - start));
        start = nl + 1;
        if (lines.size() > lines_in) return "more replies than lines";
    }
    return std::nullopt;
}

} // namespace test_support

#pragma once
// kestrune-mcp's spine: JSON-RPC 2.0 over stdio, one message per line, one request at a time.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/tool.hpp"

namespace app::mcp {

// The reply line to one input line (without its line end and its line feed); none for a blank
// line or a notification.
std::optional<std::string> handle_line(std::string_view line);

// "tools/call": the tool result, or the text of a -32000 error.
Result<Json> handle_tools_call(const Json& params);

// The longest request line read (16 MiB); a longer one is dropped unread and answered with a
// parse error, and the lines after it are served.
inline constexpr std::size_t LINE_MAX_BYTES = 16 * 1024 * 1024;

// Reads `in` until its end, an unreadable read or a line that is not UTF-8, answering on `out`.
void serve(int in, int out);

} // namespace app::mcp
